// The PostgreSQL back end of the store, for OpenStore to pick.
#pragma once

#include <memory>
#include <string>

#include "vxgateway_store.h"

namespace vx::gateway {

// A postgresql:// or postgres:// URL, or a string of libpq's keywords.
bool IsPostgresUrl(const std::string& url);
// The connection without its password, for a sentence to name it.
std::string PostgresName(const std::string& url);
// Connects and migrates an older schema forward. Throws StoreError.
std::unique_ptr<Store> OpenPostgresStore(const std::string& url);

}  // namespace vx::gateway
