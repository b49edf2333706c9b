// The store's logic over a connection of either back end. Every public method
// is one transaction; the helpers below them run inside it.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "vxgateway_sqlstore_p.h"
#include "vxgateway_tables_p.h"

namespace vx::gateway {
namespace {

// The windows of a SIM's limits.
constexpr int64_t kSimMinuteMs = 60000;
// The day window also bounds how long sim_sent rows are kept. BeginSubmitting deletes those at or
// before now minus this, so no row that SimFreeAt could still count is lost.
constexpr int64_t kSimDayMs = 86400000;

// How long before its part's confirmation a status report may come.
constexpr int64_t kEarlyReportMs = 600000;

// The position of each name is the value of its OutState. OutStateName indexes this array by the
// cast enum, and OutStateByName casts the index back, so reordering the array without the enum
// would swap states in every row read or written.
const char* const kOutStateNames[] = {"queued", "claimed",  "submitting", "sent",
                                      "failed", "in_doubt", "cancelled",  "expired"};

// A JSON string, escaped as SQLite's json functions escape it.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Each byte is read as unsigned, so bytes from 0x80 up fail the c < 0x20 test below and are
  // copied unchanged. UTF-8 text therefore passes through byte for byte.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

// A column as a JSON value: NULL as null, a number as it is, else a string.
std::string JsonColumn(const Statement& q, int c, bool number) {
  // NULL is checked before either reader, so a NULL number column gives null rather than 0.
  if (q.IsNull(c)) return "null";
  return number ? std::to_string(q.Int(c)) : JsonText(q.Text(c));
}

// Narrows a stored 64-bit value to int and keeps absence as nullopt.
std::optional<int> OptInt32(const std::optional<int64_t>& v) {
  return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

// Numbers as a report gives them may lack the international prefix the
// message was sent with, or have it: the digits are compared from the end.
bool SameNumber(const std::string& a, const std::string& b) {
  // Only the digits count, so spaces, dashes and a leading plus sign never decide a match.
  auto digits = [](const std::string& s) {
    std::string d;
    for (char c : s)
      if (c >= '0' && c <= '9') d += c;
    return d;
  };
  // A national form writes a 0 where the international one has the country code.
  std::string x = digits(a), y = digits(b);
  // When the digits are all zeros, find_first_not_of gives npos, and the min with size() erases
  // the whole string instead of throwing.
  x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
  y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
  const size_t n = std::min(x.size(), y.size());
  // If either side has no non-zero digit, the raw strings must be equal.
  if (n == 0) return a == b;
  // The shorter digit string must be the tail of the longer one. Example: "+491711234567" gives
  // 491711234567 and "01711234567" gives 1711234567; the last 10 digits agree, so they match. A
  // tail shorter than 6 digits matches only when both lengths are equal, so "12345" and "912345"
  // do not match.
  return x.compare(x.size() - n, n, y, y.size() - n, n) == 0 && (n >= 6 || x.size() == y.size());
}

// The head of every query of inbox rows, in the order InboxRows reads them.
constexpr char kInboxSelect[] =
    "SELECT id, modem, sender, sc_time, text, part_count, complete, received_at FROM inbox ";

// The rows of a query that begins with kInboxSelect.
std::vector<IncomingMessage> InboxRows(Statement& q) {
  // The column indexes follow kInboxSelect's order: id, modem, sender, sc_time, text, part_count,
  // complete, received_at.
  std::vector<IncomingMessage> out;
  while (q.Step())
    out.push_back({q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), static_cast<int>(q.Int(5)),
                   q.Int(6) != 0, q.Int(7)});
  return out;
}

}  // namespace

Submitted SqlStore::Submit(const OutgoingRequest& r, int64_t now) {
  // Runs under Lock::Store, as do SubmitMany, AddIncoming, ReleaseIncomplete, SetWebhooks and
  // MigrateSchema.
  return db_.Transaction(Lock::Store, [&] { return Insert(r, now); });
}

std::vector<Submitted> SqlStore::SubmitMany(const std::vector<OutgoingRequest>& requests,
                                            int64_t now) {
  return db_.Transaction(Lock::Store, [&] {
    std::vector<Submitted> out;
    out.reserve(requests.size());
    // All requests share one transaction. Two requests in the same batch with the same idempotency
    // key give one row: Insert sees the first one's row, and the second gets its id with created
    // false.
    for (const OutgoingRequest& r : requests) out.push_back(Insert(r, now));
    return out;
  });
}

std::optional<OutgoingMessage> SqlStore::Outgoing(int64_t id) {
  // Load reads the message row and then its parts, in id order.
  return db_.Transaction([&] { return Load(id); });
}

std::vector<OutgoingMessage> SqlStore::Outbox(std::optional<OutState> state) {
  return db_.Transaction([&] {
    // Only ids are selected here. LoadEach then loads each message with its parts, in the query's
    // id order.
    Statement q(db_, state ? "SELECT id FROM outgoing WHERE state = ? ORDER BY id"
                           : "SELECT id FROM outgoing ORDER BY id");
    if (state) q.Bind(1, OutStateName(*state));
    return LoadEach(q);
  });
}

std::vector<OutgoingMessage> SqlStore::OutboxPage(std::optional<OutState> state, int64_t afterId,
                                                  int limit) {
  return db_.Transaction([&] {
    // Keyset paging: pass the last id of one page as afterId for the next. The parameters are
    // numbered so that the state can be ?3 in one form and absent from the other while ?1 and ?2
    // keep their places. Example: afterId 0 and limit 50 give the first 50 ids.
    Statement q(db_, state ? "SELECT id FROM outgoing WHERE id > ?1 AND state = ?3 "
                             "ORDER BY id LIMIT ?2"
                           : "SELECT id FROM outgoing WHERE id > ?1 ORDER BY id LIMIT ?2");
    q.Bind(1, afterId).Bind(2, limit);
    if (state) q.Bind(3, OutStateName(*state));
    return LoadEach(q);
  });
}

std::vector<HistoryEntry> SqlStore::History(int64_t id) {
  return db_.Transaction([&] {
    // Ordered by the history row's id, which is insertion order, not by `at`.
    Statement q(db_, "SELECT at, state, detail FROM history WHERE message_id = ? ORDER BY id");
    q.Bind(1, id);
    std::vector<HistoryEntry> out;
    while (q.Step()) out.push_back({q.Int(0), q.Text(1), q.Text(2)});
    return out;
  });
}

std::optional<OutState> SqlStore::Cancel(int64_t id, int64_t now) {
  return db_.Transaction([&]() -> std::optional<OutState> {
    // StateOf locks the row, so the state checked here cannot change before the update. An unknown
    // id gives nullopt.
    const auto state = StateOf(id);
    if (!state) return std::nullopt;
    // Only queued, claimed and in-doubt messages can be cancelled. For any other state the current
    // state is returned unchanged, so a caller that gets e.g. Submitting or Sent back knows
    // nothing was cancelled.
    if (*state != OutState::Queued && *state != OutState::Claimed && *state != OutState::InDoubt)
      return state;
    // SetState also clears lease_until. A modem that claimed the message then finds it no longer
    // 'claimed' in BeginSubmitting and does not send it.
    SetState(id, OutState::Cancelled, "", now);
    return OutState::Cancelled;
  });
}

int SqlStore::Sweep(int64_t now) {
  return db_.Transaction([&] { return SweepLocked(now); });
}

// One statement picks and claims: hosts claiming at once pass over the rows
// another one is taking, rather than waiting for it and taking none.
std::vector<OutgoingMessage> SqlStore::ClaimMany(const std::string& modem, int64_t now,
                                                 int64_t leaseMs, int limit) {
  return db_.Transaction([&] {
    // Expired rows and lapsed leases are settled first, so a lapsed claim is back in the queue
    // before this pick and can be taken again.
    SweepLocked(now);
    int64_t room = 0;
    // If not even one part fits the SIM's limits now, nothing is claimed. room receives the parts
    // still allowed in the tightest limited window, or kNoSimLimit when the modem has no limit.
    if (SimFreeAt(modem, 1, now, &room) > now) return std::vector<OutgoingMessage>{};
    const std::vector<std::string> groups = GroupsOf(modem);
    // The parameters are ?1 now, ?2 the modem (ForModem refers to ?2), ?3 the lease end, ?4 the
    // row limit, and ?5 onward the modem's groups as BindGroups binds them.
    Statement u(db_,
                "UPDATE outgoing SET state = 'claimed', claimed_by = ?2, lease_until = ?3, "
                "updated_at = ?1 WHERE id IN (SELECT id FROM outgoing WHERE state = 'queued' "
                "AND next_try <= ?1 AND " +
                    ForModem(groups, 5) + " ORDER BY priority DESC, id LIMIT ?4" + SkipLocked() +
                    ") RETURNING id");
    // Each message has one part at least.
    u.Bind(1, now).Bind(2, modem).Bind(3, now + leaseMs);
    // Each message has at least one part, so no more messages are claimed than the SIM has room
    // for. Example: limit 10 with room 3 claims at most 3. A limit of 0 or less still claims one.
    u.Bind(4, std::min<int64_t>(std::max(limit, 1), room));
    BindGroups(u, groups, 5);
    std::vector<int64_t> ids;
    while (u.Step()) ids.push_back(u.Int(0));
    std::vector<OutgoingMessage> out;
    for (int64_t id : ids) {
      // Every claimed message gets a history entry naming its modem before it is loaded.
      AddHistory(id, "claimed", "by " + modem, now);
      if (auto m = Load(id)) out.push_back(std::move(*m));
    }
    // RETURNING gives the rows in no promised order.
    std::sort(out.begin(), out.end(), [](const OutgoingMessage& a, const OutgoingMessage& b) {
      // Same order as the SQL: higher priority first, then lower id.
      return a.request.priority != b.request.priority ? a.request.priority > b.request.priority
                                                      : a.id < b.id;
    });
    return out;
  });
}

void SqlStore::Unclaim(const std::vector<int64_t>& ids, const std::string& modem,
                       const std::string& why, int64_t now) {
  db_.Transaction([&] {
    for (int64_t id : ids) {
      // The update changes the row only while it is still claimed by this modem. A message that
      // was swept, cancelled or claimed by another host meanwhile is left alone. next_try becomes
      // the smaller of itself and now, so the message is due at once.
      Statement u(db_,
                  "UPDATE outgoing SET next_try = CASE WHEN next_try < ?1 THEN next_try ELSE ?1 "
                  "END WHERE id = ?2 AND state = 'claimed' AND claimed_by = ?3");
      u.Bind(1, now).Bind(2, id).Bind(3, modem).Run();
      // The state changes only when the row did, so a message this modem no longer held gets no
      // false 'queued' history.
      if (u.Changes() > 0) SetState(id, OutState::Queued, why, now);
    }
  });
}

bool SqlStore::BeginSubmitting(int64_t id, const std::string& modem, int concatRef, int partCount,
                               int64_t now, int64_t leaseMs) {
  return db_.Transaction([&] {
    // ForUpdate locks the row on a back end that locks rows, so a concurrent sweep or cancel waits
    // until this transaction ends.
    Statement q(db_,
                "SELECT state, claimed_by, lease_until FROM outgoing WHERE id = ?" + ForUpdate());
    q.Bind(1, id);
    // Cancelled meanwhile, or its lease lapsed and another modem may hold it.
    if (!q.Step() || q.Text(0) != "claimed" || q.Text(1) != modem || q.Int(2) <= now) return false;
    // room stays kNoSimLimit when partCount is 0, because the limit check below is skipped.
    int64_t room = kNoSimLimit;
    if (const int64_t fits = partCount > 0 ? SimFreeAt(modem, partCount, now, &room) : now;
        fits > now) {
      Statement r(db_, "UPDATE outgoing SET next_try = ? WHERE id = ?");
      r.Bind(1, fits).Bind(2, id).Run();
      SetState(id, OutState::Queued,
               "its " + std::to_string(partCount) + (partCount == 1 ? " part" : " parts") +
                   " would take the SIM of " + modem + " over its limit; due again then",
               now);
      return false;
    }
    // Counted only where a limit needs the count: a send on a modem without
    // one costs no more writes.
    if (partCount > 0 && room != kNoSimLimit) {
      const std::string sim = SimOf(modem);
      Statement d(db_, "DELETE FROM sim_sent WHERE sim = ? AND at <= ?");
      d.Bind(1, sim).Bind(2, now - kSimDayMs).Run();
      Statement i(db_, "INSERT INTO sim_sent (sim, at, parts) VALUES (?, ?, ?)");
      i.Bind(1, sim).Bind(2, now).Bind(3, partCount).Run();
    }
    // attempts is counted here, when the message is handed to the modem. Release takes the count
    // back when nothing went out.
    Statement u(db_,
                "UPDATE outgoing SET state = 'submitting', lease_until = ?, concat_ref = ?, "
                "attempts = attempts + 1, updated_at = ? WHERE id = ?");
    u.Bind(1, now + leaseMs).Bind(2, concatRef).Bind(3, now).Bind(4, id).Run();
    // Read before the parts are deleted below, because it reports the earlier attempt's parts.
    const std::string again = PartsGoingAgain(id);
    Statement d(db_, "DELETE FROM outgoing_part WHERE message_id = ?");
    d.Bind(1, id).Run();
    // Each attempt starts with fresh parts numbered 1 to partCount, all pending, on this modem.
    for (int k = 1; k <= partCount; ++k) {
      Statement p(db_,
                  "INSERT INTO outgoing_part (message_id, number, state, modem) "
                  "VALUES (?, ?, 'pending', ?)");
      p.Bind(1, id).Bind(2, k).Bind(3, modem).Run();
    }
    AddHistory(id, "submitting",
               "on " + modem + ", " + std::to_string(partCount) +
                   (partCount == 1 ? " part" : " parts") + again,
               now);
    return true;
  });
}

void SqlStore::RecordPartWritten(int64_t id, int part, int64_t now) {
  db_.Transaction([&] {
    // A sweep that finds the lease lapsed waits for this, or this for it.
    LockMessage(id);
    // A part moves from pending to written only while its message is still submitting. After a
    // sweep put the message in doubt, a late write changes nothing.
    Statement u(db_,
                "UPDATE outgoing_part SET state = 'written', sent_at = ? WHERE message_id = ? "
                "AND number = ? AND state = 'pending' AND EXISTS (SELECT 1 FROM outgoing o "
                "WHERE o.id = message_id AND o.state = 'submitting')");
    u.Bind(1, now).Bind(2, id).Bind(3, part).Run();
  });
}

void SqlStore::RecordSent(int64_t id, const std::string& modem,
                          const std::vector<PartResult>& parts, int64_t now) {
  db_.Transaction([&] {
    std::string refs;
    for (const auto& p : parts)
      refs += (refs.empty() ? "" : ", ") + (p.reference ? std::to_string(*p.reference) : "?");
    const std::string said = (parts.size() == 1 ? "reference " : "references ") + refs;
    // If the message is no longer this modem's send, StillSubmitting has written a late_result
    // entry, and nothing else changes.
    if (!StillSubmitting(id, modem, "sent, " + said, now)) return;
    WriteParts(id, parts, now);
    // The error of an earlier refusal is dropped before the event is built, so the message.sent
    // payload carries a null error.
    ClearError(id);
    SetState(id, OutState::Sent, said, now);
    AddOutgoingEvent("message.sent", id, now);
    // The references just written can now match reports that came before this confirmation.
    MatchWaitingReports(now);
  });
}

void SqlStore::RecordRefused(int64_t id, const std::string& modem,
                             const std::vector<PartResult>& parts, std::optional<int> code,
                             const std::string& meaning, bool final, const RetryPolicy& policy,
                             int64_t now) {
  db_.Transaction([&] {
    // Example: code 500 with meaning "unknown" gives "+CMS ERROR: 500, unknown". Without a code
    // the meaning stands alone, and an empty meaning drops the comma.
    const std::string said =
        (code ? "+CMS ERROR: " + std::to_string(*code) + (meaning.empty() ? "" : ", ") : "") +
        meaning;
    if (!StillSubmitting(id, modem, "refused, " + said, now)) return;
    WriteParts(id, parts, now);
    Statement e(db_, "UPDATE outgoing SET error_code = ?, error_text = ? WHERE id = ?");
    e.Bind(1, code).Bind(2, meaning).Bind(3, id).Run();
    Statement a(db_, "SELECT attempts FROM outgoing WHERE id = ?");
    a.Bind(1, id);
    // Read after BeginSubmitting counted this attempt, so the first refusal reads 1.
    const int attempts = a.Step() ? static_cast<int>(a.Int(0)) : 0;
    // A final refusal, or one that uses up policy.maxAttempts, fails the message. Otherwise it is
    // queued again after a back-off.
    if (final || attempts >= policy.maxAttempts) {
      SetState(id, OutState::Failed, said, now);
      AddOutgoingEvent("message.failed", id, now);
      MatchWaitingReports(now);
      return;
    }
    // The back-off doubles per attempt, and the shift is capped at 20. Example: firstBackOffMs
    // 30000 gives 30 s after the first attempt and 120 s after the third.
    const int64_t backOff = policy.firstBackOffMs << std::min(attempts - 1, 20);
    Statement u(db_, "UPDATE outgoing SET next_try = ? WHERE id = ?");
    u.Bind(1, now + backOff).Bind(2, id).Run();
    // Example detail: "+CMS ERROR: 500; attempt 3 in 120 s".
    SetState(id, OutState::Queued,
             said + "; attempt " + std::to_string(attempts + 1) + " in " +
                 std::to_string(backOff / 1000) + " s",
             now);
    // The message is no longer submitting, so reports that MatchReport held back for it can match
    // now.
    MatchWaitingReports(now);
  });
}

void SqlStore::RecordInDoubt(int64_t id, const std::string& modem,
                             const std::vector<PartResult>& parts, const std::string& why,
                             int64_t now) {
  db_.Transaction([&] {
    // Only the current submitter's result is recorded. The parts are written before the state
    // changes, so the in_doubt event lists them.
    if (!StillSubmitting(id, modem, "in doubt, " + why, now)) return;
    WriteParts(id, parts, now);
    ToInDoubt(id, why, now);
    MatchWaitingReports(now);
  });
}

void SqlStore::Release(int64_t id, const std::string& why, int64_t retryAt, int64_t now) {
  db_.Transaction([&] {
    const auto state = StateOf(id);
    // Only a message still claimed or submitting goes back. A cancelled, swept or finished one
    // keeps its state.
    if (state != OutState::Claimed && state != OutState::Submitting) return;
    // Nothing went out, so it was no attempt: the refusals keep their count.
    Statement u(db_, state == OutState::Submitting
                         ? "UPDATE outgoing SET next_try = ?, attempts = attempts - 1 WHERE id = ?"
                         : "UPDATE outgoing SET next_try = ? WHERE id = ?");
    // retryAt becomes next_try, so the message is not claimed again before then.
    u.Bind(1, retryAt).Bind(2, id).Run();
    SetState(id, OutState::Queued, why, now);
    // The message is no longer submitting, so reports waiting on it can be matched.
    MatchWaitingReports(now);
  });
}

std::optional<int> SqlStore::LastConcatRef(const std::string& modem) {
  return db_.Transaction([&]() -> std::optional<int> {
    // The newest 'submitting' history entry whose message is now claimed by this modem and has a
    // concat_ref. Returns nullopt when there is none.
    Statement q(db_,
                "SELECT o.concat_ref FROM history h JOIN outgoing o ON o.id = h.message_id "
                "WHERE h.state = 'submitting' AND o.claimed_by = ? "
                "AND o.concat_ref IS NOT NULL ORDER BY h.id DESC LIMIT 1");
    q.Bind(1, modem);
    if (!q.Step()) return std::nullopt;
    return static_cast<int>(q.Int(0));
  });
}

std::optional<int64_t> SqlStore::NextDue(const std::string& modem, int64_t now) {
  return db_.Transaction([&]() -> std::optional<int64_t> {
    const std::vector<std::string> groups = GroupsOf(modem);
    // ForModem refers to ?2 for the modem and ?3 onward for the groups. The aggregate always
    // yields one row, and OptInt gives nullopt when no queued message is for this modem.
    Statement mine(db_, "SELECT MIN(next_try) FROM outgoing WHERE state = 'queued' AND " +
                            ForModem(groups, 3));
    mine.Bind(2, modem);
    BindGroups(mine, groups, 3);
    std::optional<int64_t> due = mine.Step() ? mine.OptInt(0) : std::nullopt;
    // A SIM at its limit sends nothing before its window lets it.
    if (due) due = std::max(*due, SimFreeAt(modem, 1, now));
    // Expiries and lease ends count for every modem, not just this one: the sweep this modem's
    // next claim runs acts on all of them.
    Statement q(db_,
                "SELECT MIN(t) FROM ("
                " SELECT expires_at AS t FROM outgoing"
                "  WHERE state = 'queued' AND expires_at IS NOT NULL"
                " UNION ALL SELECT lease_until FROM outgoing"
                "  WHERE state IN ('claimed', 'submitting')) AS due");
    // With no queued message of its own, the earliest sweep time alone is the answer.
    if (q.Step() && !q.IsNull(0)) due = std::min(due.value_or(q.Int(0)), q.Int(0));
    if (!due) return std::nullopt;
    // Never earlier than now. Example: an overdue next_try of 100 with now 500 gives 500.
    return std::max(*due, now);
  });
}

IncomingResult SqlStore::AddIncoming(const IncomingPart& part, int64_t now) {
  return db_.Transaction(Lock::Store, [&] {
    IncomingResult result;
    // A part counts as a whole message when it claims one part or carries no concatenation
    // reference.
    const bool single = part.partCount <= 1 || part.concatRef < 0;
    // The key holds every field, the PDU included, so only an exact repeat of a part is ignored by
    // ON CONFLICT. A copy with different bytes is stored as another row.
    const std::string key = part.modem + '\n' + part.sender + '\n' + part.scTime + '\n' +
                            std::to_string(part.concatRef) + '\n' +
                            std::to_string(part.partNumber) + '/' + std::to_string(part.partCount) +
                            '\n' + part.pdu;
    Statement ins(db_,
                  "INSERT INTO incoming_part (content_key, modem, sender, sc_time, "
                  "concat_ref, part_number, part_count, pdu, text, received_at) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT (content_key) DO NOTHING",
                  kReturnsId);
    ins.Bind(1, key).Bind(2, part.modem).Bind(3, part.sender).Bind(4, part.scTime);
    // A single part is stored as part 1 of 1 with reference -1, whatever the PDU claimed.
    ins.Bind(5, single ? -1 : part.concatRef).Bind(6, single ? 1 : part.partNumber);
    ins.Bind(7, single ? 1 : part.partCount).Bind(8, part.pdu).Bind(9, part.text).Bind(10, now);
    const std::optional<int64_t> partId = ins.RunReturning();
    result.stored = partId.has_value();
    // On a conflict RunReturning gives no id, and a repeated part changes nothing.
    if (!result.stored) return result;
    if (single) {
      const int64_t id = InsertInbox(part.modem, part.sender, part.scTime, part.text, 1, true, now);
      Statement u(db_, "UPDATE incoming_part SET message_id = ? WHERE id = ?");
      u.Bind(1, id).Bind(2, *partId).Run();
      result.completed = id;
      AddReceivedEvent(id, now);
      return result;
    }
    // Distinct part numbers, so a part that came twice with different bytes counts once. sc_time
    // is not compared. Example: parts 1, 2, 2 and 3 of 3 count 3, and the message is joined.
    Statement c(db_,
                "SELECT COUNT(DISTINCT part_number) FROM incoming_part WHERE message_id IS NULL "
                "AND modem = ? AND sender = ? AND concat_ref = ? AND part_count = ?");
    c.Bind(1, part.modem).Bind(2, part.sender).Bind(3, part.concatRef).Bind(4, part.partCount);
    if (c.Step() && c.Int(0) >= part.partCount) {
      result.completed = Join(part.modem, part.sender, part.concatRef, part.partCount, true, now);
      AddReceivedEvent(*result.completed, now);
    }
    return result;
  });
}

std::vector<int64_t> SqlStore::ReleaseIncomplete(int64_t olderThan, int64_t now) {
  return db_.Transaction(Lock::Store, [&] {
    // Groups are picked by their oldest part: one part older than olderThan releases the whole
    // group, however recent the others are.
    Statement q(db_,
                "SELECT modem, sender, concat_ref, part_count FROM incoming_part "
                "WHERE message_id IS NULL GROUP BY modem, sender, concat_ref, part_count "
                "HAVING MIN(received_at) < ?");
    q.Bind(1, olderThan);
    struct Group {
      std::string modem, sender;
      int ref, count;
    };
    std::vector<Group> groups;
    // All groups are read before Join runs its own statements.
    while (q.Step())
      groups.push_back(
          {q.Text(0), q.Text(1), static_cast<int>(q.Int(2)), static_cast<int>(q.Int(3))});
    std::vector<int64_t> ids;
    ids.reserve(groups.size());
    for (const Group& g : groups) {
      // Joined with complete false and part_count set to the count the parts claimed, even if
      // parts are missing.
      ids.push_back(Join(g.modem, g.sender, g.ref, g.count, false, now));
      AddReceivedEvent(ids.back(), now);
    }
    return ids;
  });
}

std::vector<IncomingMessage> SqlStore::Inbox(int64_t sinceId) {
  return db_.Transaction([&] {
    Statement q(db_, std::string(kInboxSelect) + "WHERE id > ? ORDER BY id");
    q.Bind(1, sinceId);
    return InboxRows(q);
  });
}

std::vector<IncomingMessage> SqlStore::InboxPage(int64_t sinceId, int limit) {
  return db_.Transaction([&] {
    Statement q(db_, std::string(kInboxSelect) + "WHERE id > ? ORDER BY id LIMIT ?");
    q.Bind(1, sinceId).Bind(2, limit);
    return InboxRows(q);
  });
}

std::vector<IncomingMessage> SqlStore::HookPending(const std::string& modem) {
  return db_.Transaction([&] {
    // Rows are listed until HookDone sets hook_done, so an entry is offered again after a restart
    // until it is marked.
    Statement q(db_, std::string(kInboxSelect) + "WHERE hook_done = 0 AND modem = ? ORDER BY id");
    q.Bind(1, modem);
    return InboxRows(q);
  });
}

void SqlStore::HookDone(int64_t id) {
  db_.Transaction([&] {
    Statement u(db_, "UPDATE inbox SET hook_done = 1 WHERE id = ?");
    u.Bind(1, id).Run();
  });
}

bool SqlStore::AddStatusReport(const StatusReport& r, int64_t windowMs, int64_t now) {
  // Stored before the transaction. MatchReport reads it here, and so does every later
  // MatchWaitingReports call made by other methods, which use the window last given.
  reportWindowMs_ = windowMs;
  return db_.Transaction([&] {
    Statement ins(db_,
                  "INSERT INTO status_report (modem, reference, recipient, status, received_at) "
                  "VALUES (?,?,?,?,?)",
                  kReturnsId);
    ins.Bind(1, r.modem).Bind(2, r.reference).Bind(3, r.recipient).Bind(4, r.status);
    // The report is kept even when it matches nothing, so MatchWaitingReports can try it again.
    // The result says whether it matched now.
    return MatchReport(ins.Bind(5, now).RunReturning().value_or(0), r, now, now);
  });
}

std::string SqlStore::DeliveryState(int64_t id) {
  return db_.Transaction([&] { return CombinedDelivery(id); });
}

void SqlStore::UpdateModem(const ModemHealth& h) {
  db_.Transaction([&] {
    // A modem without a row counts as offline, so its first report of being online gives modem.up.
    Statement was(db_, "SELECT online FROM modem WHERE name = ?");
    was.Bind(1, h.name);
    const bool wasOnline = was.Step() && was.Int(0) != 0;
    // On conflict imei and imsi are not updated. SetModemIdentity writes those.
    Statement u(db_,
                "INSERT INTO modem (name, port, imei, imsi, operator, signal, registered, "
                "online, last_error, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?) "
                "ON CONFLICT (name) DO UPDATE SET port = excluded.port, "
                "operator = excluded.operator, signal = excluded.signal, "
                "registered = excluded.registered, online = excluded.online, "
                "last_error = excluded.last_error, updated_at = excluded.updated_at");
    u.Bind(1, h.name).Bind(2, h.port).Bind(3, h.imei).Bind(4, h.imsi).Bind(5, h.operatorName);
    // The column takes no NULL: -1 stands for not known.
    u.Bind(6, h.signal)
        .Bind(7, h.registered ? int{*h.registered} : -1)
        .Bind(8, h.online)
        .Bind(9, h.lastError);
    u.Bind(10, h.updatedAt).Run();
    // An event only on a change of online. Its time falls back to the clock when the health has no
    // updatedAt.
    if (wasOnline != h.online)
      AddModemEvent(h.online ? "modem.up" : "modem.down", h.name,
                    h.updatedAt ? h.updatedAt : NowMs());
  });
}

void SqlStore::SetModemIdentity(const std::string& name, const std::string& imei,
                                const std::string& imsi) {
  db_.Transaction([&] {
    // Creates an offline placeholder row when the modem is unknown, and otherwise touches only the
    // identity.
    Statement u(db_,
                "INSERT INTO modem (name, port, imei, imsi, operator, registered, online, "
                "last_error, updated_at) VALUES (?1, '', ?2, ?3, '', 0, 0, '', 0) "
                "ON CONFLICT (name) DO UPDATE SET imei = ?2, imsi = ?3");
    u.Bind(1, name).Bind(2, imei).Bind(3, imsi).Run();
  });
}

void SqlStore::SetModemRoute(const std::string& name, const ModemRoute& route) {
  // Groups are stored joined by single spaces, and GroupsOf splits them the same way.
  std::string groups;
  for (const std::string& g : route.groups) groups += (groups.empty() ? "" : " ") + g;
  db_.Transaction([&] {
    Statement u(db_,
                "INSERT INTO modem (name, port, imei, imsi, operator, registered, online, "
                "last_error, updated_at, groups, max_per_minute, max_per_day) "
                "VALUES (?1, '', '', '', '', -1, 0, '', 0, ?2, ?3, ?4) "
                "ON CONFLICT (name) DO UPDATE SET groups = ?2, max_per_minute = ?3, "
                "max_per_day = ?4");
    // A negative limit is stored as 0, which SimFreeAt treats as no limit. A new row gets
    // registered -1, meaning not known.
    u.Bind(1, name).Bind(2, groups).Bind(3, std::max(route.maxPerMinute, 0));
    u.Bind(4, std::max(route.maxPerDay, 0)).Run();
  });
}

std::vector<ModemHealth> SqlStore::Modems() {
  return db_.Transaction([&] {
    // Counts follow claimed_by, so a message counts for the modem that last claimed it.
    Statement q(db_,
                "SELECT name, port, imei, imsi, operator, signal, registered, online, "
                "last_error, updated_at, "
                "(SELECT COUNT(*) FROM outgoing o WHERE o.claimed_by = m.name "
                " AND o.state = 'sent'), "
                "(SELECT COUNT(*) FROM inbox i WHERE i.modem = m.name), "
                "(SELECT COUNT(*) FROM outgoing o WHERE o.claimed_by = m.name "
                " AND o.state = 'failed'), "
                "(SELECT COUNT(*) FROM outgoing o WHERE o.claimed_by = m.name "
                " AND o.state = 'in_doubt') FROM modem m ORDER BY name");
    std::vector<ModemHealth> out;
    while (q.Step()) {
      ModemHealth h;
      h.name = q.Text(0);
      h.port = q.Text(1);
      h.imei = q.Text(2);
      h.imsi = q.Text(3);
      h.operatorName = q.Text(4);
      h.signal = OptInt32(q.OptInt(5));
      // -1 as written by UpdateModem and SetModemRoute leaves registered unset.
      if (q.Int(6) >= 0) h.registered = q.Int(6) != 0;
      h.online = q.Int(7) != 0;
      h.lastError = q.Text(8);
      h.updatedAt = q.Int(9);
      h.sent = q.Int(10);
      h.received = q.Int(11);
      h.failed = q.Int(12);
      h.inDoubt = q.Int(13);
      out.push_back(std::move(h));
    }
    return out;
  });
}

int64_t SqlStore::QueueDepth(const std::string& modem) {
  return db_.Transaction([&] {
    // With a modem name, counts the active messages naming it. With an empty name, counts those
    // naming neither a modem nor a group. Example: 'm1' matches modem = 'm1', and '' matches modem
    // = '' AND modem_group = ''.
    Statement q(db_,
                "SELECT COUNT(*) FROM outgoing WHERE state IN ('queued', 'claimed', "
                "'submitting') AND modem = ?1 AND (?1 <> '' OR modem_group = '')");
    q.Bind(1, modem);
    return q.Step() ? q.Int(0) : 0;
  });
}

QueueSummary SqlStore::Queue() {
  return db_.Transaction([&] {
    // oldestDueAt is the earliest of each queued message's later of created_at and not_before, so
    // it is the due time, not the creation time. It is null when nothing is queued.
    Statement q(db_,
                "SELECT COUNT(*), (SELECT MIN(CASE WHEN created_at > not_before THEN created_at "
                "ELSE not_before END) FROM outgoing "
                "WHERE state = 'queued'), "
                "(SELECT COUNT(*) FROM event_delivery WHERE state = 'pending'), "
                "(SELECT COUNT(*) FROM event_delivery WHERE state = 'failed') FROM outgoing "
                "WHERE state IN ('queued', 'claimed', 'submitting')");
    QueueSummary summary;
    if (q.Step()) {
      summary.waiting = q.Int(0);
      summary.oldestDueAt = q.OptInt(1);
      summary.webhooksPending = q.Int(2);
      summary.webhooksFailed = q.Int(3);
    }
    return summary;
  });
}

void SqlStore::Heartbeat(const HostBeat& beat, const std::vector<std::string>& modems,
                         int64_t since, int64_t leaseMs) {
  db_.Transaction([&] {
    // The host row is upserted, so each host keeps one row with its latest beat.
    Statement h(db_,
                "INSERT INTO host (name, heartbeat, modems) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (name) DO UPDATE SET heartbeat = ?2, modems = ?3");
    h.Bind(1, beat.name).Bind(2, beat.heartbeat).Bind(3, beat.modems).Run();
    // The rows in the order of their ids: two heartbeats over the same rows
    // never wait for each other the wrong way round.
    for (const std::string& modem : modems) {
      // Extends only leases still running at this beat and rows updated since `since`. A lapsed
      // lease is left for the sweep. The CASE only ever raises lease_until. Example: heartbeat
      // 1000 and lease 30000 make it at least 31000.
      Statement u(db_,
                  "UPDATE outgoing SET lease_until = CASE WHEN lease_until > ?1 THEN lease_until "
                  "ELSE ?1 END WHERE id IN (SELECT id FROM outgoing WHERE claimed_by = ?2 AND "
                  "state IN ('claimed', 'submitting') AND lease_until > ?3 AND updated_at >= ?4 "
                  "ORDER BY id" +
                      ForUpdate() + ")");
      u.Bind(1, beat.heartbeat + leaseMs).Bind(2, modem).Bind(3, beat.heartbeat);
      u.Bind(4, since).Run();
    }
  });
}

std::vector<HostBeat> SqlStore::Hosts() {
  return db_.Transaction([&] {
    Statement q(db_, "SELECT name, heartbeat, modems FROM host ORDER BY name");
    std::vector<HostBeat> out;
    while (q.Step()) out.push_back({q.Text(0), q.Int(1), q.Text(2)});
    return out;
  });
}

void SqlStore::SetWebhooks(const std::vector<WebhookTarget>& targets) {
  db_.Transaction(Lock::Store, [&] {
    // The configured list replaces the table whole.
    db_.Exec("DELETE FROM webhook");
    for (const WebhookTarget& t : targets) {
      std::string events;
      for (const std::string& e : t.events) events += (events.empty() ? "" : " ") + e;
      // A URL listed twice keeps the last entry's events.
      Statement i(db_,
                  "INSERT INTO webhook (url, events) VALUES (?, ?) "
                  "ON CONFLICT (url) DO UPDATE SET events = excluded.events");
      i.Bind(1, t.url).Bind(2, events).Run();
    }
    // Nobody would ever send what waits for a URL no longer configured.
    Statement f(db_,
                "UPDATE event_delivery SET state = 'failed', ended_at = ?, "
                "last_error = 'the webhook is no longer configured' WHERE state = 'pending' "
                "AND url NOT IN (SELECT url FROM webhook)");
    f.Bind(1, NowMs()).Run();
  });
}

// A delivery due is claimed by moving its next try on by the lease: hosts
// asking at once pass over the rows another one is claiming, and find them
// not due once it committed. The claimed one stays pending, so its subject's
// next event waits for it as before.
std::vector<WebhookDelivery> SqlStore::NextDeliveries(const std::string& url, int64_t now,
                                                      int64_t leaseMs, int limit) {
  return db_.Transaction([&] {
    // A delivery is offered only when no older event of the same subject is still pending for this
    // URL. Events of one subject therefore reach a URL in order.
    Statement q(db_,
                "SELECT d.event_id, e.type, e.created_at, e.subject, e.payload, d.attempts, "
                "d.next_try FROM event_delivery d JOIN event e ON e.id = d.event_id "
                "WHERE d.url = ?1 AND d.state = 'pending' AND NOT EXISTS ("
                " SELECT 1 FROM event e2 JOIN event_delivery d2 ON d2.event_id = e2.id"
                " WHERE e2.subject = e.subject AND e2.id < e.id AND d2.url = ?1"
                " AND d2.state = 'pending') "
                "ORDER BY d.next_try, d.event_id LIMIT ?2" +
                    SkipLocked(" OF d"));
    q.Bind(1, url).Bind(2, limit);
    std::vector<WebhookDelivery> found;
    while (q.Step())
      found.push_back({q.Int(0), url, q.Text(1), q.Int(2), q.Text(3), q.Text(4),
                       static_cast<int>(q.Int(5)), q.Int(6)});
    std::vector<WebhookDelivery> out;
    for (WebhookDelivery& d : found) {
      // A row not yet due is returned without a claim, so the caller learns when to ask again.
      if (d.nextTry <= now) {
        Statement c(db_,
                    "UPDATE event_delivery SET next_try = ?1 WHERE event_id = ?2 AND url = ?3 "
                    "AND state = 'pending' AND next_try <= ?4");
        c.Bind(1, now + leaseMs).Bind(2, d.eventId).Bind(3, url).Bind(4, now).Run();
        // Another host claimed it meanwhile, so it is left out.
        if (c.Changes() == 0) continue;
      }
      out.push_back(std::move(d));
    }
    return out;
  });
}

void SqlStore::DeliveryDone(int64_t eventId, const std::string& url, int64_t now) {
  db_.Transaction([&] {
    Statement u(db_,
                "UPDATE event_delivery SET state = 'delivered', attempts = attempts + 1, "
                "ended_at = ?, last_error = '' WHERE event_id = ? AND url = ?");
    u.Bind(1, now).Bind(2, eventId).Bind(3, url).Run();
  });
}

void SqlStore::DeliveryFailed(int64_t eventId, const std::string& url,
                              std::optional<int64_t> nextTry, const std::string& why, int64_t now) {
  db_.Transaction([&] {
    Statement u(db_, nextTry
                         ? "UPDATE event_delivery SET attempts = attempts + 1, next_try = ?1, "
                           "last_error = ?2 WHERE event_id = ?3 AND url = ?4"
                         : "UPDATE event_delivery SET attempts = attempts + 1, state = 'failed', "
                           "ended_at = ?1, last_error = ?2 WHERE event_id = ?3 AND url = ?4");
    // With a next try the delivery stays pending. Without one it fails, and ended_at gets now
    // through the same first parameter.
    u.Bind(1, nextTry.value_or(now)).Bind(2, why).Bind(3, eventId).Bind(4, url).Run();
  });
}

int SqlStore::PruneEvents(int64_t before) {
  return db_.Transaction([&] {
    // Deletes the deliveries of events that have none pending and whose latest end is before
    // `before`. The events are then deleted once they have no deliveries left.
    Statement d(
        db_,
        "DELETE FROM event_delivery WHERE event_id IN (SELECT event_id FROM "
        "event_delivery GROUP BY event_id HAVING COUNT(*) FILTER (WHERE state = 'pending') = 0 "
        "AND MAX(ended_at) < ?)");
    d.Bind(1, before).Run();
    Statement e(db_, "DELETE FROM event WHERE id NOT IN (SELECT event_id FROM event_delivery)");
    e.Run();
    // The count is of events deleted, not of deliveries.
    return e.Changes();
  });
}

void SqlStore::WithTables(const std::function<void(StoreTables&)>& fn) {
  db_.Transaction([&] {
    SqlTables tables(db_);
    // Flush runs inside the same transaction, after fn.
    fn(tables);
    tables.Flush();
  });
}

// The messages whose ids the query gives, in its order.
std::vector<OutgoingMessage> SqlStore::LoadEach(Statement& q) {
  // All ids are read before Load runs its own statements.
  std::vector<int64_t> ids;
  while (q.Step()) ids.push_back(q.Int(0));
  std::vector<OutgoingMessage> out;
  for (int64_t id : ids)
    if (auto m = Load(id)) out.push_back(std::move(*m));
  return out;
}

Submitted SqlStore::Insert(const OutgoingRequest& r, int64_t now) {
  // An empty key is never looked up, so a request without a key always inserts.
  if (!r.idempotencyKey.empty()) {
    Statement known(db_, "SELECT id, fingerprint FROM outgoing WHERE idempotency_key = ?");
    known.Bind(1, r.idempotencyKey);
    if (known.Step()) {
      const std::string before = known.Text(1);
      // A conflict needs both fingerprints present and different. A missing fingerprint on either
      // side accepts the repeat as the same request.
      const bool conflict = !before.empty() && !r.fingerprint.empty() && before != r.fingerprint;
      return Submitted{known.Int(0), false, conflict};
    }
  }
  Statement insert(db_,
                   "INSERT INTO outgoing (number, text, report, flash, priority, not_before, "
                   "expires_at, modem, idempotency_key, on_doubt, state, created_at, "
                   "updated_at, next_try, fingerprint, modem_group) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,'queued',?,?,?,?,?)",
                   kReturnsId);
  insert.Bind(1, r.number).Bind(2, r.text).Bind(3, r.report).Bind(4, r.flash);
  insert.Bind(5, r.priority).Bind(6, r.notBefore).Bind(7, r.expiresAt).Bind(8, r.modem);
  // An empty key is stored as NULL rather than as an empty string.
  insert.Bind(
      9, r.idempotencyKey.empty() ? std::nullopt : std::optional<std::string>(r.idempotencyKey));
  insert.Bind(10, r.onDoubt == OnDoubt::Resend ? "resend" : "hold");
  // next_try starts at the later of now and notBefore, so a message is never claimed before
  // notBefore.
  insert.Bind(11, now).Bind(12, now).Bind(13, std::max(now, r.notBefore));
  insert.Bind(14, r.fingerprint).Bind(15, r.group);
  const int64_t id = insert.RunReturning().value_or(0);
  AddHistory(id, "queued", "", now);
  db_.Changed();
  return Submitted{id, true};
}

// Locked until the transaction ends: what is decided on it stays true.
std::optional<OutState> SqlStore::StateOf(int64_t id) {
  Statement q(db_, "SELECT state FROM outgoing WHERE id = ?" + ForUpdate());
  q.Bind(1, id);
  if (!q.Step()) return std::nullopt;
  // A state name outside kOutStateNames gives nullopt.
  return OutStateByName(q.Text(0));
}

void SqlStore::LockMessage(int64_t id) {
  Statement q(db_, "SELECT 1 FROM outgoing WHERE id = ?" + ForUpdate());
  q.Bind(1, id).Run();
}

// Locks the message. A send's result that comes after its lease lapsed (the
// sweep put it in doubt, it may be queued again or another modem's send by
// now) would overwrite what is true of it since: it is only written in the
// history, for a person to read.
bool SqlStore::StillSubmitting(int64_t id, const std::string& modem, const std::string& result,
                               int64_t now) {
  // The row stays locked for the rest of the transaction, so the caller's writes follow the state
  // checked here.
  Statement q(db_, "SELECT state, claimed_by FROM outgoing WHERE id = ?" + ForUpdate());
  q.Bind(1, id);
  if (!q.Step()) return false;
  if (q.Text(0) == "submitting" && q.Text(1) == modem) return true;
  // Example entry: "sent, reference 5, on m1 after the message was no longer its to send (queued
  // by m2); nothing changed". The "by" part appears only when another modem holds it.
  AddHistory(id, "late_result",
             result + ", on " + modem + " after the message was no longer its to send (" +
                 q.Text(0) + (q.Text(1).empty() || q.Text(1) == modem ? "" : " by " + q.Text(1)) +
                 "); nothing changed",
             now);
  return false;
}

std::string SqlStore::ForUpdate() const {
  // Empty on a back end without row locks, where the query only reads.
  return db_.LocksRows() ? " FOR UPDATE" : "";
}

std::string SqlStore::SkipLocked(const char* of) const {
  // Example: with of " OF d" this gives " FOR UPDATE OF d SKIP LOCKED".
  return db_.LocksRows() ? std::string(" FOR UPDATE") + of + " SKIP LOCKED" : "";
}

void SqlStore::AddHistory(int64_t id, const std::string& state, const std::string& detail,
                          int64_t now) {
  Statement h(db_, "INSERT INTO history (message_id, at, state, detail) VALUES (?,?,?,?)");
  h.Bind(1, id).Bind(2, now).Bind(3, state).Bind(4, detail).Run();
}

void SqlStore::SetState(int64_t id, OutState state, const std::string& detail, int64_t now) {
  // The lease is kept only for claimed and submitting, and cleared for every other state. NextDue
  // and Heartbeat therefore see leases only on leased rows.
  const bool leased = state == OutState::Claimed || state == OutState::Submitting;
  Statement u(db_, leased ? "UPDATE outgoing SET state = ?, updated_at = ? WHERE id = ?"
                          : "UPDATE outgoing SET state = ?, updated_at = ?, lease_until = NULL "
                            "WHERE id = ?");
  u.Bind(1, OutStateName(state)).Bind(2, now).Bind(3, id).Run();
  // Every state change leaves a history entry with the same name as the state.
  AddHistory(id, OutStateName(state), detail, now);
  db_.Changed();
}

void SqlStore::ApplyReport(int64_t message, int part, int status, int64_t now) {
  // TP-Status: below 32 the message is delivered (or replaced), 32 to 63 the
  // centre still tries, from 64 on it gave up.
  const char* delivery = status < 32 ? "delivered" : status < 64 ? "pending" : "failed";
  // The event is sent only when the combined delivery changes to delivered or failed. Example:
  // with two parts, the first delivered report leaves it pending with no event, and the second
  // makes it delivered and sends message.delivered.
  const std::string before = CombinedDelivery(message);
  Statement u(db_, "UPDATE outgoing_part SET delivery = ? WHERE message_id = ? AND number = ?");
  u.Bind(1, delivery).Bind(2, message).Bind(3, part).Run();
  AddHistory(message, std::string("report_") + delivery,
             "part " + std::to_string(part) + ", status " + std::to_string(status), now);
  const std::string after = CombinedDelivery(message);
  if (after != before && (after == "delivered" || after == "failed"))
    AddOutgoingEvent("message." + after, message, now);
}

// The delivery of the whole message: failed once a part failed, delivered
// once all were; empty when no report was asked for or it was not sent.
std::string SqlStore::CombinedDelivery(int64_t id) {
  Statement o(db_, "SELECT report, state FROM outgoing WHERE id = ?");
  o.Bind(1, id);
  // Only a sent message that asked for a report has a delivery.
  if (!o.Step() || o.Int(0) == 0 || o.Text(1) != "sent") return {};
  Statement q(db_, "SELECT delivery FROM outgoing_part WHERE message_id = ?");
  q.Bind(1, id);
  bool all = true, failed = false;
  while (q.Step()) {
    const std::string d = q.Text(0);
    failed = failed || d == "failed";
    all = all && d == "delivered";
  }
  // One failed part outweighs the rest, and a single part still pending keeps the whole pending.
  return failed ? "failed" : all ? "delivered" : "pending";
}

// The webhooks that take an event of this type: those that named it, and
// those that named none.
static const char* const kTaking =
    "FROM webhook WHERE events = '' OR "
    "replace(' ' || events || ' ', ' ' || ?1 || ' ', '') <> ' ' || events || ' '";

// An event is only made, payload and all, when a webhook will take it.
bool SqlStore::AnyTaking(const std::string& type) {
  // ?1 in kTaking is the event type.
  Statement any(db_, (std::string("SELECT 1 ") + kTaking + " LIMIT 1").c_str());
  any.Bind(1, type);
  return any.Step();
}

// Records the event with a delivery for each webhook that takes its type;
// `payload` is its JSON object.
void SqlStore::AddEvent(const std::string& type, const std::string& subject,
                        const std::string& payload, int64_t now) {
  // subject groups events for NextDeliveries, which keeps each subject's deliveries in order.
  Statement e(db_, "INSERT INTO event (type, created_at, subject, payload) VALUES (?,?,?,?)",
              kReturnsId);
  const int64_t id =
      e.Bind(1, type).Bind(2, now).Bind(3, subject).Bind(4, payload).RunReturning().value_or(0);
  // One pending delivery per webhook that takes the type, each due at once. ?1 belongs to kTaking,
  // ?2 is the event id and ?3 is now.
  Statement d(db_, (std::string("INSERT INTO event_delivery (event_id, url, state, next_try) "
                                "SELECT ?2, url, 'pending', ?3 ") +
                    kTaking)
                       .c_str());
  d.Bind(1, type).Bind(2, id).Bind(3, now).Run();
  db_.Changed();
}

// The payloads are built here, not by the database, key by key as SQLite's
// json_object wrote them before: a receiver gets the bytes it always got,
// whichever database the gateway keeps.
void SqlStore::AddOutgoingEvent(const std::string& type, int64_t id, int64_t now) {
  if (!AnyTaking(type)) return;
  // nullif turns empty text into NULL, which JsonColumn writes as null.
  Statement o(db_,
              "SELECT id, state, number, nullif(claimed_by, ''), error_code, "
              "nullif(error_text, '') FROM outgoing WHERE id = ?");
  o.Bind(1, id);
  if (!o.Step()) return;
  const std::string delivery = CombinedDelivery(id);
  // Example shape:
  // {"id":7,"state":"sent","number":"...","modem":"m1","delivery":null,"error_code":null,"error":null,"parts":[...]}.
  // The keys are written in a fixed order.
  std::string json = "{\"id\":" + JsonColumn(o, 0, true) + ",\"state\":" + JsonColumn(o, 1, false) +
                     ",\"number\":" + JsonColumn(o, 2, false) +
                     ",\"modem\":" + JsonColumn(o, 3, false) +
                     ",\"delivery\":" + (delivery.empty() ? "null" : JsonText(delivery)) +
                     ",\"error_code\":" + JsonColumn(o, 4, true) +
                     ",\"error\":" + JsonColumn(o, 5, false) + ",\"parts\":[";
  Statement p(db_,
              "SELECT number, state, reference, delivery FROM outgoing_part "
              "WHERE message_id = ? ORDER BY number");
  p.Bind(1, id);
  // With no parts this gives "parts":[].
  for (bool first = true; p.Step(); first = false)
    json += std::string(first ? "" : ",") + "{\"number\":" + JsonColumn(p, 0, true) +
            ",\"state\":" + JsonColumn(p, 1, false) + ",\"reference\":" + JsonColumn(p, 2, true) +
            ",\"delivery\":" + JsonColumn(p, 3, false) + "}";
  AddEvent(type, "out:" + std::to_string(id), json + "]}", now);
}

void SqlStore::AddReceivedEvent(int64_t id, int64_t now) {
  if (!AnyTaking("message.received")) return;
  // Only the first row with the id is read, and complete is written as a JSON boolean.
  Statement q(db_,
              "SELECT id, modem, sender, nullif(sc_time, ''), text, part_count, complete "
              "FROM inbox WHERE id = ?");
  q.Bind(1, id);
  if (!q.Step()) return;
  AddEvent("message.received", "in:" + std::to_string(id),
           "{\"id\":" + JsonColumn(q, 0, true) + ",\"modem\":" + JsonColumn(q, 1, false) +
               ",\"sender\":" + JsonColumn(q, 2, false) +
               ",\"sc_time\":" + JsonColumn(q, 3, false) + ",\"text\":" + JsonColumn(q, 4, false) +
               ",\"parts\":" + JsonColumn(q, 5, true) +
               ",\"complete\":" + (q.Int(6) != 0 ? "true" : "false") + "}",
           now);
}

void SqlStore::AddModemEvent(const std::string& type, const std::string& name, int64_t now) {
  if (!AnyTaking(type)) return;
  // online is written as a JSON boolean, and an empty imei or last_error as null.
  Statement q(db_,
              "SELECT name, port, nullif(imei, ''), online, nullif(last_error, '') "
              "FROM modem WHERE name = ?");
  q.Bind(1, name);
  if (!q.Step()) return;
  AddEvent(type, "modem:" + name,
           "{\"name\":" + JsonColumn(q, 0, false) + ",\"port\":" + JsonColumn(q, 1, false) +
               ",\"imei\":" + JsonColumn(q, 2, false) + ",\"online\":" +
               (q.Int(3) != 0 ? "true" : "false") + ",\"error\":" + JsonColumn(q, 4, false) + "}",
           now);
}

// The report belongs to the newest part its modem sent to its recipient
// with its reference, within the window before it came. A report can
// overtake the confirmation of its part, so while a part to that recipient
// is on its way without its reference, the report waits: a part sent long
// ago may have had the same reference (a phone numbers from 0 again, or
// after 255), and the report is more likely the new one's.
bool SqlStore::MatchReport(int64_t reportId, const StatusReport& r, int64_t receivedAt,
                           int64_t now) {
  // A part on this modem still without a reference, of a message still submitting to the same
  // recipient, holds the report back.
  Statement w(db_,
              "SELECT o.number FROM outgoing_part p JOIN outgoing o ON o.id = p.message_id "
              "WHERE p.modem = ? AND o.state = 'submitting' AND p.reference IS NULL");
  w.Bind(1, r.modem);
  while (w.Step())
    if (SameNumber(w.Text(0), r.recipient)) return false;
  // Newest part first. The first one sent to the same recipient wins.
  Statement q(db_,
              "SELECT p.message_id, p.number, o.number FROM outgoing_part p "
              "JOIN outgoing o ON o.id = p.message_id WHERE p.modem = ? AND p.reference = ? "
              "AND p.sent_at >= ? ORDER BY p.sent_at DESC, p.message_id DESC");
  // The window is measured back from when the report came, so a report matched again later uses
  // the same span.
  q.Bind(1, r.modem).Bind(2, r.reference).Bind(3, receivedAt - reportWindowMs_);
  while (q.Step()) {
    if (!SameNumber(q.Text(2), r.recipient)) continue;
    const int64_t message = q.Int(0);
    const int part = static_cast<int>(q.Int(1));
    Statement u(db_, "UPDATE status_report SET message_id = ?, part_number = ? WHERE id = ?");
    // The report is linked to its part, which takes it out of MatchWaitingReports' query.
    u.Bind(1, message).Bind(2, part).Bind(3, reportId).Run();
    ApplyReport(message, part, r.status, now);
    return true;
  }
  return false;
}

// Reports that matched nothing when they came, shortly before, are matched
// again once a send is recorded: the references it gave are known now, and
// a report that waited for it may belong to an older part after all.
void SqlStore::MatchWaitingReports(int64_t now) {
  struct Waiting {
    int64_t id;
    StatusReport report;
    int64_t receivedAt;
  };
  std::vector<Waiting> waiting;
  {
    // Newest first, read only as far back as a report may wait. One that
    // another host is matching is its to match.
    Statement q(db_,
                "SELECT id, modem, reference, recipient, status, received_at FROM status_report "
                "WHERE message_id IS NULL AND received_at >= ? ORDER BY id DESC" +
                    SkipLocked());
    // Only reports from the last kEarlyReportMs are read, and all of them are read before
    // MatchReport runs its own statements.
    q.Bind(1, now - kEarlyReportMs);
    while (q.Step())
      waiting.push_back(
          {q.Int(0),
           {q.Text(1), static_cast<int>(q.Int(2)), q.Text(3), static_cast<int>(q.Int(4))},
           q.Int(5)});
  }
  // The list was read newest first, so walking it backwards matches the reports in the order they
  // came.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
    MatchReport(it->id, it->report, it->receivedAt, now);
}

// A message sent again goes out whole: the parts an earlier attempt had
// confirmed or written are said in its history, with their references,
// since the new ones replace them.
std::string SqlStore::PartsGoingAgain(int64_t id) {
  // Pending and failed parts of the earlier attempt are not mentioned.
  Statement q(db_,
              "SELECT number, state, reference FROM outgoing_part WHERE message_id = ? AND "
              "state IN ('sent', 'written') ORDER BY number");
  q.Bind(1, id);
  std::string confirmed, written;
  int confirmedCount = 0, writtenCount = 0;
  while (q.Step()) {
    const std::string number = std::to_string(q.Int(0));
    if (q.Text(1) == "sent") {
      confirmed += (confirmedCount++ ? ", " : "") + number +
                   (q.IsNull(2) ? "" : " (reference " + std::to_string(q.Int(2)) + ")");
    } else {
      written += (writtenCount++ ? ", " : "") + number;
    }
  }
  std::string said;
  // Example: part 1 sent with reference 7 and part 2 written give "; sent again: part 1 (reference
  // 7), confirmed before; part 2, which may have gone out before". With neither, the result is
  // empty.
  if (confirmedCount)
    said += std::string("; sent again: ") + (confirmedCount > 1 ? "parts " : "part ") + confirmed +
            ", confirmed before";
  if (writtenCount)
    said += std::string(said.empty() ? "; sent again: " : "; ") +
            (writtenCount > 1 ? "parts " : "part ") + written + ", which may have gone out before";
  return said;
}

void SqlStore::ClearError(int64_t id) {
  Statement e(db_, "UPDATE outgoing SET error_code = NULL, error_text = '' WHERE id = ?");
  e.Bind(1, id).Run();
}

// A message that asked to be resent is in doubt only for the record: it
// goes back to the queue at once.
void SqlStore::ToInDoubt(int64_t id, const std::string& why, int64_t now) {
  // The in_doubt event is recorded before any resend, so a receiver sees it even when the message
  // goes straight back to the queue.
  SetState(id, OutState::InDoubt, why, now);
  AddOutgoingEvent("message.in_doubt", id, now);
  Statement q(db_, "SELECT on_doubt FROM outgoing WHERE id = ?");
  q.Bind(1, id);
  if (q.Step() && q.Text(0) == "resend") {
    // The message is due at once. attempts keeps its count.
    Statement u(db_, "UPDATE outgoing SET next_try = ? WHERE id = ?");
    u.Bind(1, now).Bind(2, id).Run();
    SetState(id, OutState::Queued, "sent again, as it asked (on_doubt resend)", now);
  }
}

std::vector<std::string> SqlStore::GroupsOf(const std::string& modem) {
  Statement q(db_, "SELECT groups FROM modem WHERE name = ?");
  q.Bind(1, modem);
  std::vector<std::string> groups;
  if (!q.Step()) return groups;
  const std::string all = q.Text(0);
  // Splits on single spaces and skips empty pieces. Example: "a  b" gives a and b. A modem without
  // a row has no groups.
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find(' ', at), all.size());
    if (end > at) groups.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return groups;
}

