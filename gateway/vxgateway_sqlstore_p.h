// The store's logic, written once over a small connection interface that each
// database back end implements. The SQL here is what SQLite (3.35 on) and
// PostgreSQL both take, with parameters written ? or ?N; what differs between
// them (opening, the schema, how a transaction starts and whether it locks
// rows or the whole database, what an error means to a person, a dropped
// connection, how other connections' changes are seen) stays in the back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vxgateway_store.h"

namespace vx::gateway {

// One prepared statement; it runs when its first row is asked for. Columns
// are read from the row Step() is on. Errors throw StoreError.
class SqlStatement {
 public:
  virtual ~SqlStatement() = default;
  virtual void BindInt(int i, int64_t v) = 0;
  virtual void BindText(int i, std::string_view v) = 0;
  virtual void BindNull(int i) = 0;
  // Of the type of the column it is stored in or compared with: for values
  // copied as text from a table whose column types are not known here.
  virtual void BindAsColumn(int i, std::string_view v) = 0;
  // True while a row is there.
  virtual bool Step() = 0;
  virtual bool IsNull(int c) const = 0;
  virtual int64_t Int(int c) const = 0;
  virtual std::string Text(int c) const = 0;
  // The rows the statement changed, once it ran.
  virtual int Changes() const = 0;
};

// What a transaction holds besides the rows it locks itself.
enum class Lock { Rows, Store };

// One connection to the database.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual std::unique_ptr<SqlStatement> Prepare(const char* sql) = 0;
  // An INSERT of one row into a table with an id column, whose one row of
  // result is the id it gave, and which has no row when it inserted nothing
  // (ON CONFLICT DO NOTHING). Each database has its own cheapest way to say it.
  virtual std::unique_ptr<SqlStatement> PrepareInsert(const char* sql) = 0;
  // One or more statements without parameters or rows.
  virtual void Exec(const char* sql) = 0;
  // Taking whatever lock keeps one transaction from acting on what another
  // changed since it read.
  virtual void Begin() = 0;
  // Within a transaction begun, the whole store to itself until it ends, for
  // what row locks cannot keep apart (ids in commit order, an idempotency key
  // looked up and taken as one step, the schema). Where Begin holds the whole
  // database already there is nothing more to take.
  virtual void LockStore() {}
  // Whether a SELECT ... FOR UPDATE locks the rows it reads until the
  // transaction ends, and SKIP LOCKED passes over those another transaction
  // holds. Where it does not, a transaction holds the whole database (Begin),
  // so no other can hold a row the store reads.
  virtual bool LocksRows() const { return false; }
  // Within a transaction that queues or frees a message, stores one or
  // records an event: its commit is to wake the watchers of other
  // connections. Where they see every commit anyway there is nothing to say.
  virtual void Changed() {}
  // As Store::Watch.
  virtual std::unique_ptr<StoreWatcher> Watch(std::function<void()> changed) = 0;
  virtual void Commit() = 0;
  // Never throws: it runs while another error is on its way.
  virtual void Rollback() noexcept = 0;
  // The database as a sentence may name it.
  virtual const std::string& Name() const = 0;
  // As Store::Link, Reconnect and OnLinkChanged.
  virtual StoreLink Link() const { return {}; }
  virtual bool Reconnect() { return true; }
  virtual void OnLinkChanged(std::function<void()> changed) { (void)changed; }
  // The most parameters one statement may have.
  virtual size_t MaxParameters() const = 0;

  // --- the catalogue, for copying a whole store; `table` is one TableNames gave
  // Every table holding data, in no particular order.
  virtual std::vector<std::string> TableNames() = 0;
  // In the table's order.
  virtual std::vector<std::string> ColumnNames(const std::string& table) = 0;
  // The highest id the table's own counter handed out, also to rows since
  // deleted; 0 when it keeps none apart from its rows.
  virtual int64_t IdCounter(const std::string& table) = 0;
  // Ids the table hands out from now on are above `id`.
  virtual void MoveIdCounter(const std::string& table, int64_t id) = 0;

  // Runs fn inside Begin ... Commit, rolled back when anything throws.
  template <typename Fn>
  auto Transaction(Fn&& fn) {
    return Transaction(Lock::Rows, std::forward<Fn>(fn));
  }

  template <typename Fn>
  auto Transaction(Lock lock, Fn&& fn) {
    Begin();
    try {
      if (lock == Lock::Store) LockStore();
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        Commit();
      } else {
        auto result = fn();
        Commit();
        return result;
      }
    } catch (...) {
      Rollback();
      throw;
    }
  }
};

// For an INSERT whose statement gives the new row's id.
struct ReturnsId {};
inline constexpr ReturnsId kReturnsId;

