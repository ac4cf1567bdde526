// The indexed text of an e-mail: the four fields built from its stored
// columns by one pure function, and read back, with the entry's row id,
// for the writers that change or remove the e-mail.
#include <algorithm>
#include <unordered_map>

#include <vantle/json/unicode.hpp>

#include "codecs.hpp"
#include "fts.hpp"
#include "sql_support.hpp"

namespace vantle::store {

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. The two bytes C3
// A9 count as one: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not. Nothing is validated
// here.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

}  // namespace vantle::store

namespace vantle::store::writer {

namespace {

// A column that does not decode gives an empty list, so the e-mail's other fields still get
// indexed.
std::vector<jmap::EmailAddress> addresses_of_column(std::string_view json_text) {
  auto list = decode_address_list(json_text);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

// Joins names and e-mails with single spaces: a named first entry and an unnamed second give
// "name1 email1 email2".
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

// The index table is contentless, so SQLite must be handed an entry's original text to remove it.
// The same columns must therefore keep giving the same text, or old words stay behind in the
// index.
FtsText fts_text_of(std::string_view subject, std::string_view from_json, std::string_view to_json,
                    std::string_view body) {
  FtsText t;
  t.subject = std::string(subject);
  t.from = addresses_of_column(from_json);
  t.to = addresses_of_column(to_json);
  t.from_text = addresses_text(t.from);
  t.to_text = addresses_text(t.to);
  t.body = std::string(body);
  return t;
}

// Spares decoding the JSON when the caller still holds the lists. Each list must describe the same
// addresses as its JSON column, since a later removal rebuilds the text from the columns.
FtsText fts_text_of_written(std::string_view subject, const std::vector<jmap::EmailAddress>& from,
                            std::string_view from_json, const std::vector<jmap::EmailAddress>& to,
                            std::string_view to_json, std::string_view body) {
  const auto well_formed = [](const std::vector<jmap::EmailAddress>& list) {
    return std::ranges::all_of(list, [](const jmap::EmailAddress& a) {
      return json::valid_utf8(a.email) && (!a.name || json::valid_utf8(*a.name));
    });
  };
  // Ill-formed UTF-8 may not come through the JSON unchanged, so one such address in either list
  // makes both be read from the columns, as a later reader will see them.
  if (!well_formed(from) || !well_formed(to)) return fts_text_of(subject, from_json, to_json, body);
  FtsText t;
  t.subject = std::string(subject);
  t.from = from;
  t.to = to;
  t.from_text = addresses_text(t.from);
  t.to_text = addresses_text(t.to);
  t.body = std::string(body);
  return t;
}

// An e-mail that is not stored is an empty optional, not an error.
std::expected<std::optional<StoredText>, StoreError> stored_text(Connection& tx, std::string_view account,
                                                                 std::string_view email_id) {
  // The LEFT JOIN keeps an e-mail that has no body row, with an empty body. INDEXED BY names the
  // index of the primary key of email_bodies; SQLite refuses the statement if it cannot use it,
  // rather than scanning.
  auto st = tx.prepare(
      "SELECT e.thread_id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') FROM emails e "
      "LEFT JOIN email_bodies b INDEXED BY sqlite_autoindex_email_bodies_1 "
      "ON b.account_id = e.account_id AND b.email_id = e.id WHERE e.account_id = :account AND e.id = :id");
  if (!st) return std::unexpected(st.error());
  auto row = st->bind(":account", account)
                 .bind(":id", email_id)
                 .next<std::string, std::int64_t, std::string, std::string, std::string, std::string>();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredText>();
  auto& [thread, received_at, subject, from_json, to_json, body] = **row;
  return StoredText{std::move(thread), received_at, fts_text_of(subject, from_json, to_json, body)};
}

// Slot i of the result answers email_ids[i] and stays empty when that e-mail is not stored.
std::expected<std::vector<std::optional<StoredText>>, StoreError> stored_texts(
    Connection& tx, std::string_view account, std::span<const std::string* const> email_ids) {
  // The keys are views of the caller's strings, which must stay unchanged during the call.
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(email_ids.size());
  // emplace keeps the first place of a repeated id: for a, b, a only slot 0 receives a's text, so
  // callers should pass distinct ids.
  for (std::size_t i = 0; i < email_ids.size(); ++i) place.emplace(*email_ids[i], i);
  // CROSS JOIN makes SQLite walk the keys first and look up each e-mail by its primary key.
  auto st = sql::chunk_statement(
      tx,
      "SELECT e.id, e.thread_id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') "
      "FROM keys CROSS JOIN emails e ON e.account_id = ?1 AND e.id = keys.key "
      "LEFT JOIN email_bodies b INDEXED BY sqlite_autoindex_email_bodies_1 "
      "ON b.account_id = e.account_id AND b.email_id = e.id",
      "", account, email_ids);
  if (!st) return std::unexpected(st.error());
  std::vector<std::optional<StoredText>> out(email_ids.size());
  for (;;) {
    auto row = st->next<std::string, std::string, std::int64_t, std::string, std::string, std::string, std::string>();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto& [id, thread, received_at, subject, from_json, to_json, body] = **row;
    // Rows are placed by id, so their order does not matter.
    auto it = place.find(id);
    if (it == place.end()) continue;
    out[it->second] = StoredText{std::move(thread), received_at, fts_text_of(subject, from_json, to_json, body)};
  }
  return out;
}

std::expected<std::optional<FtsText>, StoreError> fts_text(Connection& tx, std::string_view account,
                                                           std::string_view email_id) {
  auto stored = stored_text(tx, account, email_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<FtsText>();
  return std::move((*stored)->text);
}

// Empty when the e-mail has no map row; the table's UNIQUE constraint allows at most one.
std::expected<std::optional<std::int64_t>, StoreError> fts_rowid(Connection& tx, std::string_view account,
                                                                 std::string_view email_id) {
  auto st = tx.prepare("SELECT rowid FROM fts_map WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto rowid = st->bind(":account", account).bind(":id", email_id).next_value<std::int64_t>();
  if (!rowid) return std::unexpected(rowid.error());
  return *rowid;
}

}  // namespace vantle::store::writer
