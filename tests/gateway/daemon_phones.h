// What the tests that run vxgsmd on simulated phones share: the phones with
// their control lines, a scratch folder, the texts whose marks tell which
// message and part a phone sent, and the sizes that shrink under the
// sanitizers. The including test defines VXGSM_SIM_PROGRAM and links vxpdu.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "scratch_folder.h"
#include "sim_process.h"

namespace vx::test {

// Under the sanitizers everything runs several times slower: the long runs
// are smaller there, the full ones run in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A part a phone sent: to whom, and its text.
struct SentPart {
  std::string number, text;
};

// A phone's control lines, among the lines of the parts it sends: those are
// passed over, since the phone lists every part sent at the end.
class Phone {
 public:
  Phone() : sim_("nokia-6230i") {}
  bool Started() const { return sim_.Started(); }
  const std::string& Path() const { return sim_.Path(); }

  bool Tell(const std::string& line) { return sim_.Tell(line); }
  // The next answer's first line.
  std::string Answer() {
    std::string line;
    do line = sim_.Line(30000);
    while (line.rfind("sent ", 0) == 0);
    return line;
  }

  // The answer's lines: one, or a listing's first line and its items.
  std::vector<std::string> Ask(const std::string& line) {
    std::vector<std::string> answer;
    if (!sim_.Tell(line)) return answer;
    const std::string first = Answer();
    if (first.empty()) return answer;
    answer.push_back(first);
    if (first.rfind("ok held ", 0) == 0 || first.rfind("ok sent ", 0) == 0) {
      const int items = std::stoi(first.substr(first.rfind(' ') + 1));
      for (int i = 0; i < items; ++i) answer.push_back(sim_.Line(30000));
    }
    return answer;
  }

  // The parts received and still held, as (sender, part number).
  std::multiset<std::pair<std::string, int>> Held() {
    std::multiset<std::pair<std::string, int>> held;
    for (const char* memory : {"SM", "ME"}) {
      const std::vector<std::string> listing = Ask(std::string("held ") + memory);
      EXPECT_FALSE(listing.empty()) << "the phone did not answer";
      for (size_t i = 1; i < listing.size(); ++i) {
        std::string_view rest = listing[i];
        NextWord(rest);
        const std::string_view status = NextWord(rest);
        if (status != "unread" && status != "read") continue;
        TvxPduSms sms(true);
        sms.SetAsPDU(NextWord(rest));
        held.insert({Utf16ToUtf8(sms.ShownPhone()), std::max(sms.PartNumber(), 1)});
      }
    }
    return held;
  }

  // Reads the lines of the parts sent so far: a phone whose lines are not read
  // stops answering its modem once the pipe is full. The listing at the end
  // still has them.
  void Drain() {
    // A wait under 2 ms rounds down to none and reads nothing.
    while (!sim_.Line(5).empty()) {
    }
  }

  // Every part sent through the phone so far.
  std::vector<SentPart> Sent() {
    std::vector<SentPart> parts;
    const std::vector<std::string> listing = Ask("sent");
    EXPECT_FALSE(listing.empty()) << "the phone did not answer";
    for (size_t i = 1; i < listing.size(); ++i) {
      std::string_view rest = listing[i];
      NextWord(rest);
      SentPart part;
      part.number = std::string(NextWord(rest));
      NextWord(rest);
      part.text = std::string(rest);
      parts.push_back(std::move(part));
    }
    return parts;
  }

 private:
  SimProcess sim_;
};

// The last `count` lines of a log rotated once (FILE.1, then FILE) that hold `mark`.
inline std::string LastLines(const std::string& file, const std::string& mark, size_t count) {
  std::deque<std::string> kept;
  for (const std::string& name : {file + ".1", file}) {
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) {
      if (line.find(mark) == std::string::npos) continue;
      kept.push_back(line.substr(0, 200));
      if (kept.size() > count) kept.pop_front();
    }
  }
  std::string out;
  for (const std::string& line : kept) out += line + "\n";
  return out;
}

// An outgoing text made of numbered marks, "<o12.0><o12.1>...": each part the
// phone sends names its message and, by its first whole mark, which part it is.
inline std::string OutText(int message, size_t length) {
  std::string text;
  for (int k = 0; text.size() < length; ++k)
    text += "<o" + std::to_string(message) + "." + std::to_string(k) + ">";
  return text;
}

}  // namespace vx::test
