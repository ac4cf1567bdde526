// The full-text index of e-mails: the indexed text of an e-mail, built from
// its stored columns by one pure function, and the writer functions that
// keep `emails_fts`, `email_addresses_fts` and `fts_map` in step with the
// e-mails. Both indexes share the map's row ids.
// Writer thread only, inside the calling job's transaction; never commits.
//
// The index is contentless: an entry can only be removed with exactly the
// values it was indexed with. Every entry is built by fts_text_of from the
// column texts, so the values for a removal are rebuilt the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vantle/jmap/stored.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store {

// Index row ids follow the e-mails' recency: an e-mail received later has a
// smaller row id, so the index hands out its matches newest first and a
// search can stop once its page is full. The high bits hold the time
// counted down from the latest one kept apart (about 8,700 years after
// 1970; times before 1970 count as 1970, later ones as that latest time),
// the low bits tell apart e-mails received in the same second. Should more
// e-mails than that share one second, the rest take row ids of the nearest
// later second with room, and the store notes it (fts_spill_key): such an
// e-mail is still found before every older one, but no longer at or after
// the first row id of its own second.
inline constexpr int fts_rowid_time_shift = 20;
inline constexpr std::string_view fts_spill_key = "store.index_rows_spilled";
inline constexpr std::int64_t fts_rowid_latest_time = (std::int64_t{1} << 38) - 1;

// The smallest row id an e-mail received at `received_at` can have; its
// second's row ids are [floor, floor + 2^fts_rowid_time_shift).
constexpr std::int64_t fts_rowid_floor(std::int64_t received_at) {
  const std::int64_t t = received_at < 0 ? 0 : received_at > fts_rowid_latest_time ? fts_rowid_latest_time : received_at;
  return (fts_rowid_latest_time - t) << fts_rowid_time_shift;
}

// The latest time an e-mail whose row id is `rowid` or greater can have
// been received at.
constexpr std::int64_t fts_latest_time_from(std::int64_t rowid) {
  const std::int64_t t = fts_rowid_latest_time - (rowid >> fts_rowid_time_shift);
  return t >= fts_rowid_latest_time ? std::numeric_limits<std::int64_t>::max() : t;
}

}  // namespace vantle::store

namespace vantle::store::writer {

// The four indexed fields of one e-mail.
struct FtsText {
  std::string subject;
  std::string from_text;  // the senders, joined by addresses_text
  std::string to_text;    // the "to" recipients; copy recipients are not indexed
  std::string body;       // the stored plain-text body; empty while there is none
  friend bool operator==(const FtsText&, const FtsText&) = default;
};

// Names and addresses joined by single blanks, each name (even an empty
// one) before its address.
std::string addresses_text(std::span<const jmap::EmailAddress> addresses);

// The indexed text from the stored column texts (subject, from_json,
// to_json, text_body). An address column that does not read as a list of
// addresses counts as empty.
FtsText fts_text_of(std::string_view subject, std::string_view from_json, std::string_view to_json,
                    std::string_view body);

// An e-mail's thread and indexed text as its rows are now, read in one
// query by the writers that change or remove it.
struct StoredText {
  std::string thread_id;
  std::int64_t received_at = 0;
  FtsText text;
};
std::expected<std::optional<StoredText>, StoreError> stored_text(Connection& tx, std::string_view account,
                                                                std::string_view email_id);

// The e-mail's indexed text as its rows are now; absent when it has no row.
std::expected<std::optional<FtsText>, StoreError> fts_text(Connection& tx, std::string_view account,
                                                          std::string_view email_id);

// The row id of the e-mail's index entry; absent when it has none.
std::expected<std::optional<std::int64_t>, StoreError> fts_rowid(Connection& tx, std::string_view account,
                                                                 std::string_view email_id);

// Removes the entry `rowid` that was indexed with `old`, from the word index
// and the address index.
std::expected<void, StoreError> fts_delete_entry(Connection& tx, std::int64_t rowid, const FtsText& old);

// Creates or replaces the e-mail's entry. `old`: what fts_text gave before
// the caller changed the e-mail's rows (absent: nothing to remove). An
// entry whose text `old` equals `now` is left as it is, unless the e-mail's
// new `received_at` moves it to another row id.
std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now,
                                          std::int64_t received_at);

// Removes the e-mail's entry and map row, if any. `old`: what fts_text gave
// while the e-mail's rows still existed.
std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old);

// Indexes every stored e-mail that has no entry yet, with the same text as
// fts_index gives a new one, newest first: the migrations that create the
// index run it, so mail stored before the index existed is found by search.
// Those before the address index existed index words only.
std::expected<void, StoreError> fts_index_all(Connection& tx, bool with_addresses = true);

// The address index's entry `rowid`: the senders and "to" recipients of `t`,
// as the word index holds them, read by three-letter pieces so that any part
// of a name or address is found.
std::expected<void, StoreError> insert_addresses(Connection& tx, std::int64_t rowid, const FtsText& t);

// Adds every indexed e-mail's entry to the address index: the migration
// that creates it runs it.
std::expected<void, StoreError> fts_index_addresses_all(Connection& tx);

}  // namespace vantle::store::writer
