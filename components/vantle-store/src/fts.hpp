// The full-text index of e-mails: the indexed text of an e-mail, built from
// its stored columns by one pure function, and the writer functions that
// keep `emails_fts` and `fts_map` in step with the e-mails.
// Writer thread only, inside the calling job's transaction; never commits.
//
// The index is contentless: an entry can only be removed with exactly the
// values it was indexed with. Every entry is built by fts_text_of from the
// column texts, so the values for a removal are rebuilt the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vantle/jmap/stored.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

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

// Removes the entry `rowid` that was indexed with `old`.
std::expected<void, StoreError> fts_delete_entry(Connection& tx, std::int64_t rowid, const FtsText& old);

// Creates or replaces the e-mail's entry. `old`: what fts_text gave before
// the caller changed the e-mail's rows (absent: nothing to remove). An
// entry whose text `old` equals `now` is left as it is.
std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now);

// Removes the e-mail's entry and map row, if any. `old`: what fts_text gave
// while the e-mail's rows still existed.
std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old);

// Indexes every stored e-mail that has no entry yet, with the same text as
// fts_index gives a new one: the migration that creates the index runs it,
// so mail stored before the index existed is found by search.
std::expected<void, StoreError> fts_index_all(Connection& tx);

}  // namespace vantle::store::writer