std::string SqlStore::SimOf(const std::string& modem) {
  Statement q(db_, "SELECT imsi FROM modem WHERE name = ?");
  q.Bind(1, modem);
  const std::string imsi = q.Step() ? q.Text(0) : std::string();
  // The limit follows the SIM by its IMSI. A modem without one counts as its own SIM under "modem
  // " and its name.
  return imsi.empty() ? "modem " + modem : imsi;
}

// Each limit holds in every window of its length, not per calendar minute or
// day: the parts begun within the window before now, with those to come,
// stay within it. A message of more parts than a limit waits for an empty
// window, and then goes whole.
int64_t SqlStore::SimFreeAt(const std::string& modem, int64_t parts, int64_t now, int64_t* room) {
  // room is lowered below kNoSimLimit only by a limited window.
  if (room) *room = kNoSimLimit;
  Statement l(db_, "SELECT max_per_minute, max_per_day FROM modem WHERE name = ?");
  l.Bind(1, modem);
  // An unknown modem has no limits.
  if (!l.Step()) return now;
  const std::pair<int64_t, int64_t> limits[] = {{kSimMinuteMs, l.Int(0)}, {kSimDayMs, l.Int(1)}};
  if (limits[0].second <= 0 && limits[1].second <= 0) return now;
  const std::string sim = SimOf(modem);
  int64_t freeAt = now;
  for (const auto& [windowMs, most] : limits) {
    if (most <= 0) continue;
    // Only sends strictly inside the window, oldest first.
    Statement q(db_, "SELECT at, parts FROM sim_sent WHERE sim = ? AND at > ? ORDER BY at");
    q.Bind(1, sim).Bind(2, now - windowMs);
    std::vector<std::pair<int64_t, int64_t>> sent;
    int64_t used = 0;
    while (q.Step()) {
      sent.emplace_back(q.Int(0), q.Int(1));
      used += q.Int(1);
    }
    // The remaining room is the smallest over the limited windows, and never below 0.
    if (room) *room = std::min(*room, std::max<int64_t>(most - used, 0));
    // A message of more parts than the limit needs only the limit's worth of room, so it waits for
    // an empty window and not forever.
    const int64_t need = std::min(parts, most);
    // The oldest sends leave the window first, and freeAt becomes the time the last one dropped
    // leaves. Example: a limit of 5 per minute with 3 parts sent at 10 s and 2 at 40 s, now 50 s
    // and 2 parts to send: 7 exceeds 5, so the 10 s send is dropped, 4 fits, and the result is 70
    // s. room is 0.
    for (size_t i = 0; used + need > most && i < sent.size(); ++i) {
      used -= sent[i].second;
      freeAt = std::max(freeAt, sent[i].first + windowMs);
    }
  }
  return freeAt;
}

