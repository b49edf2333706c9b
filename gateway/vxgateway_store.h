// The gateway's store: every outgoing message with its parts and the history of
// its states, every incoming part and the messages joined from them, the status
// reports, and each modem's last known health. Nothing a restart needs lives
// anywhere else. The interface is abstract so that a shared server database can
// stand beside the embedded one; OpenStore picks the back end from the URL.
//
// Times are milliseconds since the epoch (UTC) and are passed in by the caller,
// so that leases, back-off and expiry follow one clock the caller controls.
// Every method is one transaction: when it returns, what it did is on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::gateway {

// The states of an outgoing message (docs/gateway.md tells what each means).
enum class OutState { Queued, Claimed, Submitting, Sent, Failed, InDoubt, Cancelled, Expired };
const char* OutStateName(OutState state);
std::optional<OutState> OutStateByName(const std::string& name);
// Sent, failed, cancelled and expired are final; in_doubt waits for a person.
bool IsFinal(OutState state);

// What to do with a message whose part went to the modem with no answer:
// never send it twice (hold) or never lose it (resend).
enum class OnDoubt { Hold, Resend };

struct OutgoingRequest {
  std::string number;
  std::string text;  // UTF-8
  bool report = false;
  bool flash = false;
  int priority = 0;  // higher goes first
  int64_t notBefore = 0;
  std::optional<int64_t> expiresAt;
  std::string modem;  // empty: any modem
  // A modem group: any modem in it (and none other) may send it; empty: none
  // named. Not named with a modem.
  std::string group;
  std::string idempotencyKey;
  OnDoubt onDoubt = OnDoubt::Hold;
  // Of the request as its sender asked it, kept with the idempotency key: a
  // retry names the same, another request under a used key does not. Empty:
  // not compared.
  std::string fingerprint;
};

struct OutgoingPart {
  int number = 0;     // from 1
  std::string state;  // pending, written, sent, refused
  std::optional<int> reference;
  std::string delivery;  // from its latest report: delivered, pending, failed; empty: none yet
};

struct OutgoingMessage {
  int64_t id = 0;
  OutgoingRequest request;
  OutState state = OutState::Queued;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  int attempts = 0;
  int64_t nextTry = 0;
  std::string claimedBy;  // the modem holding or last holding it
  std::optional<int64_t> leaseUntil;
  std::optional<int> concatRef;
  std::optional<int> errorCode;
  std::string errorText;
  std::vector<OutgoingPart> parts;
};

struct HistoryEntry {
  int64_t at = 0;
  std::string state;
  std::string detail;
};

struct Submitted {
  int64_t id = 0;
  bool created = false;  // false: the idempotency key named an earlier message
  // The key named an earlier message asked with another fingerprint; its id is given.
  bool conflict = false;
};

// How a send that left submitting ended, part by part.
struct PartResult {
  std::string state;  // written, sent, refused, pending
  std::optional<int> reference;
};

// When a refused message is tried again.
struct RetryPolicy {
  int maxAttempts = 3;
  int64_t firstBackOffMs = 30000;  // doubled for each further attempt
};

struct IncomingPart {
  std::string modem;
  std::string sender;
  std::string scTime;  // the service centre's time stamp as the device gave it
  int concatRef = -1;  // -1: a message in one part
  int partNumber = 1;
  int partCount = 1;
  std::string pdu;
  std::string text;  // UTF-8
};

struct IncomingResult {
  bool stored = false;               // false: the same part was stored before
  std::optional<int64_t> completed;  // the inbox id of the message this part completed
};

struct IncomingMessage {
  int64_t id = 0;
  std::string modem;
  std::string sender;
  std::string scTime;
  std::string text;
  int partCount = 1;
  bool complete = true;
  int64_t receivedAt = 0;
};

struct StatusReport {
  std::string modem;
  int reference = 0;
  std::string recipient;
  int status = 0;  // TP-Status: 0 delivered, 32..63 still trying, 64.. failed for good
};

// What a modem takes besides the messages for any modem and those naming it:
// those naming one of its groups. Configured on its host, kept in its row so
// that the store decides claims by it.
struct ModemRoute {
  std::vector<std::string> groups;
  // The most parts its SIM sends in any 60 s and in any 24 h; 0: no limit.
  // Counted under the SIM's IMSI across hosts, as each attempt begins.
  int maxPerMinute = 0;
  int maxPerDay = 0;
};

struct ModemHealth {
  std::string name;
  std::string port;
  std::string imei, imsi, operatorName;
  std::optional<int> signal;
  // Not known while the modem is away or has not told.
  std::optional<bool> registered;
  bool online = false;
  int64_t sent = 0, received = 0, failed = 0;
  int64_t inDoubt = 0;  // its messages in doubt now
  std::string lastError;
  int64_t updatedAt = 0;
};

