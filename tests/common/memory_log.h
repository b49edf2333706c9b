// A log that keeps its entries in memory, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <vxcommlib/framework/vxclasses.h>

namespace vxtest {

// Entries may come from worker threads: read `entries` only once they are done,
// or take a copy with Entries().
class MemoryLog : public TvxCustomLogFile {
 public:
  explicit MemoryLog(TvxComponent* owner = nullptr) : TvxCustomLogFile(owner) {}
  void Add(const std::string& s) override {
    std::lock_guard lock(mutex_);
    entries.push_back(s);
  }
  void AddSysInfo() override { Add("<sysinfo>"); }
  void AddLog(TDetailLevel, const std::string& s) override { Add(s); }
  void AddFmt(std::string_view Format, vx::FormatArgs Args) override {
    Add(vx::FormatList(Format, Args));
  }
  void AddLogFmt(TDetailLevel, std::string_view Format, vx::FormatArgs Args) override {
    AddFmt(Format, Args);
  }

  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries;
  }
  bool Has(const std::string& entry) const {
    const auto all = Entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  // How many entries contain `part`.
  int CountContaining(const std::string& part) const {
    int n = 0;
    for (const auto& e : Entries()) n += e.find(part) != std::string::npos;
    return n;
  }

  std::vector<std::string> entries;

 private:
  mutable std::mutex mutex_;
};

}  // namespace vxtest