// A message naming a modem goes to it alone, even when it names a group too.
std::string SqlStore::ForModem(const std::vector<std::string>& groups, int first) {
  std::string in;
  for (size_t i = 0; i < groups.size(); ++i)
    in += (i == 0 ? "" : ", ") + std::string("?") + std::to_string(first + static_cast<int>(i));
  // Example: groups a and b with first 5 give "(modem = ?2 OR (modem = '' AND (modem_group = '' OR
  // modem_group IN (?5, ?6))))". The caller binds ?2 to the modem name, and BindGroups must use
  // the same first.
  return "(modem = ?2 OR (modem = '' AND (modem_group = ''" +
         (in.empty() ? std::string() : " OR modem_group IN (" + in + ")") + ")))";
}

void SqlStore::BindGroups(Statement& q, const std::vector<std::string>& groups, int first) {
  // Binds each group to ?first onward, in the same order ForModem wrote them.
  for (size_t i = 0; i < groups.size(); ++i) q.Bind(first + static_cast<int>(i), groups[i]);
}

int SqlStore::SweepLocked(int64_t now) {
  int changed = 0;
  // A row another host holds is its to settle: a sweep never waits for one.
  auto ids = [&](const char* sql) {
    // Every query given here binds now to ?1, and all ids are read before any state changes.
    Statement q(db_, sql + SkipLocked());
    q.Bind(1, now);
    std::vector<int64_t> out;
    while (q.Step()) out.push_back(q.Int(0));
    return out;
  };
  // A NULL expires_at is never <= now, so a message without one never expires.
  for (int64_t id : ids("SELECT id FROM outgoing WHERE state = 'queued' AND expires_at <= ?")) {
    SetState(id, OutState::Expired, "its time to live passed while queued", now);
    ++changed;
  }
  // A lapsed claim goes back to the queue without counting an attempt, because nothing went out.
  for (int64_t id : ids("SELECT id FROM outgoing WHERE state = 'claimed' AND lease_until <= ?")) {
    SetState(id, OutState::Queued, "the lease of its modem lapsed before it was sent", now);
    ++changed;
  }
  const auto lapsed =
      ids("SELECT id FROM outgoing WHERE state = 'submitting' AND lease_until <= ?");
  for (int64_t id : lapsed) {
    // A lapsed submission may have gone out, so it goes in doubt, and ToInDoubt resends it when
    // its message asked for that.
    ToInDoubt(id, "the lease lapsed while it was handed to the modem", now);
    ++changed;
  }
  // Messages that left submitting no longer hold reports back, so the waiting ones are tried
  // again.
  if (!lapsed.empty()) MatchWaitingReports(now);
  // The count covers expired, requeued and in-doubt messages together.
  return changed;
}

