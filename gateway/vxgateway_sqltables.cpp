// A copy's reads and writes of whole tables, the same SQL on both back ends.
#include <algorithm>
#include <iterator>

#include "vxgateway_tables_p.h"

namespace vx::gateway {
namespace {

// Of the parameters a statement may have, those an import fills at most.
constexpr size_t kImportParameters = 30000;

// The tables a migration made, each after those its rows refer to; one made
// by a later migration and not named here comes after them all, which holds
// as long as nothing refers to it.
std::vector<std::string> InCopyOrder(std::vector<std::string> tables) {
  static const char* const kOrder[] = {"outgoing",      "outgoing_part",  "history", "inbox",
                                       "incoming_part", "status_report",  "modem",   "webhook",
                                       "event",         "event_delivery", "host"};
  auto rank = [](const std::string& t) {
    return std::find(std::begin(kOrder), std::end(kOrder), t) - std::begin(kOrder);
  };
  std::sort(tables.begin(), tables.end());
  std::stable_sort(tables.begin(), tables.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return tables;
}

std::string ColumnList(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "\"" : ", \"") + c + '"';
  return list;
}

}  // namespace

std::vector<std::string> SqlTables::Tables() {
  return InCopyOrder(db_.TableNames());
}

std::vector<std::string> SqlTables::Columns(const std::string& table) {
  Known(table);
  return db_.ColumnNames(table);
}

void SqlTables::ExportRows(const std::string& table,
                           const std::function<void(const StoreRow&)>& each) {
  Flush();
  const std::vector<std::string> columns = Columns(table);
  Statement q(db_, ("SELECT " + ColumnList(columns) + " FROM " + Known(table)).c_str());
  StoreRow row(columns.size());
  while (q.Step()) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const int i = static_cast<int>(c);
      row[c] = q.IsNull(i) ? std::nullopt : std::optional<std::string>(q.Text(i));
    }
    each(row);
  }
}

// Rows go many to a statement, at the latest before anything else reads the
// tables: a round trip for each would make a large store's copy into a
// database server take many minutes.
void SqlTables::ImportRow(const std::string& table, const std::vector<std::string>& columns,
                          const StoreRow& row) {
  if (table != pendingTable_ || columns != pendingColumns_) {
    Flush();
    Known(table);
    pendingTable_ = table;
    pendingColumns_ = columns;
  }
  if (row.size() != columns.size())
    throw StoreError(StoreError::Kind::Other, "a row for " + table + " has " +
                                                  std::to_string(row.size()) + " values for " +
                                                  std::to_string(columns.size()) + " columns.");
  pending_.push_back(row);
  const size_t most = std::min(kImportParameters, db_.MaxParameters());
  if ((pending_.size() + 1) * columns.size() > most) Flush();
}

void SqlTables::Flush() {
  if (pending_.empty()) return;
  std::string values;
  for (size_t r = 0; r < pending_.size(); ++r) {
    values += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < pendingColumns_.size(); ++c) values += c == 0 ? "?" : ", ?";
    values += ')';
  }
  Statement insert(db_, ("INSERT INTO " + Known(pendingTable_) + " (" +
                         ColumnList(pendingColumns_) + ") VALUES " + values)
                            .c_str());
  int i = 0;
  for (const StoreRow& row : pending_)
    for (const std::optional<std::string>& v : row) insert.BindAsColumn(++i, v);
  pending_.clear();
  insert.Run();
}

int64_t SqlTables::CountRows(const std::string& table) {
  Flush();
  Statement q(db_, ("SELECT count(*) FROM " + Known(table)).c_str());
  q.Step();
  return q.Int(0);
}

int64_t SqlTables::LastId(const std::string& table) {
  Flush();
  if (!HasId(table)) return 0;
  Statement q(db_, ("SELECT max(id) FROM " + Known(table)).c_str());
  const int64_t highest = q.Step() ? q.Int(0) : 0;
  return std::max(highest, db_.IdCounter(table));
}

void SqlTables::MoveIdsPast(const std::string& table, int64_t id) {
  Flush();
  if (id <= 0 || !HasId(table)) return;
  db_.MoveIdCounter(table, id);
}

// Names reach the SQL text only this way: quoted, once known to be a table.
std::string SqlTables::Known(const std::string& table) {
  if (known_.empty()) known_ = Tables();
  if (std::find(known_.begin(), known_.end(), table) == known_.end())
    throw StoreError(StoreError::Kind::Other,
                     "the database " + db_.Name() + " has no table " + table + ".");
  return '"' + table + '"';
}

bool SqlTables::HasId(const std::string& table) {
  const std::vector<std::string> columns = Columns(table);
  return std::find(columns.begin(), columns.end(), "id") != columns.end();
}

}  // namespace vx::gateway
