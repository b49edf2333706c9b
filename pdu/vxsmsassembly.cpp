#include <vxcommlib/pdu/vxsmsassembly.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace vx {
namespace {

bool HasValidConcatenation(const TvxPduSms& sms) {
  return sms.PartCount() > 1 && sms.PartNumber() >= 1 && sms.PartNumber() <= sms.PartCount();
}

SmsAssembly::Message SingleMessage(SmsAssembly::Part part) {
  SmsAssembly::Message m;
  m.sender = part.sms.Phone();
  m.parts.push_back(std::move(part));
  return m;
}

// How far the sender's time stamps of the parts held lie from `stamp`.
TDateTime NearestStamp(const SmsAssembly::Message& m, TDateTime stamp) {
  TDateTime nearest = -1;
  for (const auto& p : m.parts) {
    if (!p) continue;
    const TDateTime d = std::abs(p->sms.DateTime() - stamp);
    if (nearest < 0 || d < nearest) nearest = d;
  }
  return nearest;
}

}  // namespace

int SmsAssembly::Message::Have() const {
  return static_cast<int>(
      std::count_if(parts.begin(), parts.end(), [](const auto& p) { return p.has_value(); }));
}

std::vector<int> SmsAssembly::Message::Missing() const {
  std::vector<int> out;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!parts[i]) out.push_back(static_cast<int>(i + 1));
  return out;
}

std::vector<int> SmsAssembly::Message::Indexes() const {
  std::vector<int> out;
  for (const auto& p : parts)
    if (p) out.push_back(p->index);
  return out;
}

const SmsAssembly::Part& SmsAssembly::Message::First() const {
  for (const auto& p : parts)
    if (p) return *p;
  // A message is created with the part that made it; none is ever removed.
  throw std::logic_error("SmsAssembly::Message without parts");
}

std::u16string SmsAssembly::Message::Text() const {
  std::u16string out;
  for (size_t i = 0; i < parts.size(); ++i)
    out += parts[i] ? parts[i]->sms.Text() : MissingMark(static_cast<int>(i + 1), count);
  return out;
}

TDateTime SmsAssembly::Message::LastReceived() const {
  TDateTime last = 0;
  for (const auto& p : parts)
    if (p) last = std::max(last, p->received);
  return last;
}

bool SmsAssembly::Message::Damaged() const {
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::optional<Part>& p) { return p && p->sms.Damaged(); });
}

std::u16string SmsAssembly::MissingMark(int part, int count) {
  const std::string mark =
      "[part " + std::to_string(part) + " of " + std::to_string(count) + " missing]";
  return std::u16string(mark.begin(), mark.end());
}

SmsAssembly::AddResult SmsAssembly::Add(Part part) {
  if (!HasValidConcatenation(part.sms)) return {Outcome::Complete, SingleMessage(std::move(part))};
  const int ref = part.sms.PartId();
  const int count = part.sms.PartCount();
  const size_t slot = static_cast<size_t>(part.sms.PartNumber() - 1);
  // Senders reuse references, so several messages may share the key. A part
  // that repeats one held is a duplicate; one that differs belongs to another
  // message, never in place of the one held.
  auto best = pending_.end();
  TDateTime bestDistance = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->ref != ref || it->count != count || it->sender != part.sms.Phone()) continue;
    const std::optional<Part>& held = it->parts[slot];
    if (held) {
      if (held->sms.Text() == part.sms.Text()) return {Outcome::Duplicate, std::nullopt};
      continue;
    }
    // The parts of one message leave the centre close together: the free
    // place whose parts bear the nearest time stamp wins, and among equals
    // the message begun last, as interleaved messages arrive one after the
    // other.
    const TDateTime distance = NearestStamp(*it, part.sms.DateTime());
    if (best == pending_.end() || distance <= bestDistance) {
      best = it;
      bestDistance = distance;
    }
  }
  if (best == pending_.end()) {
    Message m;
    m.sender = part.sms.Phone();
    m.ref = ref;
    m.count = count;
    m.parts.resize(static_cast<size_t>(count));
    pending_.push_back(std::move(m));
    best = pending_.end() - 1;
  }
  best->parts[slot] = std::move(part);
  if (!best->Complete()) return {Outcome::Incomplete, std::nullopt};
  Message done = std::move(*best);
  pending_.erase(best);
  return {Outcome::Complete, std::move(done)};
}

std::vector<SmsAssembly::Message> SmsAssembly::TakeAll() {
  std::vector<Message> out = std::move(pending_);
  pending_.clear();
  return out;
}

std::vector<SmsAssembly::Message> SmsAssembly::Expire(TDateTime before) {
  std::vector<Message> out;
  auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                    [&](const Message& m) { return m.LastReceived() >= before; });
  std::move(keep, pending_.end(), std::back_inserter(out));
  pending_.erase(keep, pending_.end());
  return out;
}

std::vector<SmsAssembly::Message> SmsAssembly::Expire(TDateTime now, TDateTime maxAge) {
  return Expire(now - maxAge);
}

}  // namespace vx