void SqlStore::WriteParts(int64_t id, const std::vector<PartResult>& parts, int64_t now) {
  // The result at index k belongs to part k + 1.
  for (size_t k = 0; k < parts.size(); ++k) {
    const bool went = parts[k].state == "sent" || parts[k].state == "written";
    // A part that did not go out gets a NULL sent_at, so MatchReport's sent_at window never picks
    // it.
    Statement u(db_, went ? "UPDATE outgoing_part SET state = ?, reference = ?, sent_at = ? "
                            "WHERE message_id = ? AND number = ?"
                          : "UPDATE outgoing_part SET state = ?, reference = ?, sent_at = NULL "
                            "WHERE message_id = ? AND number = ?");
    u.Bind(1, parts[k].state).Bind(2, parts[k].reference);
    // sent_at takes ?3 only when the part went out, so the id and part number shift by one place.
    const int next = went ? 4 : 3;
    if (went) u.Bind(3, now);
    u.Bind(next, id).Bind(next + 1, static_cast<int>(k + 1)).Run();
  }
}

int64_t SqlStore::InsertInbox(const std::string& modem, const std::string& sender,
                              const std::string& scTime, const std::string& text, int parts,
                              bool complete, int64_t now) {
  Statement ins(db_,
                "INSERT INTO inbox (modem, sender, sc_time, text, part_count, complete, "
                "received_at) VALUES (?,?,?,?,?,?,?)",
                kReturnsId);
  ins.Bind(1, modem).Bind(2, sender).Bind(3, scTime).Bind(4, text).Bind(5, parts);
  // complete is bound as a boolean.
  const int64_t id = ins.Bind(6, complete).Bind(7, now).RunReturning().value_or(0);
  db_.Changed();
  return id;
}