// The messages not yet sent, as a whole.
struct QueueSummary {
  int64_t waiting = 0;  // queued, claimed or submitting
  // When the oldest queued message became due (queued, or its not-before time).
  std::optional<int64_t> oldestDueAt;
  // Webhook deliveries still to be made, and those given up.
  int64_t webhooksPending = 0, webhooksFailed = 0;
};

// Where events are posted, and which (all when `events` is empty).
struct WebhookTarget {
  std::string url;
  std::vector<std::string> events;  // message.received, message.sent, modem.up, ...
};

// An event waiting to reach one URL. Its subject is the message or modem it
// concerns ("out:7", "in:3", "modem:NAME"): one subject's events reach a URL
// in the order they happened.
struct WebhookDelivery {
  int64_t eventId = 0;
  std::string url;
  std::string type;
  int64_t createdAt = 0;
  std::string subject;
  std::string payload;  // a JSON object
  int attempts = 0;
  int64_t nextTry = 0;
};

// A gateway host sharing the store, as its last heartbeat told.
struct HostBeat {
  std::string name;
  int64_t heartbeat = 0;  // when it was last heard from
  // Its modems and their health, a JSON array such as
  // [{"name":"m1","state":"online"}].
  std::string modems = "[]";
};

// A store that cannot go on: the sentence says why, for a person.
class StoreError : public std::runtime_error {
 public:
  enum class Kind { Locked, ReadOnly, Full, Corrupt, Unavailable, Other };
  StoreError(Kind kind, const std::string& sentence) : std::runtime_error(sentence), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// How the store's connection to its database fares. A file does not
// disconnect: its link is always up.
struct StoreLink {
  bool up = true;
  int64_t reconnects = 0;  // connections made again after the server or network dropped one
  std::string why;         // while down: why, as the database or the network said
  int64_t retryInMs = 0;   // while down: how long until a new connection is tried
};

// A row as stored, column by column: integers in decimal, NULL as nullopt.
using StoreRow = std::vector<std::optional<std::string>>;

// The store's tables as they are, inside one transaction: for copying a whole
// store to another back end. Both back ends name the tables and columns alike.
class StoreTables {
 public:
  virtual ~StoreTables() = default;
  // Every table holding data, each after the tables it refers to.
  virtual std::vector<std::string> Tables() = 0;
  virtual std::vector<std::string> Columns(const std::string& table) = 0;
  // Rows with their values in the order Columns gives.
  virtual void ExportRows(const std::string& table,
                          const std::function<void(const StoreRow&)>& each) = 0;
  // Kept as given, ids included.
  virtual void ImportRow(const std::string& table, const std::vector<std::string>& columns,
                         const StoreRow& row) = 0;
  virtual int64_t CountRows(const std::string& table) = 0;
  // The highest id the table handed out, also of rows since deleted; 0 when it
  // has none or no ids.
  virtual int64_t LastId(const std::string& table) = 0;
  // Ids handed out from now on are above `id`.
  virtual void MoveIdsPast(const std::string& table, int64_t id) = 0;
};

// Watches a store for changes other connections (other processes or hosts)
// commit; destroying it ends the watch.
class StoreWatcher {
 public:
  virtual ~StoreWatcher() = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Calls `changed` from the calling thread's event loop soon after another
  // connection committed a change that queues or frees a message (or records
  // an event); it may also be called for changes of this connection's own,
  // or for none. The loop must run on the thread that asked. Throws StoreError.
  virtual std::unique_ptr<StoreWatcher> Watch(std::function<void()> changed) = 0;

