// Joining the parts of long messages. A text longer than one SMS travels as
// parts that carry the sender's concatenation reference, their count and their
// number; they may arrive in any order, twice, or never. SmsAssembly collects
// them per message and gives the whole text in part order once every part is
// there. A reference is only a byte or two, so a sender may reuse it while an
// earlier message is still open: a part whose place is taken by different text
// starts another message instead of being lost. Incomplete messages stay until
// the owner takes them out, expires them by a policy of its choosing, or shows
// them with their gaps: a part is never dropped behind the owner's back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/pdu/vxgsmpdu.h>

namespace vx {

class SmsAssembly {
 public:
  // One decoded part and where it came from.
  struct Part {
    TvxPduSms sms{true};
    // Where the device stores it; 0 when it was delivered directly.
    int index = 0;
    // The device's storage status (0 unread .. 3 sent); -1 when not stored.
    int status = -1;
    // When it reached the owner; only expiry reads it.
    TDateTime received = 0;
  };

  // A message: one part, or the parts of a long one collected so far.
  struct Message {
    std::u16string sender;  // the sender, or the recipient of a stored outgoing message
    int ref = 0;            // concatenation reference; 0 for a single part
    int count = 1;          // the number of parts the message has
    std::vector<std::optional<Part>> parts;  // by part number - 1

    bool Concatenated() const { return count > 1; }
    int Have() const;
    bool Complete() const { return Have() == count; }
    // Part numbers still missing, ascending.
    std::vector<int> Missing() const;
    // Storage indexes of the parts there, in part order (0 for direct ones).
    std::vector<int> Indexes() const;
    // The lowest part there: what a message shows as its time stamp, status
    // and coding.
    const Part& First() const;
    // The texts of the parts in order; a missing part reads as MissingMark(k).
    std::u16string Text() const;
    TDateTime LastReceived() const;
    // Whether a part there was damaged (see TvxPduSms::Damaged).
    bool Damaged() const;
  };

  // "[part K of N missing]": what stands in the text for a part not received.
  static std::u16string MissingMark(int part, int count);

  enum class Outcome {
    Complete,    // the message is whole: taken out and returned
    Incomplete,  // kept until its other parts come
    Duplicate,   // a part already held, same text; ignored (the owner may show it alone)
  };
  struct AddResult {
    Outcome outcome = Outcome::Incomplete;
    std::optional<Message> message;  // set with Complete
  };

  // Adds a part. A message without concatenation information, or with
  // information that cannot be right (part 0, a part beyond the count), is
  // complete on its own.
  AddResult Add(Part part);

  // The incomplete messages, oldest first.
  const std::vector<Message>& Pending() const { return pending_; }
  // Takes every incomplete message out, oldest first.
  std::vector<Message> TakeAll();
  // Takes out the incomplete messages whose latest part arrived before
  // `before`, oldest first: the owner's expiry policy.
  std::vector<Message> Expire(TDateTime before);
  // Takes out the incomplete messages that have had no part for longer than
  // `maxAge` at `now` (both by the clock that filled Part::received).
  std::vector<Message> Expire(TDateTime now, TDateTime maxAge);

 private:
  std::vector<Message> pending_;
};

}  // namespace vx
