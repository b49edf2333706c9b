// What the simulated phone writes: echo, information and result text in the
// form ATV/ATQ/+CMEE ask for, unsolicited lines held while a PDU is typed, and
// the schedule that paces the bytes out on the line.
#include <cstdint>
#include <string>

#include <vxcommlib/sim/vxsim.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

const char* VerboseCme(int code) {
  switch (code) {
    case cmeNotAllowed:
      return "operation not allowed";
    case cmeNotSupported:
      return "operation not supported";
    case cmeSimPinRequired:
      return "SIM PIN required";
    case cmeSimPukRequired:
      return "SIM PUK required";
    case cmeSimFailure:
      return "SIM failure";
    case cmeIncorrectPassword:
      return "incorrect password";
    case cmeMemoryFull:
      return "memory full";
    case cmeInvalidIndex:
      return "invalid index";
    case cmeTextTooLong:
      return "text string too long";
    case cmeInvalidText:
      return "invalid characters in text string";
    case cmeNumberTooLong:
      return "dial string too long";
    case cmeInvalidNumber:
      return "invalid characters in dial string";
    case cmeNoNetwork:
      return "no network service";
    default:
      return "unknown";
  }
}

int NumericResult(const std::string& text) {
  static const std::pair<const char*, int> codes[] = {
      {"OK", 0},    {"CONNECT", 1},     {"RING", 2}, {"NO CARRIER", 3},
      {"ERROR", 4}, {"NO DIALTONE", 6}, {"BUSY", 7}, {"NO ANSWER", 8},
  };
  for (const auto& [name, code] : codes)
    if (text == name) return code;
  return 4;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output

void Phone::Impl::FlushEcho() {
  if (echoPending.empty()) return;
  std::string bytes;
  bytes.swap(echoPending);
  if (output) output(bytes, OutputKind::Echo);
}

void Phone::Impl::Emit(std::string_view bytes, OutputKind kind) {
  FlushEcho();
  if (output && !bytes.empty()) output(bytes, kind);
}

std::string Phone::Impl::InfoBlock(const std::vector<std::string>& lines) const {
  if (lines.empty()) return {};
  std::string out = verbose ? "\r\n" : "";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out + "\r\n";
}

std::string Phone::Impl::FinalText(const Outcome& o) const {
  std::string text;
  switch (o.kind) {
    case Outcome::Ok:
      text = "OK";
      break;
    case Outcome::Error:
      text = "ERROR";
      break;
    case Outcome::Final:
      text = o.final;
      break;
    case Outcome::Cme:
      if (cmee == 1)
        text = "+CME ERROR: " + std::to_string(o.code);
      else if (cmee == 2)
        text = std::string("+CME ERROR: ") + VerboseCme(o.code);
      else
        text = "ERROR";
      break;
    case Outcome::Cms:
      text = "+CMS ERROR: " + std::to_string(o.code);
      break;
    case Outcome::Prompt:
      return "\r\n> ";
  }
  const bool errorLine = text.rfind("+CM", 0) == 0;
  if (quiet && !errorLine) return {};
  if (verbose) return "\r\n" + text + "\r\n";
  return errorLine ? text + "\r\n" : std::to_string(NumericResult(text)) + "\r";
}

void Phone::Impl::EmitUnsolicited(std::string text, bool smsRouted) {
  if (unplugged || silent) return;
  if (smsRouted && cnmi[0] == 0) {
    // Mode 0 keeps them in the phone until a later +CNMI asks for them.
    buffered.push_back(std::move(text));
    if (buffered.size() > 16) buffered.erase(buffered.begin());
    return;
  }
  if (inPdu) {
    // Never inside a message being typed: the host would take it for part of
    // the prompt's answer.
    deferred.push_back(std::move(text));
    return;
  }
  Emit(verbose ? "\r\n" + text + "\r\n" : text + "\r\n", OutputKind::Unsolicited);
}

void Phone::Impl::FlushDeferred() {
  if (inPdu) return;
  std::vector<std::string> pending;
  pending.swap(deferred);
  for (std::string& text : pending) EmitUnsolicited(std::move(text), false);
}

// ---------------------------------------------------------------------------
// Output schedule

void OutputSchedule::Push(uint32_t now, std::string_view bytes, OutputKind kind, Latency latency) {
  if (bytes.empty()) return;
  // Relative to the chunk before: the line is busy until it is out. Tick
  // counts wrap, so compare by difference.
  uint32_t start = now;
  if (head_ < chunks_.size() && static_cast<int32_t>(last_ - now) > 0) start = last_;
  // The phone thinks first, then sends: on a slow line each line of a long
  // reply comes out as its bytes have gone, not the whole reply at its end.
  uint32_t due = kind != OutputKind::Echo ? start + latency.lineMs : start;
  while (!bytes.empty()) {
    const size_t lineEnd = bytes.find('\n');
    const size_t size = lineEnd == std::string_view::npos ? bytes.size() : lineEnd + 1;
    const uint64_t us = carryUs_ + static_cast<uint64_t>(latency.byteUs) * size;
    carryUs_ = static_cast<uint32_t>(us % 1000);
    due += static_cast<uint32_t>(us / 1000);
    if (head_ < chunks_.size() && chunks_.back().due == due)
      chunks_.back().bytes.append(bytes.substr(0, size));
    else
      chunks_.push_back({due, std::string(bytes.substr(0, size))});
    bytes.remove_prefix(size);
  }
  last_ = due;
}

std::string OutputSchedule::TakeDue(uint32_t now) {
  std::string out;
  while (head_ < chunks_.size() && static_cast<int32_t>(chunks_[head_].due - now) <= 0)
    out += chunks_[head_++].bytes;
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
  } else if (head_ > 64) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return out;
}

uint32_t OutputSchedule::WaitFor(uint32_t now) const {
  if (head_ >= chunks_.size()) return 0;
  const int32_t wait = static_cast<int32_t>(chunks_[head_].due - now);
  return wait > 0 ? static_cast<uint32_t>(wait) : 0;
}

void OutputSchedule::Clear() {
  chunks_.clear();
  head_ = 0;
  carryUs_ = 0;
}

}  // namespace vx::sim
