// The full-text index of e-mails.
#include "fts.hpp"

#include <sqlite3.h>

#include "codecs.hpp"

namespace vantle::store::writer {

namespace {

std::string addresses_of_column(std::string_view json_text) {
  auto list = decode_address_list(json_text);
  if (!list) return {};
  return addresses_text(*list);
}

// The five values of an entry, for an insert or a 'delete' command alike.
void bind_entry(Statement& st, std::int64_t rowid, const FtsText& t) {
  st.bind(":rowid", rowid)
      .bind(":subject", t.subject)
      .bind(":from_text", t.from_text)
      .bind(":to_text", t.to_text)
      .bind(":body", t.body);
}

}  // namespace

std::string addresses_text(std::span<const jmap::EmailAddress> addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ' ';
    if (a.name) {
      out += *a.name;
      out += ' ';
    }
    out += a.email;
  }
  return out;
}

FtsText fts_text_of(std::string_view subject, std::string_view from_json, std::string_view to_json,
                    std::string_view body) {
  return FtsText{std::string(subject), addresses_of_column(from_json), addresses_of_column(to_json),
                 std::string(body)};
}

std::expected<std::optional<StoredText>, StoreError> stored_text(Connection& tx, std::string_view account,
                                                                std::string_view email_id) {
  auto st = tx.prepare(
      "SELECT e.thread_id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') FROM emails e "
      "LEFT JOIN email_bodies b ON b.account_id = e.account_id AND b.email_id = e.id "
      "WHERE e.account_id = :account AND e.id = :id");
  if (!st) return std::unexpected(st.error());
  auto row = st->bind(":account", account)
                 .bind(":id", email_id)
                 .next<std::string, std::int64_t, std::string, std::string, std::string, std::string>();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredText>();
  auto& [thread, received_at, subject, from_json, to_json, body] = **row;
  return StoredText{std::move(thread), received_at, fts_text_of(subject, from_json, to_json, body)};
}

