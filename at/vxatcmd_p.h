// The response recogniser's tables: internals of the AT engine, not installed.
#pragma once

#include <cstdint>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>

// Patterns that stand at the same position in their bytes move together, so
// the recogniser keeps a set of patterns per position (bit i for pattern i, in
// words of 64) and a byte costs one mask operation per position that holds any
// pattern, instead of one step per pattern.
struct TvxCustomATDriver::Recogniser {
  // Offers one byte to every pattern: the index of the first one it completes,
  // or -1. The patterns' own positions then are stale.
  int Step(char Ch);
  template <size_t N>
  int Recognise(char Ch);
  // The patterns that expect Ch at position j (2 and up), or nullptr.
  const uint64_t* Expecting(size_t j, char Ch) const {
    for (uint32_t e = expectsAt_[j]; e < expectsAt_[j + 1]; ++e)
      if (expects_[e].byte == Ch) return masks_.data() + expects_[e].mask;
    return nullptr;
  }

  bool indexDirty_ = true;      // the tables do not match the list
  bool patternsStale_ = false;  // the patterns' own positions are out of date
  bool idle_ = true;            // no pattern stands past its first byte
  size_t words_ = 0;
  size_t maxLen_ = 0;
  std::vector<TCommEventNew*> patterns_;
  std::vector<uint64_t> all_;    // the patterns with bytes
  std::vector<uint64_t> masks_;  // masks of words_ words; offset 0 is empty
  std::vector<uint32_t> first_;  // per byte: the patterns that start with it
  struct Expect {
    char byte;
    uint32_t mask;
  };
  std::vector<Expect> expects_;      // positions 2 and up: the bytes expected there
  std::vector<uint32_t> expectsAt_;  // position j's bytes: [expectsAt_[j], expectsAt_[j + 1])
  std::vector<uint64_t> endsAt_;     // per length: the patterns of that length
  std::vector<uint64_t> at_;         // per position from 2: the patterns standing there
  std::vector<uint64_t> occupied_;   // bit j: position j holds patterns
  std::vector<uint64_t> scratch_;
};