  // --- outgoing
  // Queues a message; a known idempotency key returns that message instead.
  virtual Submitted Submit(const OutgoingRequest& request, int64_t now) = 0;
  // Queues them all in one transaction, each as Submit would; the results are
  // in the requests' order. A key used twice among them names the first.
  virtual std::vector<Submitted> SubmitMany(const std::vector<OutgoingRequest>& requests,
                                            int64_t now) = 0;
  virtual std::optional<OutgoingMessage> Outgoing(int64_t id) = 0;
  // Oldest first; every state without one given.
  virtual std::vector<OutgoingMessage> Outbox(std::optional<OutState> state) = 0;
  // At most `limit` of them with an id above `afterId`, oldest first.
  virtual std::vector<OutgoingMessage> OutboxPage(std::optional<OutState> state, int64_t afterId,
                                                  int limit) = 0;
  virtual std::vector<HistoryEntry> History(int64_t id) = 0;
  // A message not yet handed to a modem (queued or claimed) or held in doubt
  // is cancelled; the state it has is returned either way (nullopt: no such id).
  virtual std::optional<OutState> Cancel(int64_t id, int64_t now) = 0;
  // Queued messages past their time to live expire; lapsed leases move claimed
  // ones back to the queue and submitting ones to in_doubt, or to the queue
  // when they asked to be resent. Returns how many changed.
  virtual int Sweep(int64_t now) = 0;
  // The most urgent messages this modem may send (those for any modem, for it
  // by name or for one of its groups), at most `limit`, now claimed by it,
  // most urgent first. Hosts claiming at once never take the same one.
  virtual std::vector<OutgoingMessage> ClaimMany(const std::string& modem, int64_t now,
                                                 int64_t leaseMs, int limit) = 0;
  // The most urgent message this modem may send, now claimed by it.
  std::optional<OutgoingMessage> Claim(const std::string& modem, int64_t now, int64_t leaseMs) {
    auto claimed = ClaimMany(modem, now, leaseMs, 1);
    if (claimed.empty()) return std::nullopt;
    return std::move(claimed.front());
  }
  // Claimed messages this modem has not begun to send go back to the queue,
  // due at once; one no longer claimed by it is left as it is.
  virtual void Unclaim(const std::vector<int64_t>& ids, const std::string& modem,
                       const std::string& why, int64_t now) = 0;
  // Recorded before the first part goes to the modem; false when the message
  // is no longer this modem's to send (cancelled, or its lease lapsed), or
  // when its parts would take the modem's SIM over a limit of its route: it
  // is then queued again, due when they fit.
  virtual bool BeginSubmitting(int64_t id, const std::string& modem, int concatRef, int partCount,
                               int64_t now, int64_t leaseMs) = 0;
  // Recorded as a part is about to go to the modem (numbered from 1): from
  // then on it may reach the network, so a crash leaves it written, not pending.
  virtual void RecordPartWritten(int64_t id, int part, int64_t now) = 0;
  // The end of this modem's send. A message that is no longer this modem's
  // submitting one (its lease lapsed: it is in doubt, queued again or another
  // modem's by now) is left as it is; the late result is only written in its
  // history.
  virtual void RecordSent(int64_t id, const std::string& modem,
                          const std::vector<PartResult>& parts, int64_t now) = 0;
  // Queued again after a back-off, or failed once the attempts are used up or
  // the refusal is final.
  virtual void RecordRefused(int64_t id, const std::string& modem,
                             const std::vector<PartResult>& parts, std::optional<int> code,
                             const std::string& meaning, bool final, const RetryPolicy& policy,
                             int64_t now) = 0;
  virtual void RecordInDoubt(int64_t id, const std::string& modem,
                             const std::vector<PartResult>& parts, const std::string& why,
                             int64_t now) = 0;
  // A message of which nothing reached the modem goes back to the queue, to be
  // tried from retryAt on.
  virtual void Release(int64_t id, const std::string& why, int64_t retryAt, int64_t now) = 0;
  // The concatenation reference this modem used last, so that a restarted
  // worker does not number long messages from the start again.
  virtual std::optional<int> LastConcatRef(const std::string& modem) = 0;
  // The earliest time, now at the soonest, at which work becomes due for this
  // modem: a message it may send (once its SIM is under its limits), or any
  // time to live or lease running out.
  virtual std::optional<int64_t> NextDue(const std::string& modem, int64_t now) = 0;

  // --- incoming
  virtual IncomingResult AddIncoming(const IncomingPart& part, int64_t now) = 0;
  // Long messages still missing parts, whose first part came before
  // `olderThan`, go to the inbox as incomplete. Returns their inbox ids.
  virtual std::vector<int64_t> ReleaseIncomplete(int64_t olderThan, int64_t now) = 0;
  virtual std::vector<IncomingMessage> Inbox(int64_t sinceId) = 0;
  // At most `limit` of them. Ids are handed out in the order of the commits
  // that store them, so paging on the last id seen neither skips nor repeats.
  virtual std::vector<IncomingMessage> InboxPage(int64_t sinceId, int limit) = 0;
  // This modem's messages whose on_receive program has not run to its end:
  // the program runs at least once for each, also across a crash.
  virtual std::vector<IncomingMessage> HookPending(const std::string& modem) = 0;
  virtual void HookDone(int64_t id) = 0;
  // Matches the report to the newest part this modem sent to the recipient with
  // that reference within the window; false when none matched. While this modem
  // has a part to that recipient out without its reference, the report waits
  // (false): it is matched again when a send is recorded, as is any report of
  // the last few minutes that matched nothing, since it may have overtaken its
  // part's confirmation.
  virtual bool AddStatusReport(const StatusReport& report, int64_t windowMs, int64_t now) = 0;
  // delivered, failed, pending, or empty when no report was asked for.
  virtual std::string DeliveryState(int64_t id) = 0;

