// The text of a notification, collected from the received bytes that follow
// the response that started it. One table says, by response type, what each
// notification is, how many lines of text follow it and whether the device
// sent it on its own, in which case its bytes are no part of a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vx::gsm {

enum class NotifyKind : uint8_t {
  SmsSent,
  GsmError,
  SmsStored,
  SmsDirect,
  Ring,
  Other,
  SmsListItem
};

struct NotifyRule {
  int32_t response;  // the response type that starts the notification
  NotifyKind kind;
  int lines;         // lines of text that follow the response
  bool unsolicited;  // the text stays out of the reply of the line that waits
};

// The rule of a response type; null for a response that starts no notification.
const NotifyRule* FindNotifyRule(int32_t responseType);

struct Notification {
  NotifyKind kind = NotifyKind::Other;
  // One line without its line break; several lines with all their breaks,
  // the last carriage return included.
  std::string text;
};

class NotifyCollector {
 public:
  // A notification begins: what comes next is its text. One still being
  // collected is dropped.
  void Start(const NotifyRule& rule);
  // Drops whatever is being collected, the line feed after an unsolicited line included.
  void Reset();
  // One received byte that completed no response. True when the byte is no
  // part of the reply being built: it belongs to an unsolicited notification,
  // or is the line feed after one.
  bool Feed(char ch);
  // The notification the last byte completed; empty otherwise, and once taken.
  std::optional<Notification> TakeFinished();
  bool Collecting() const { return rule_ != nullptr; }

 private:
  const NotifyRule* rule_ = nullptr;
  int linesLeft_ = 0;
  std::optional<Notification> finished_;
  bool dropLineFeed_ = false;
  bool lineStart_ = false;  // a line of a text of several lines begins
  std::string text_;
};

}  // namespace vx::gsm
