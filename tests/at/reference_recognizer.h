// The response recogniser written the plain way: every byte offered to every
// pattern in list order. The driver's indexed recogniser must give the same
// results; tests compare the two and the benchmark measures against this one.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

struct RefPattern {
  std::string str;
  int tag = 0;
  int pos = 1;

  bool IsEvent(char ch) {
    if (str.empty()) return false;
    if (ch == str[pos - 1]) {
      if (++pos > static_cast<int>(str.size())) {
        pos = 1;
        return true;
      }
      return false;
    }
    pos = ch == str[0] ? 2 : 1;
    return false;
  }
};

inline int RefIsResponse(std::vector<RefPattern>& list, char ch) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].IsEvent(ch)) {
      for (auto& p : list) p.pos = 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

inline void RefMoveResponses(std::vector<RefPattern>& list, int tag, int at) {
  const int count = static_cast<int>(list.size());
  if (at < 0 || at >= count || list[at].tag == tag) return;
  for (int i = 0; i < count; ++i) {
    if (list[i].tag != tag || i == at) continue;
    RefPattern p = list[i];
    list.erase(list.begin() + i);
    list.insert(list.begin() + at, p);
  }
}

}  // namespace vxtest