// The open parts of one long message become one inbox entry; a part that
// came twice with different bytes counts once, the first copy.
int64_t SqlStore::Join(const std::string& modem, const std::string& sender, int ref, int count,
                       bool complete, int64_t now) {
  // Ordered by part number, then id, so the first copy of a number is the one read first.
  Statement q(db_,
              "SELECT id, part_number, sc_time, text FROM incoming_part WHERE message_id IS "
              "NULL AND modem = ? AND sender = ? AND concat_ref = ? AND part_count = ? "
              "ORDER BY part_number, id");
  q.Bind(1, modem).Bind(2, sender).Bind(3, ref).Bind(4, count);
  std::vector<int64_t> partIds;
  std::string text, scTime;
  int last = 0;
  // Every copy's id is kept, so duplicates are linked to the entry too and no longer count as
  // open.
  while (q.Step()) {
    partIds.push_back(q.Int(0));
    const int number = static_cast<int>(q.Int(1));
    if (number == last) continue;
    // sc_time comes from the lowest-numbered part present. A missing part is simply absent from
    // the text.
    if (scTime.empty()) scTime = q.Text(2);
    text += q.Text(3);
    last = number;
  }
  const int64_t id = InsertInbox(modem, sender, scTime, text, count, complete, now);
  for (int64_t partId : partIds) {
    Statement u(db_, "UPDATE incoming_part SET message_id = ? WHERE id = ?");
    u.Bind(1, id).Bind(2, partId).Run();
  }
  return id;
}

