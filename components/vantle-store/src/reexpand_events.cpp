// The re-expansion of stored recurring events: their recurrence texts read
// for the sync engine, which expands them for the current window, and the
// occurrences it made written back in one transaction.
#include <vantle/store/store.hpp>

namespace vantle::store {

namespace {

std::expected<std::vector<EventRecurrence>, StoreError> read_recurrences(Connection& c, const std::string& account) {
  auto st = c.prepare(
      "SELECT id, recurrence FROM calendar_events WHERE account_id = :account AND recurrence IS NOT NULL "
      "ORDER BY id");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(":account", account);
  auto rows = st->all<std::string, std::string>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<EventRecurrence> out;
  out.reserve(rows->size());
  for (auto& [id, text] : *rows) out.push_back(EventRecurrence{std::move(id), std::move(text)});
  return out;
}

// Inside the write transaction. An event whose recurrence text is no longer
// the one expanded was stored again since the read, with occurrences of its
// own: those stay.
std::expected<std::size_t, StoreError> write_occurrences(Connection& c, const std::string& account,
                                                         const std::vector<ReexpandedEvent>& events) {
  std::size_t written = 0;
  for (const ReexpandedEvent& e : events) {
    auto same = c.prepare(
        "SELECT 1 FROM calendar_events WHERE account_id = :account AND id = :id AND recurrence = :recurrence");
    if (!same) return std::unexpected(std::move(same.error()));
    same->bind(":account", account).bind(":id", e.source.event_id).bind(":recurrence", e.source.recurrence_json);
    auto found = same->next_value<std::int64_t>();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;

    auto del = c.prepare("DELETE FROM calendar_occurrences WHERE account_id = :account AND event_id = :id");
    if (!del) return std::unexpected(std::move(del.error()));
    del->bind(":account", account).bind(":id", e.source.event_id);
    if (auto ran = del->run(); !ran) return std::unexpected(std::move(ran.error()));
    for (const OccurrenceRow& o : e.occurrences) {
      // OR IGNORE: instances are unique per event, and an expansion gives one
      // occurrence per instance anyway.
      auto ins = c.prepare(
          "INSERT OR IGNORE INTO calendar_occurrences (account_id, event_id, start_utc, end_utc, instance_utc) "
          "VALUES (:account, :id, :start, :end, :instance)");
      if (!ins) return std::unexpected(std::move(ins.error()));
      ins->bind(":account", account)
          .bind(":id", e.source.event_id)
          .bind(":start", o.start_utc)
          .bind(":end", o.end_utc)
          .bind(":instance", o.instance_utc);
      if (auto ran = ins->run(); !ran) return std::unexpected(std::move(ran.error()));
    }
    ++written;
  }
  return written;
}

}  // namespace

Store::Result<std::vector<EventRecurrence>> Store::stored_recurrences(std::string_view account_id) const {
  return read([account = std::string(account_id)](Connection& c) { return read_recurrences(c, account); });
}

Store::Result<std::size_t> Store::replace_occurrences(std::string_view account_id,
                                                      std::vector<ReexpandedEvent> events) const {
  return write_tx([account = std::string(account_id), events = std::move(events)](Connection& c) {
    return write_occurrences(c, account, events);
  });
}

}  // namespace vantle::store
