// A store on a SQLite file of the test's own, removed after the test; with
// VX_TEST_STORE=postgres, on a database of its own on the run's PostgreSQL
// server instead (skipped where no server can be started).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include "postgres_server.h"

namespace vx::gateway {

class StoreTest : public testing::Test {
 protected:
  StoreTest()
      : path_((std::filesystem::temp_directory_path() /
               ("vxgw_store_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                  .string()) {
    if (OnPostgres()) {
      PostgresServer& server = PostgresServer::Shared();
      if (!server.Start()) {
        skip_ = server.Reason();
        return;
      }
      url_ = server.CreateDatabase(testing::UnitTest::GetInstance()->current_test_info()->name());
    } else {
      Remove();
      url_ = "sqlite:" + path_;
    }
    store_ = OpenStore(url_);
  }
  ~StoreTest() override {
    store_.reset();
    Remove();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static bool OnPostgres() {
    const char* backend = std::getenv("VX_TEST_STORE");
    return backend && std::string(backend) == "postgres";
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
  void Reopen() {
    store_.reset();
    store_ = OpenStore(url_);
  }
  OutState StateOf(int64_t id) { return store_->Outgoing(id)->state; }

  std::string path_;  // the SQLite file; unused on PostgreSQL
  std::string url_;
  std::string skip_;
  std::unique_ptr<Store> store_;
};

}  // namespace vx::gateway