// A statement as the store's code uses it: binds chain, NULL comes from an
// empty optional.
class Statement {
 public:
  Statement(SqlConnection& db, const char* sql) : stmt_(db.Prepare(sql)) {}
  Statement(SqlConnection& db, const std::string& sql) : stmt_(db.Prepare(sql.c_str())) {}
  Statement(SqlConnection& db, const char* sql, ReturnsId) : stmt_(db.PrepareInsert(sql)) {}

  Statement& Bind(int i, int64_t v) {
    stmt_->BindInt(i, v);
    return *this;
  }
  Statement& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Statement& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& Bind(int i, const std::string& v) {
    stmt_->BindText(i, v);
    return *this;
  }
  Statement& Bind(int i, const char* v) {
    stmt_->BindText(i, v);
    return *this;
  }
  template <typename T>
  Statement& Bind(int i, const std::optional<T>& v) {
    if (v) return Bind(i, *v);
    stmt_->BindNull(i);
    return *this;
  }
  Statement& BindAsColumn(int i, const std::optional<std::string>& v) {
    if (v)
      stmt_->BindAsColumn(i, *v);
    else
      stmt_->BindNull(i);
    return *this;
  }

  bool Step() { return stmt_->Step(); }
  void Run() {
    while (Step()) {
    }
  }
  int Changes() const { return stmt_->Changes(); }
  // The id an INSERT prepared with kReturnsId gave, nullopt when it inserted
  // nothing. The statement is run to its end, so that it is no longer pending
  // when the next one runs.
  std::optional<int64_t> RunReturning() {
    if (!Step()) return std::nullopt;
    const int64_t id = Int(0);
    Run();
    return id;
  }

  bool IsNull(int c) const { return stmt_->IsNull(c); }
  int64_t Int(int c) const { return stmt_->Int(c); }
  std::optional<int64_t> OptInt(int c) const {
    return IsNull(c) ? std::nullopt : std::optional<int64_t>(Int(c));
  }
  std::string Text(int c) const { return stmt_->Text(c); }

 private:
  std::unique_ptr<SqlStatement> stmt_;
};

// The texts in column c of each of the statement's rows.
inline std::vector<std::string> TextsOf(Statement& q, int c) {
  std::vector<std::string> out;
  while (q.Step()) out.push_back(q.Text(c));
  return out;
}

// Brings the schema forward to the last of the migrations, each taking it from
// the version before to its own; a newer schema than these is refused.
void MigrateSchema(SqlConnection& db, std::span<const char* const> migrations);

// The store on any connection.
class SqlStore : public Store {
 public:
  explicit SqlStore(std::unique_ptr<SqlConnection> db) : conn_(std::move(db)), db_(*conn_) {}

  std::unique_ptr<StoreWatcher> Watch(std::function<void()> changed) override {
    return db_.Watch(std::move(changed));
  }

  Submitted Submit(const OutgoingRequest& r, int64_t now) override;
  std::vector<Submitted> SubmitMany(const std::vector<OutgoingRequest>& requests,
                                    int64_t now) override;
  std::optional<OutgoingMessage> Outgoing(int64_t id) override;
  std::vector<OutgoingMessage> Outbox(std::optional<OutState> state) override;
  std::vector<OutgoingMessage> OutboxPage(std::optional<OutState> state, int64_t afterId,
                                          int limit) override;
  std::vector<HistoryEntry> History(int64_t id) override;
  std::optional<OutState> Cancel(int64_t id, int64_t now) override;
  int Sweep(int64_t now) override;
  std::vector<OutgoingMessage> ClaimMany(const std::string& modem, int64_t now, int64_t leaseMs,
                                         int limit) override;
  void Unclaim(const std::vector<int64_t>& ids, const std::string& modem, const std::string& why,
               int64_t now) override;
  bool BeginSubmitting(int64_t id, const std::string& modem, int concatRef, int partCount,
                       int64_t now, int64_t leaseMs) override;
  void RecordPartWritten(int64_t id, int part, int64_t now) override;
  void RecordSent(int64_t id, const std::string& modem, const std::vector<PartResult>& parts,
                  int64_t now) override;
  void RecordRefused(int64_t id, const std::string& modem, const std::vector<PartResult>& parts,
                     std::optional<int> code, const std::string& meaning, bool final,
                     const RetryPolicy& policy, int64_t now) override;
  void RecordInDoubt(int64_t id, const std::string& modem, const std::vector<PartResult>& parts,
                     const std::string& why, int64_t now) override;
  void Release(int64_t id, const std::string& why, int64_t retryAt, int64_t now) override;
  std::optional<int> LastConcatRef(const std::string& modem) override;
  std::optional<int64_t> NextDue(const std::string& modem, int64_t now) override;

  IncomingResult AddIncoming(const IncomingPart& part, int64_t now) override;
  std::vector<int64_t> ReleaseIncomplete(int64_t olderThan, int64_t now) override;
  std::vector<IncomingMessage> Inbox(int64_t sinceId) override;
  std::vector<IncomingMessage> InboxPage(int64_t sinceId, int limit) override;
  std::vector<IncomingMessage> HookPending(const std::string& modem) override;
  void HookDone(int64_t id) override;
  bool AddStatusReport(const StatusReport& r, int64_t windowMs, int64_t now) override;
  std::string DeliveryState(int64_t id) override;

