// Re-expansion of stored recurring events for the current window.
//
// The store keeps an event's recurrence text for this purpose only and has
// no method of its own for it yet, so the two statements run here through
// its job interface: one read job, the expansion on the account task, one
// write transaction.
#include <vantle/sync/reexpand.hpp>

#include <vantle/base/log.hpp>
#include <vantle/sync/expand.hpp>

namespace vantle::sync {

namespace {
const auto& log = base::logger("vantle_sync::task");

using store::Connection;
using store::StoreError;

struct Expanded {
  StoredRecurrence source;
  std::vector<OccurrenceRow> occurrences;
};

std::expected<std::vector<StoredRecurrence>, StoreError> read_recurrences(Connection& c, const std::string& account) {
  auto st = c.prepare(
      "SELECT id, recurrence FROM calendar_events WHERE account_id = :account AND recurrence IS NOT NULL "
      "ORDER BY id");
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  st->bind(":account", account);
  auto rows = st->all<std::string, std::string>();
  if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
  std::vector<StoredRecurrence> out;
  out.reserve(rows->size());
  for (auto& [id, text] : *rows) out.push_back(StoredRecurrence{std::move(id), std::move(text)});
  return out;
}

// Inside the write transaction. An event whose recurrence text is no longer
// the one expanded was stored again since the read, with occurrences of its
// own: those stay.
std::expected<std::size_t, StoreError> write_occurrences(Connection& c, const std::string& account,
                                                         const std::vector<Expanded>& events) {
  std::size_t written = 0;
  for (const Expanded& e : events) {
    auto same = c.prepare(
        "SELECT 1 FROM calendar_events WHERE account_id = :account AND id = :id AND recurrence = :recurrence");
    if (!same) return std::unexpected(StoreError(std::move(same.error())));
    same->bind(":account", account).bind(":id", e.source.event_id).bind(":recurrence", e.source.recurrence_json);
    auto found = same->next_value<std::int64_t>();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) continue;

    auto del = c.prepare("DELETE FROM calendar_occurrences WHERE account_id = :account AND event_id = :id");
    if (!del) return std::unexpected(StoreError(std::move(del.error())));
    del->bind(":account", account).bind(":id", e.source.event_id);
    if (auto ran = del->run(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    for (const OccurrenceRow& o : e.occurrences) {
      // OR IGNORE: starts are unique per event, and the expansion gives one
      // occurrence per start anyway.
      auto ins = c.prepare(
          "INSERT OR IGNORE INTO calendar_occurrences (account_id, event_id, start_utc, end_utc) "
          "VALUES (:account, :id, :start, :end)");
      if (!ins) return std::unexpected(StoreError(std::move(ins.error())));
      ins->bind(":account", account).bind(":id", e.source.event_id).bind(":start", o.start_utc).bind(":end", o.end_utc);
      if (auto ran = ins->run(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    }
    ++written;
  }
  return written;
}
}  // namespace

StepResult reexpand_recurring_events(AccountCtx& ctx) {
  auto read = ctx.store.read([account = ctx.account_id](Connection& c) { return read_recurrences(c, account); });
  auto stored = co_await std::move(read);
  if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
  if (stored->empty()) co_return StepOk{};

  const OccurrenceWindow window = occurrence_window(ctx.clock->unix_now());
  std::vector<ExpandedEvent> expanded = reexpand_stored_events(*stored, window);
  // The expansion leaves out what does not read and keeps the input order;
  // pair each result with the text it came from.
  std::vector<Expanded> events;
  events.reserve(expanded.size());
  std::size_t next = 0;
  for (ExpandedEvent& e : expanded) {
    while (next < stored->size() && (*stored)[next].event_id != e.event_id) ++next;
    if (next == stored->size()) break;
    events.push_back(Expanded{std::move((*stored)[next]), std::move(e.occurrences)});
    ++next;
  }

  // The job is made before it is awaited: GCC 12 destroys a temporary
  // closure with non-trivial captures twice when it sits inside the
  // co_await expression.
  auto job = ctx.store.write_tx([account = ctx.account_id, events = std::move(events)](Connection& c) {
    return write_occurrences(c, account, events);
  });
  auto written = co_await std::move(job);
  if (!written) co_return std::unexpected(SyncError(std::move(written.error())));
  log.debug("recurring events expanded for the current window",
            {{"account", ctx.account_id}, {"events", *written}, {"window_start", window.start}});
  co_return StepOk{};
}

}  // namespace vantle::sync
