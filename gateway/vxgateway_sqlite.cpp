// The embedded back end of the store: one SQLite file in WAL mode with full
// synchronisation, so that a commit survives a power cut, and every change in
// one BEGIN IMMEDIATE transaction, so that two processes on the file (the
// daemon's modem workers and a send from the command line) never interleave a
// read and a write of the same row.
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <chrono>
#include <filesystem>
#include <thread>

#include "vxgateway_postgres_p.h"
#include "vxgateway_sqlstore_p.h"

namespace vx::gateway {
namespace {

// Each migration takes the schema from the version before it to its own.
// Only ever append: a file made by an older daemon is brought forward step by step.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE outgoing (
  id INTEGER PRIMARY KEY,
  number TEXT NOT NULL,
  text TEXT NOT NULL,
  report INTEGER NOT NULL,
  flash INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  not_before INTEGER NOT NULL,
  expires_at INTEGER,
  modem TEXT NOT NULL,
  idempotency_key TEXT UNIQUE,
  on_doubt TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL,
  claimed_by TEXT NOT NULL DEFAULT '',
  lease_until INTEGER,
  concat_ref INTEGER,
  error_code INTEGER,
  error_text TEXT NOT NULL DEFAULT ''
);
CREATE INDEX outgoing_due ON outgoing (state, priority DESC, id);
CREATE TABLE outgoing_part (
  message_id INTEGER NOT NULL REFERENCES outgoing (id),
  number INTEGER NOT NULL,
  state TEXT NOT NULL,
  reference INTEGER,
  modem TEXT NOT NULL,
  sent_at INTEGER,
  delivery TEXT,
  PRIMARY KEY (message_id, number)
);
CREATE INDEX outgoing_part_ref ON outgoing_part (modem, reference);
CREATE TABLE history (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES outgoing (id),
  at INTEGER NOT NULL,
  state TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX history_message ON history (message_id, id);
CREATE TABLE inbox (
  id INTEGER PRIMARY KEY,
  modem TEXT NOT NULL,
  sender TEXT NOT NULL,
  sc_time TEXT NOT NULL,
  text TEXT NOT NULL,
  part_count INTEGER NOT NULL,
  complete INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  hook_done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX inbox_hook ON inbox (hook_done, modem);
CREATE TABLE incoming_part (
  id INTEGER PRIMARY KEY,
  content_key TEXT NOT NULL UNIQUE,
  modem TEXT NOT NULL,
  sender TEXT NOT NULL,
  sc_time TEXT NOT NULL,
  concat_ref INTEGER NOT NULL,
  part_number INTEGER NOT NULL,
  part_count INTEGER NOT NULL,
  pdu TEXT NOT NULL,
  text TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  message_id INTEGER REFERENCES inbox (id)
);
CREATE INDEX incoming_part_open ON incoming_part (message_id, modem, sender, concat_ref);
CREATE TABLE status_report (
  id INTEGER PRIMARY KEY,
  modem TEXT NOT NULL,
  reference INTEGER NOT NULL,
  recipient TEXT NOT NULL,
  status INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  message_id INTEGER,
  part_number INTEGER
);
CREATE TABLE modem (
  name TEXT PRIMARY KEY,
  port TEXT NOT NULL,
  imei TEXT NOT NULL,
  imsi TEXT NOT NULL,
  operator TEXT NOT NULL,
  signal INTEGER,
  registered INTEGER NOT NULL,
  online INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // What the request under an idempotency key asked, to tell a retry from a misuse.
    "ALTER TABLE outgoing ADD COLUMN fingerprint TEXT NOT NULL DEFAULT ''",
    // AUTOINCREMENT: an event's id is its name to the receiver, and must not
    // come again once older events were pruned.
    R"sql(
CREATE TABLE webhook (
  url TEXT PRIMARY KEY,
  events TEXT NOT NULL
);
CREATE TABLE event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  subject TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX event_subject ON event (subject, id);
CREATE TABLE event_delivery (
  event_id INTEGER NOT NULL REFERENCES event (id),
  url TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  ended_at INTEGER,
  PRIMARY KEY (event_id, url)
);
CREATE INDEX event_delivery_open ON event_delivery (url, state, event_id);
)sql",
    // A row per gateway host: its heartbeat renews its modems' leases.
    R"sql(
CREATE TABLE host (
  name TEXT PRIMARY KEY,
  heartbeat INTEGER NOT NULL,
  modems TEXT NOT NULL
);
CREATE INDEX outgoing_held ON outgoing (claimed_by, state);
)sql",
    // A message may name a group of modems, and a modem belong to groups
    // (their names with a blank between) and have limits to its SIM's sends,
    // counted by the SIM's IMSI.
    R"sql(
ALTER TABLE outgoing ADD COLUMN modem_group TEXT NOT NULL DEFAULT '';
ALTER TABLE modem ADD COLUMN groups TEXT NOT NULL DEFAULT '';
ALTER TABLE modem ADD COLUMN max_per_minute INTEGER NOT NULL DEFAULT 0;
ALTER TABLE modem ADD COLUMN max_per_day INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sim_sent (
  sim TEXT NOT NULL,
  at INTEGER NOT NULL,
  parts INTEGER NOT NULL
);
CREATE INDEX sim_sent_at ON sim_sent (sim, at);
)sql",
};
// How long a write waits for another process's transaction before it gives up.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenRetryMs = 20;

