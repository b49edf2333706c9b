// A folder of one test's own under the system's temporary folder, named by a
// prefix, the process and the running test: made empty at the start, and
// removed at the end unless the test failed, so that what a failed test left
// (logs, databases) can be looked at.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vx::test {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "vxtest") : path_(PathFor(prefix)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    if (!testing::Test::HasFailure()) std::filesystem::remove_all(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  static std::filesystem::path PathFor(const std::string& prefix) {
    std::string name = prefix + "_" + std::to_string(::getpid());
    if (const auto* test = testing::UnitTest::GetInstance()->current_test_info())
      name += std::string("_") + test->name();
    return std::filesystem::temp_directory_path() / name;
  }

  std::filesystem::path path_;
};

}  // namespace vx::test
