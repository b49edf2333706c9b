// A simulated phone driven directly: bytes in, everything it says collected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/sim/vxsim.h>

namespace vxtest {

inline const vx::sim::Profile& ProfileNamed(std::string_view name) {
  const vx::sim::Profile* p = vx::sim::FindProfile(name);
  if (!p) throw std::runtime_error("no profile " + std::string(name));
  return *p;
}

class SimPhone {
 public:
  // With echo off unless asked, so that replies read as they are.
  explicit SimPhone(std::string_view profile = "nokia-6230i", bool echo = false)
      : phone(ProfileNamed(profile)) {
    phone.SetOutput([this](std::string_view bytes, vx::sim::OutputKind kind) {
      out.append(bytes);
      kinds += kind == vx::sim::OutputKind::Echo    ? 'e'
               : kind == vx::sim::OutputKind::Reply ? 'r'
                                                    : 'u';
    });
    if (!echo) At("ATE0");
  }

  // Sends a command line (CR added) and returns what the phone said to it.
  std::string At(std::string_view line) {
    Take();
    phone.Receive(std::string(line) + "\r");
    return Take();
  }
  // Sends raw bytes and returns the answer.
  std::string Send(std::string_view bytes) {
    Take();
    phone.Receive(bytes);
    return Take();
  }
  std::string Take() {
    std::string s;
    s.swap(out);
    kinds.clear();
    return s;
  }

  vx::sim::Phone phone;
  std::string out;
  std::string kinds;  // one letter per output chunk: e(cho), r(eply), u(nsolicited)
};

// A command line and the reply it must draw.
struct Exchange {
  std::string line;
  std::string reply;
};

inline void ExpectReplies(SimPhone& phone, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) EXPECT_EQ(phone.At(e.line), e.reply) << e.line;
}

}  // namespace vxtest
