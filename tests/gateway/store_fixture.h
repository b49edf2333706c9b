// A store on a SQLite file of the test's own, removed after the test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>

namespace vx::gateway {

class StoreTest : public testing::Test {
 protected:
  StoreTest()
      : path_((std::filesystem::temp_directory_path() /
               ("vxgw_store_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                  .string()) {
    Remove();
    store_ = OpenStore(path_);
  }
  ~StoreTest() override {
    store_.reset();
    Remove();
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
  void Reopen() {
    store_.reset();
    store_ = OpenStore("sqlite:" + path_);
  }
  OutState StateOf(int64_t id) { return store_->Outgoing(id)->state; }

  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace vx::gateway