  // --- modems
  // The health of a modem; its identity is left as SetModemIdentity made it.
  virtual void UpdateModem(const ModemHealth& health) = 0;
  // The IMEI and IMSI the modem's name stands for: its counts, history and
  // queue are that device's with that SIM. Empty ones: the next device seen
  // on its port is taken as it.
  virtual void SetModemIdentity(const std::string& name, const std::string& imei,
                                const std::string& imsi) = 0;
  // Replaces the modem's groups and limits; until then it has none.
  virtual void SetModemRoute(const std::string& name, const ModemRoute& route) = 0;
  virtual std::vector<ModemHealth> Modems() = 0;
  // Messages waiting per modem name ("" for any modem: those naming neither a
  // modem nor a group).
  virtual int64_t QueueDepth(const std::string& modem) = 0;
  virtual QueueSummary Queue() = 0;

  // --- hosts
  // The host is alive: its row is written, and in the same transaction the
  // leases of the messages its modems hold (claimed or submitting) run on to
  // now + leaseMs at the least, so that they never lapse while it lives.
  // A lease that lapsed already is not taken back. Only what the modems took
  // since `since` (when the host started) is renewed: what they held before
  // was a life of the host that ended (a crash), and lapses as its lease says.
  virtual void Heartbeat(const HostBeat& beat, const std::vector<std::string>& modems,
                         int64_t since, int64_t leaseMs) = 0;
  // By name.
  virtual std::vector<HostBeat> Hosts() = 0;

  // --- webhooks
  // From now on every change an event reports also records that event, in
  // its own transaction, with one delivery for each target that takes its
  // type; with none, nothing is recorded. Kept in the file, so that every
  // process writing to it records the same.
  virtual void SetWebhooks(const std::vector<WebhookTarget>& targets) = 0;
  // The deliveries to `url` that may go next, soonest first, at most `limit`:
  // for each subject the earliest not yet delivered or given up. Those due by
  // `now` are claimed for the caller to post (their nextTry as it was): until
  // now + leaseMs they are not due to any other caller, so that of the hosts
  // sharing the store one posts each. One neither done nor failed by then is
  // due again.
  virtual std::vector<WebhookDelivery> NextDeliveries(const std::string& url, int64_t now,
                                                      int64_t leaseMs, int limit) = 0;
  virtual void DeliveryDone(int64_t eventId, const std::string& url, int64_t now) = 0;
  // Tried again from nextTry on, or given up for good when nextTry is unset.
  virtual void DeliveryFailed(int64_t eventId, const std::string& url,
                              std::optional<int64_t> nextTry, const std::string& why,
                              int64_t now) = 0;
  // Events whose deliveries have all ended before `before` go. Returns how many.
  virtual int PruneEvents(int64_t before) = 0;

  // --- the connection
  // A lost connection is tried again no sooner than its back-off allows (from
  // half a second, doubling to 30 s); meanwhile every call throws StoreError
  // of kind Unavailable at once, without waiting for the network.
  virtual StoreLink Link() const { return {}; }
  // Tries to connect again when the link is down and its back-off has passed;
  // whether it is up now. Never throws.
  virtual bool Reconnect() { return true; }
  // Called when the link goes down or comes back, from within the call that
  // noticed: it may not call the store, only note or post what it does.
  virtual void OnLinkChanged(std::function<void()> changed) { (void)changed; }

  // --- the store as a whole
  // Runs fn in one transaction holding the store for itself: what it
  // imported is kept only when fn returns.
  virtual void WithTables(const std::function<void(StoreTables&)>& fn) = 0;
};

// "sqlite:PATH" or a bare PATH, or PostgreSQL's "postgresql://..." (also
// "postgres://...") or libpq's keywords ("host=... dbname=..."; a password
// may come from libpq's password file or PGPASSWORD). Creates a SQLite file
// and its folder on first use and migrates an older schema forward. Throws
// StoreError.
std::unique_ptr<Store> OpenStore(const std::string& url);

// The URL as a log line or a sentence may name it: without a password.
std::string StoreName(const std::string& url);

// The SQLite file behind a URL, for those that lock it; empty for other back ends.
std::string SqlitePathOf(const std::string& url);

// Milliseconds since the epoch.
int64_t NowMs();

}  // namespace vx::gateway