// Every commit writes the file or its write-ahead log: the folder is watched
// for either, so that a send from the command line is taken up at once.
class FileWatcher final : public StoreWatcher {
 public:
  FileWatcher(const std::string& path, std::function<void()> changed)
      : changed_(std::move(changed)) {
    const std::filesystem::path file = std::filesystem::absolute(path);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 ||
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      const std::string why = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw StoreError(StoreError::Kind::Other,
                       "the folder of " + path + " cannot be watched (" + why + ").");
    }
    watched_ = {file.filename().string(), file.filename().string() + "-wal"};
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  }
  ~FileWatcher() override {
    notifier_.reset();
    ::close(fd_);
  }
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  void Drain() {
    alignas(inotify_event) char buffer[4096];
    bool ours = false;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && std::find(watched_.begin(), watched_.end(), e->name) != watched_.end())
          ours = true;
        p += sizeof(inotify_event) + e->len;
      }
    }
    if (ours) changed_();
  }

  std::function<void()> changed_;
  int fd_ = -1;
  std::vector<std::string> watched_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(std::string path) : path_(std::move(path)) {}
  ~SqliteConnection() override { Close(); }

  void Close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  void Open() {
    Close();
    const std::filesystem::path file(path_);
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    const int rc = sqlite3_open_v2(
        path_.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    if (rc != SQLITE_OK) Fail(rc, "open");
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    Exec("PRAGMA foreign_keys = ON");
    // WAL lets a send from the command line commit while a worker reads.
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA synchronous = FULL");
  }

  std::unique_ptr<SqlStatement> Prepare(const char* sql) override;
  std::unique_ptr<SqlStatement> PrepareInsert(const char* sql) override;

  void Exec(const char* sql) override {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) Fail(rc, sql);
  }

  // The write lock is taken at the start, so a busy file is waited for
  // before anything is read.
  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

  [[noreturn]] void Fail(int rc, const char* what) const {
    const int primary = rc & 0xff;
    const std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    using K = StoreError::Kind;
    switch (primary) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        throw StoreError(K::Locked, "the database " + path_ +
                                        " is locked by another program and stayed locked for " +
                                        std::to_string(kBusyTimeoutMs / 1000) + " s.");
      case SQLITE_READONLY:
        throw StoreError(
            K::ReadOnly,
            "the database " + path_ + " is read-only to this user; vxgsmd needs to write to it.");
      case SQLITE_FULL:
        throw StoreError(K::Full, "the disk holding the database " + path_ +
                                      " is full; nothing new was stored.");
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        throw StoreError(
            K::Corrupt,
            "the database " + path_ + " is damaged or is not a vxgsmd database (" + detail + ").");
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
      case SQLITE_AUTH:
        throw StoreError(K::Unavailable,
                         "the database " + path_ + " cannot be opened (" + detail + ").");
      default:
        throw StoreError(K::Other, "the database " + path_ + " failed (" + detail + ") at " +
                                       std::string(what).substr(0, 40) + ".");
    }
  }

  std::unique_ptr<StoreWatcher> Watch(std::function<void()> changed) override {
    return std::make_unique<FileWatcher>(path_, std::move(changed));
  }

  sqlite3* Handle() const { return db_; }
  const std::string& Name() const override { return path_; }
  // As this SQLite was built: 32766 unless its builder chose otherwise.
  size_t MaxParameters() const override {
    return static_cast<size_t>(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  }

  std::vector<std::string> TableNames() override {
    Statement q(*this,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%' AND name <> 'schema_version'");
    return TextsOf(q, 0);
  }

  std::vector<std::string> ColumnNames(const std::string& table) override {
    Statement q(*this, ("PRAGMA table_info(\"" + table + "\")").c_str());
    return TextsOf(q, 1);
  }

  int64_t IdCounter(const std::string& table) override {
    Statement q(*this, "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = ?), 0)");
    q.Bind(1, table);
    return q.Step() ? q.Int(0) : 0;
  }

  // Only an AUTOINCREMENT table keeps its ids apart from its rows; the others
  // hand out one above their highest row in any case.
  void MoveIdCounter(const std::string& table, int64_t id) override {
    Statement q(*this, "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE name = ?");
    q.Bind(1, table);
    if (!q.Step() || q.Int(0) == 0) return;
    Statement u(*this, "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?");
    u.Bind(1, id).Bind(2, table).Run();
    if (u.Changes() > 0) return;
    Statement i(*this, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
    i.Bind(1, table).Bind(2, id).Run();
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

class SqliteStatement final : public SqlStatement {
 public:
  // An insert answers the rowid it gave, not by RETURNING: SQLite runs a
  // RETURNING statement with a statement journal of its own, opened and
  // freed at each insert.
  SqliteStatement(SqliteConnection& db, const char* sql, bool insert) : db_(db), insert_(insert) {
    const int rc = sqlite3_prepare_v2(db.Handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) db.Fail(rc, sql);
  }
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void BindInt(int i, int64_t v) override { sqlite3_bind_int64(stmt_, i, v); }
  void BindText(int i, std::string_view v) override {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindNull(int i) override { sqlite3_bind_null(stmt_, i); }
  // A column's INTEGER affinity turns a decimal text back into an integer.
  void BindAsColumn(int i, std::string_view v) override { BindText(i, v); }

  bool Step() override {
    if (insert_ && ran_) return false;
    const int rc = sqlite3_step(stmt_);
    if (insert_ && rc == SQLITE_DONE) {
      ran_ = true;
      if (sqlite3_changes(db_.Handle()) == 0) return false;
      insertedId_ = sqlite3_last_insert_rowid(db_.Handle());
      return true;
    }
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.Fail(rc, sqlite3_sql(stmt_));
  }

  bool IsNull(int c) const override {
    return !insert_ && sqlite3_column_type(stmt_, c) == SQLITE_NULL;
  }
  int64_t Int(int c) const override {
    return insert_ ? insertedId_ : sqlite3_column_int64(stmt_, c);
  }
  std::string Text(int c) const override {
    const auto* p = sqlite3_column_text(stmt_, c);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, c)))
             : std::string();
  }
  int Changes() const override { return sqlite3_changes(db_.Handle()); }

 private:
  SqliteConnection& db_;
  sqlite3_stmt* stmt_ = nullptr;
  const bool insert_;
  bool ran_ = false;
  int64_t insertedId_ = 0;
};

std::unique_ptr<SqlStatement> SqliteConnection::Prepare(const char* sql) {
  return std::make_unique<SqliteStatement>(*this, sql, false);
}

std::unique_ptr<SqlStatement> SqliteConnection::PrepareInsert(const char* sql) {
  return std::make_unique<SqliteStatement>(*this, sql, true);
}

// Two processes opening a new file at once: the one that switches it to
// WAL, or upgrades its lock while the other waits for the same, is told
// "busy" at once, without the busy wait. It simply tries again.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  auto db = std::make_unique<SqliteConnection>(path);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      db->Open();
      MigrateSchema(*db, kMigrations);
      return std::make_unique<SqlStore>(std::move(db));
    } catch (const StoreError& e) {
      if (e.kind() != StoreError::Kind::Locked ||
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kBusyTimeoutMs))
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
  }
}

}  // namespace

std::string SqlitePathOf(const std::string& url) {
  if (url.rfind("sqlite:", 0) == 0) return url.substr(7);
  if (url.find("://") != std::string::npos || IsPostgresUrl(url)) return {};
  return url;
}

std::string StoreName(const std::string& url) {
  return IsPostgresUrl(url) ? PostgresName(url) : url;
}

std::unique_ptr<Store> OpenStore(const std::string& url) {
  if (IsPostgresUrl(url)) return OpenPostgresStore(url);
  const std::string path = SqlitePathOf(url);
  if (path.empty()) {
    const std::string scheme = url.substr(0, url.find(':'));
    throw StoreError(StoreError::Kind::Unavailable,
                     "this vxgsmd keeps its messages in SQLite or PostgreSQL; \"" + scheme +
                         "\" databases are not supported.");
  }
  return OpenSqliteStore(path);
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vx::gateway
