#include "vxgsm_collector_p.h"

#include <utility>

#include <vxcommlib/at/vxatcmd_responses.h>

namespace vx::gsm {

namespace {

// Send confirmations, errors and listing entries answer the waiting line and
// stay in its reply; the others come unasked.
constexpr NotifyRule kRules[] = {
    {vx::at::rtSmsSent, NotifyKind::SmsSent, 1, false},
    {vx::at::rtGsmError, NotifyKind::GsmError, 1, false},
    {vx::at::rtSmsNotify, NotifyKind::SmsStored, 1, true},
    {vx::at::rtRingNotify, NotifyKind::Ring, 1, true},
    {vx::at::rtSmsListItem, NotifyKind::SmsListItem, 2, false},
    {vx::at::rtSmsDirectNotify, NotifyKind::SmsDirect, 2, true},
    {vx::at::rtOtherNotify, NotifyKind::Other, 1, true},
};

}  // namespace

const NotifyRule* FindNotifyRule(int32_t responseType) {
  for (const NotifyRule& rule : kRules)
    if (rule.response == responseType) return &rule;
  return nullptr;
}

void NotifyCollector::Start(const NotifyRule& rule) {
  rule_ = &rule;
  linesLeft_ = rule.lines;
  dropLineFeed_ = false;
  lineStart_ = false;
  text_.clear();
}

void NotifyCollector::Reset() {
  rule_ = nullptr;
  linesLeft_ = 0;
  dropLineFeed_ = false;
  lineStart_ = false;
  finished_.reset();
  text_.clear();
}

bool NotifyCollector::Feed(char ch) {
  if (!rule_) {
    const bool drop = dropLineFeed_ && ch == '\n';
    dropLineFeed_ = false;
    return drop;
  }
  const bool unsolicited = rule_->unsolicited;
  // An empty line where the PDU line belongs: the device left it out, and this
  // byte starts what follows (the final result of the line that waits).
  if (ch == '\r' && lineStart_) {
    finished_ = Notification{rule_->kind, text_};
    rule_ = nullptr;
    lineStart_ = false;
    return false;
  }
  lineStart_ = rule_->lines > 1 && ch == '\n' && !text_.empty() && text_.back() == '\r';
  // A text of several lines keeps its line breaks, one line none.
  if (ch != '\r' || rule_->lines > 1) text_ += ch;
  if (ch == '\r' && --linesLeft_ == 0) {
    // A copy: the buffer keeps its room for the next one.
    finished_ = Notification{rule_->kind, text_};
    rule_ = nullptr;
    dropLineFeed_ = unsolicited;
  }
  return unsolicited;
}

std::optional<Notification> NotifyCollector::TakeFinished() {
  return std::exchange(finished_, std::nullopt);
}

}  // namespace vx::gsm