  void UpdateModem(const ModemHealth& h) override;
  void SetModemIdentity(const std::string& name, const std::string& imei,
                        const std::string& imsi) override;
  void SetModemRoute(const std::string& name, const ModemRoute& route) override;
  std::vector<ModemHealth> Modems() override;
  int64_t QueueDepth(const std::string& modem) override;
  QueueSummary Queue() override;

  void Heartbeat(const HostBeat& beat, const std::vector<std::string>& modems, int64_t since,
                 int64_t leaseMs) override;
  std::vector<HostBeat> Hosts() override;

  void SetWebhooks(const std::vector<WebhookTarget>& targets) override;
  std::vector<WebhookDelivery> NextDeliveries(const std::string& url, int64_t now, int64_t leaseMs,
                                              int limit) override;
  void DeliveryDone(int64_t eventId, const std::string& url, int64_t now) override;
  void DeliveryFailed(int64_t eventId, const std::string& url, std::optional<int64_t> nextTry,
                      const std::string& why, int64_t now) override;
  int PruneEvents(int64_t before) override;

  void WithTables(const std::function<void(StoreTables&)>& fn) override;

  StoreLink Link() const override { return db_.Link(); }
  bool Reconnect() override { return db_.Reconnect(); }
  void OnLinkChanged(std::function<void()> changed) override {
    db_.OnLinkChanged(std::move(changed));
  }

 private:
  int SweepLocked(int64_t now);
  // The modem's groups as its row holds them.
  std::vector<std::string> GroupsOf(const std::string& modem);
  // A condition on an outgoing row: queued for the modem bound as ?2, for any
  // modem, or for one of `groups`, bound from parameter `first` on by
  // BindGroups.
  static std::string ForModem(const std::vector<std::string>& groups, int first);
  static void BindGroups(Statement& q, const std::vector<std::string>& groups, int first);
  // When `parts` more parts fit the limits of the modem's SIM: `now` when
  // they fit at once. `room` gets how many parts fit now, kNoSimLimit when
  // the modem has no limit.
  static constexpr int64_t kNoSimLimit = INT64_MAX;
  int64_t SimFreeAt(const std::string& modem, int64_t parts, int64_t now, int64_t* room = nullptr);
  // The SIM the modem's sends are counted under: its IMSI, or its name while
  // that is not known.
  std::string SimOf(const std::string& modem);
  void AddHistory(int64_t id, const std::string& state, const std::string& detail, int64_t now);
  std::optional<OutgoingMessage> Load(int64_t id);
  // Appended to a SELECT: its rows locked until the transaction ends, and
  // rows another transaction holds waited for, or (skipping) passed over.
  std::string ForUpdate() const;
  // `of` names the table whose rows are locked, in a join.
  std::string SkipLocked(const char* of = "") const;
  void LockMessage(int64_t id);
  bool StillSubmitting(int64_t id, const std::string& modem, const std::string& result,
                       int64_t now);
  std::vector<OutgoingMessage> LoadEach(Statement& q);
  Submitted Insert(const OutgoingRequest& r, int64_t now);
  std::optional<OutState> StateOf(int64_t id);
  void SetState(int64_t id, OutState state, const std::string& detail, int64_t now);
  void ApplyReport(int64_t message, int part, int status, int64_t now);
  std::string CombinedDelivery(int64_t id);
  bool AnyTaking(const std::string& type);
  void AddEvent(const std::string& type, const std::string& subject, const std::string& payload,
                int64_t now);
  void AddOutgoingEvent(const std::string& type, int64_t id, int64_t now);
  void AddReceivedEvent(int64_t id, int64_t now);
  void AddModemEvent(const std::string& type, const std::string& name, int64_t now);
  bool MatchReport(int64_t reportId, const StatusReport& r, int64_t receivedAt, int64_t now);
  void MatchWaitingReports(int64_t now);
  std::string PartsGoingAgain(int64_t id);
  void ClearError(int64_t id);
  void ToInDoubt(int64_t id, const std::string& why, int64_t now);
  void WriteParts(int64_t id, const std::vector<PartResult>& parts, int64_t now);
  int64_t InsertInbox(const std::string& modem, const std::string& sender,
                      const std::string& scTime, const std::string& text, int parts, bool complete,
                      int64_t now);
  int64_t Join(const std::string& modem, const std::string& sender, int ref, int count,
               bool complete, int64_t now);

  std::unique_ptr<SqlConnection> conn_;
  SqlConnection& db_;
  // The window the last report came with, for the reports that wait: at
  // first, three days.
  int64_t reportWindowMs_ = 3 * 86400000LL;
};

}  // namespace vx::gateway