std::optional<OutgoingMessage> SqlStore::Load(int64_t id) {
  Statement q(
      db_,
      "SELECT number, text, report, flash, priority, not_before, expires_at, modem, "
      "idempotency_key, on_doubt, state, created_at, updated_at, attempts, next_try, "
      "claimed_by, lease_until, concat_ref, error_code, error_text, fingerprint, modem_group "
      "FROM outgoing "
      "WHERE id = ?");
  q.Bind(1, id);
  if (!q.Step()) return std::nullopt;
  OutgoingMessage m;
  m.id = id;
  m.request.number = q.Text(0);
  m.request.text = q.Text(1);
  m.request.report = q.Int(2) != 0;
  m.request.flash = q.Int(3) != 0;
  m.request.priority = static_cast<int>(q.Int(4));
  m.request.notBefore = q.Int(5);
  m.request.expiresAt = q.OptInt(6);
  m.request.modem = q.Text(7);
  m.request.idempotencyKey = q.Text(8);
  m.request.onDoubt = q.Text(9) == "resend" ? OnDoubt::Resend : OnDoubt::Hold;
  // A state name outside kOutStateNames loads as Queued.
  m.state = OutStateByName(q.Text(10)).value_or(OutState::Queued);
  m.createdAt = q.Int(11);
  m.updatedAt = q.Int(12);
  m.attempts = static_cast<int>(q.Int(13));
  m.nextTry = q.Int(14);
  m.claimedBy = q.Text(15);
  m.leaseUntil = q.OptInt(16);
  m.concatRef = OptInt32(q.OptInt(17));
  m.errorCode = OptInt32(q.OptInt(18));
  m.errorText = q.Text(19);
  m.request.fingerprint = q.Text(20);
  m.request.group = q.Text(21);
  Statement p(db_,
              "SELECT number, state, reference, delivery FROM outgoing_part WHERE message_id = ? "
              "ORDER BY number");
  p.Bind(1, id);
  while (p.Step())
    m.parts.push_back({static_cast<int>(p.Int(0)), p.Text(1), OptInt32(p.OptInt(2)), p.Text(3)});
  return m;
}
void MigrateSchema(SqlConnection& db, std::span<const char* const> migrations) {
  // Version v means the first v migrations have run. Example: version 2 with 5 migrations runs
  // migrations 2, 3 and 4, then writes 5.
  const int latest = static_cast<int>(migrations.size());
  db.Transaction(Lock::Store, [&] {
    db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    Statement q(db, "SELECT version FROM schema_version");
    int version = 0;
    const bool hasRow = q.Step();
    if (hasRow) version = static_cast<int>(q.Int(0));
    // A database from a newer schema is refused before any migration runs.
    if (version > latest)
      throw StoreError(StoreError::Kind::Other,
                       "the database " + db.Name() + " was made by a newer vxgsmd (schema " +
                           std::to_string(version) + "; this one knows up to " +
                           std::to_string(latest) + ").");
    for (int v = version; v < latest; ++v) db.Exec(migrations[static_cast<size_t>(v)]);
    // A database already current is left unwritten.
    if (version == latest) return;
    Statement u(db, hasRow ? "UPDATE schema_version SET version = ?"
                           : "INSERT INTO schema_version (version) VALUES (?)");
    u.Bind(1, latest).Run();
  });
}

const char* OutStateName(OutState state) {
  return kOutStateNames[static_cast<int>(state)];
}

std::optional<OutState> OutStateByName(const std::string& name) {
  // A linear search over kOutStateNames. An unknown name gives nullopt.
  for (size_t i = 0; i < std::size(kOutStateNames); ++i)
    if (name == kOutStateNames[i]) return static_cast<OutState>(i);
  return std::nullopt;
}

bool IsFinal(OutState state) {
  // In doubt, queued, claimed and submitting are not final.
  return state == OutState::Sent || state == OutState::Failed || state == OutState::Cancelled ||
         state == OutState::Expired;
}

}  // namespace vx::gateway