std::expected<std::optional<FtsText>, StoreError> fts_text(Connection& tx, std::string_view account,
                                                          std::string_view email_id) {
  auto stored = stored_text(tx, account, email_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<FtsText>();
  return std::move((*stored)->text);
}

std::expected<std::optional<std::int64_t>, StoreError> fts_rowid(Connection& tx, std::string_view account,
                                                                 std::string_view email_id) {
  auto st = tx.prepare("SELECT rowid FROM fts_map WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto rowid = st->bind(":account", account).bind(":id", email_id).next_value<std::int64_t>();
  if (!rowid) return std::unexpected(rowid.error());
  return *rowid;
}

namespace {

// Which tables an entry goes into: the word index always; the address index
// once it exists (the steps before it index words only).
enum class Tables : bool { words, words_and_addresses };

std::expected<void, StoreError> insert_entry(Connection& tx, std::int64_t rowid, const FtsText& t, Tables tables) {
  auto st = tx.prepare(
      "INSERT INTO emails_fts (rowid, subject, from_text, to_text, body) "
      "VALUES (:rowid, :subject, :from_text, :to_text, :body)");
  if (!st) return std::unexpected(st.error());
  bind_entry(*st, rowid, t);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  if (tables == Tables::words) return {};
  return insert_addresses(tx, rowid, t);
}

}  // namespace

std::expected<void, StoreError> insert_addresses(Connection& tx, std::int64_t rowid, const FtsText& t) {
  auto st = tx.prepare("INSERT INTO email_addresses_fts (rowid, from_text, to_text) VALUES (:rowid, :from_text, :to_text)");
  if (!st) return std::unexpected(st.error());
  st->bind(":rowid", rowid).bind(":from_text", t.from_text).bind(":to_text", t.to_text);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> fts_delete_entry(Connection& tx, std::int64_t rowid, const FtsText& old) {
  auto st = tx.prepare(
      "INSERT INTO emails_fts (emails_fts, rowid, subject, from_text, to_text, body) "
      "VALUES ('delete', :rowid, :subject, :from_text, :to_text, :body)");
  if (!st) return std::unexpected(st.error());
  bind_entry(*st, rowid, old);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  auto addresses = tx.prepare(
      "INSERT INTO email_addresses_fts (email_addresses_fts, rowid, from_text, to_text) "
      "VALUES ('delete', :rowid, :from_text, :to_text)");
  if (!addresses) return std::unexpected(addresses.error());
  addresses->bind(":rowid", rowid).bind(":from_text", old.from_text).bind(":to_text", old.to_text);
  if (auto r = addresses->run(); !r) return std::unexpected(r.error());
  return {};
}

namespace {

// A free row id in the second of `received_at`: after the highest one taken,
// or in a gap when the second is full up to its end. When the whole second
// is taken, one of the nearest later second with room, noted in the meta
// settings.
std::expected<std::int64_t, StoreError> free_rowid(Connection& tx, std::int64_t received_at) {
  constexpr std::int64_t span = std::int64_t{1} << fts_rowid_time_shift;
  for (std::int64_t lo = fts_rowid_floor(received_at); lo >= 0; lo -= span) {
    const std::int64_t hi = lo + span;
    auto top = tx.prepare("SELECT max(rowid) FROM fts_map WHERE rowid >= :lo AND rowid < :hi");
    if (!top) return std::unexpected(top.error());
    auto highest = top->bind(":lo", lo).bind(":hi", hi).next_value<std::optional<std::int64_t>>();
    if (!highest) return std::unexpected(highest.error());
    std::optional<std::int64_t> free;
    if (!*highest || !**highest) {
      free = lo;
    } else if (***highest + 1 < hi) {
      free = ***highest + 1;
    } else {
      auto gap = tx.prepare(
          "SELECT :lo WHERE NOT EXISTS (SELECT 1 FROM fts_map WHERE rowid = :lo) UNION ALL "
          "SELECT a.rowid + 1 FROM fts_map a WHERE a.rowid >= :lo AND a.rowid < :hi - 1 "
          "AND NOT EXISTS (SELECT 1 FROM fts_map b WHERE b.rowid = a.rowid + 1) LIMIT 1");
      if (!gap) return std::unexpected(gap.error());
      auto found = gap->bind(":lo", lo).bind(":hi", hi).next_value<std::int64_t>();
      if (!found) return std::unexpected(found.error());
      free = *found;
    }
    if (!free) continue;
    if (lo != fts_rowid_floor(received_at)) {
      auto note = tx.prepare("INSERT INTO meta (key, value) VALUES (:key, '1') ON CONFLICT(key) DO NOTHING");
      if (!note) return std::unexpected(note.error());
      if (auto r = note->bind(":key", fts_spill_key).run(); !r) return std::unexpected(r.error());
    }
    return *free;
  }
  return std::unexpected(StoreError(SqliteError{SQLITE_FULL, "no free index row id"}));
}

bool in_second_of(std::int64_t rowid, std::int64_t received_at) {
  const std::int64_t lo = fts_rowid_floor(received_at);
  return rowid >= lo && rowid - lo < (std::int64_t{1} << fts_rowid_time_shift);
}

}  // namespace

namespace {

std::expected<void, StoreError> index_entry(Connection& tx, std::string_view account, std::string_view email_id,
                                            const std::optional<FtsText>& old, const FtsText& now,
                                            std::int64_t received_at, Tables tables) {
  auto found = fts_rowid(tx, account, email_id);
  if (!found) return std::unexpected(found.error());
  std::optional<std::int64_t> rowid;
  if (*found) {
    if (in_second_of(**found, received_at)) {
      rowid = **found;
      // A re-sync that changes only flags leaves the text as it was: the
      // entry already holds it, and tokenising it twice is the whole cost.
      if (old && *old == now) return {};
    }
    if (old) {
      if (auto r = fts_delete_entry(tx, **found, *old); !r) return r;
    }
    if (!rowid) {
      // A new time moves the entry to a row id of its second.
      auto drop = tx.prepare("DELETE FROM fts_map WHERE rowid = :rowid");
      if (!drop) return std::unexpected(drop.error());
      if (auto r = drop->bind(":rowid", **found).run(); !r) return std::unexpected(r.error());
    }
  }
  if (!rowid) {
    auto free = free_rowid(tx, received_at);
    if (!free) return std::unexpected(free.error());
    auto map = tx.prepare("INSERT INTO fts_map (rowid, account_id, email_id) VALUES (:rowid, :account, :id)");
    if (!map) return std::unexpected(map.error());
    if (auto r = map->bind(":rowid", *free).bind(":account", account).bind(":id", email_id).run(); !r) {
      return std::unexpected(r.error());
    }
    rowid = *free;
  }
  return insert_entry(tx, *rowid, now, tables);
}

}  // namespace

std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now,
                                          std::int64_t received_at) {
  return index_entry(tx, account, email_id, old, now, received_at, Tables::words_and_addresses);
}

std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old) {
  auto found = fts_rowid(tx, account, email_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  if (auto r = fts_delete_entry(tx, **found, old); !r) return r;
  auto st = tx.prepare("DELETE FROM fts_map WHERE rowid = :rowid");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(":rowid", **found).run(); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> fts_index_all(Connection& tx, bool with_addresses) {
  // Only `emails` and `email_bodies` are scanned; indexing writes to the
  // index tables, so the scan is not disturbed by the writes it causes.
  auto st = tx.prepare(
      "SELECT e.account_id, e.id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') "
      "FROM emails e LEFT JOIN email_bodies b ON b.account_id = e.account_id AND b.email_id = e.id "
      "WHERE NOT EXISTS (SELECT 1 FROM fts_map m WHERE m.account_id = e.account_id AND m.email_id = e.id) "
      "ORDER BY e.received_at DESC, e.account_id, e.id");
  if (!st) return std::unexpected(st.error());
  // In row id order, the index grows at its end.
  for (;;) {
    auto row = st->next<std::string, std::string, std::int64_t, std::string, std::string, std::string, std::string>();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const auto& [account, id, received_at, subject, from_json, to_json, body] = **row;
    if (auto r = index_entry(tx, account, id, std::nullopt, fts_text_of(subject, from_json, to_json, body), received_at,
                             with_addresses ? Tables::words_and_addresses : Tables::words);
        !r) {
      return r;
    }
  }
}

std::expected<void, StoreError> fts_index_addresses_all(Connection& tx) {
  auto st = tx.prepare(
      "SELECT m.rowid, e.from_json, e.to_json FROM fts_map m CROSS JOIN emails e "
      "ON e.account_id = m.account_id AND e.id = m.email_id ORDER BY m.rowid");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->next<std::int64_t, std::string, std::string>();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const auto& [rowid, from_json, to_json] = **row;
    if (auto r = insert_addresses(tx, rowid, fts_text_of("", from_json, to_json, "")); !r) return r;
  }
}

}  // namespace vantle::store::writer
