// The store's tables as rows over a connection of either back end, for
// copying a whole store from one database to another. What the two databases
// say differently of their tables (the catalogue, the id counters) the
// connection answers.
#pragma once

#include <string>
#include <vector>

#include "vxgateway_sqlstore_p.h"

namespace vx::gateway {

// Lives inside one transaction of the connection.
class SqlTables final : public StoreTables {
 public:
  explicit SqlTables(SqlConnection& db) : db_(db) {}

  std::vector<std::string> Tables() override;
  std::vector<std::string> Columns(const std::string& table) override;
  void ExportRows(const std::string& table,
                  const std::function<void(const StoreRow&)>& each) override;
  void ImportRow(const std::string& table, const std::vector<std::string>& columns,
                 const StoreRow& row) override;
  int64_t CountRows(const std::string& table) override;
  int64_t LastId(const std::string& table) override;
  void MoveIdsPast(const std::string& table, int64_t id) override;

  // Sends the rows imported and not yet sent; before the transaction ends.
  void Flush();

 private:
  std::string Known(const std::string& table);
  bool HasId(const std::string& table);

  SqlConnection& db_;
  std::vector<std::string> known_;
  std::string pendingTable_;
  std::vector<std::string> pendingColumns_;
  std::vector<StoreRow> pending_;
};

}  // namespace vx::gateway
