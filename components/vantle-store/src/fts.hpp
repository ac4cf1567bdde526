// The full-text index of e-mails: the indexed text of an e-mail, built from
// its stored columns by one pure function, and the writer functions that
// keep the index tables in step with the e-mails:
// - `emails_fts`, the words of the four fields, one entry per e-mail under
//   its `fts_map` row id;
// - `fts_blocks`, the range of receipt times of every block of row ids;
// - `fts_words`, every word of four or more letters the index holds, so that
//   a longer prefix is looked up as the few words it begins;
// - `addresses` (each distinct sender or recipient once, with its
//   three-letter pieces, folded, in `addresses_fts`) and the links of the entries
//   to the addresses they carry: `email_addresses`, and the new links in
//   `email_addresses_new` until they are folded into it (a link is in one
//   of the two, never in both; a reader reads both).
// Writer thread only, inside the calling job's transaction; never commits.
//
// The word index is contentless: an entry can only be removed with exactly
// the values it was indexed with. Every entry is built by fts_text_of from
// the column texts, so the values for a removal are rebuilt the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store {

// Index row ids are dense and follow the e-mails' recency, so the index
// hands out its matches about newest first and a search can stop once its
// page is full. A write hands out the ids of its new e-mails newest first:
// those received after every indexed e-mail take ids below the lowest one,
// the others ids above the highest one (a first sync arrives newest first,
// so it grows the index at its end). Where an e-mail lies out of that
// order, `fts_blocks` still bounds it: each block of 2^fts_block_shift row
// ids keeps the earliest and the latest receipt time of the e-mails that
// ever had one of its ids.
inline constexpr std::int64_t fts_first_rowid = std::int64_t{1} << 32;
inline constexpr int fts_block_shift = 10;

// Set while the index is being built again (after the migration that
// changed its form); Store::open finishes the build before anything reads.
inline constexpr std::string_view fts_rebuild_key = "store.index_rebuild";

// The version of the words the index holds (search_text_version when it
// was emptied for its build); absent in a file whose index was built before
// it was kept, which is built again.
inline constexpr std::string_view fts_words_key = "store.index_words";

// Set while the store is opened without the index (to measure what the
// index costs): writes leave the index alone, and the next ordinary open
// builds it again from the e-mails.
inline constexpr std::string_view fts_off_key = "store.index_off";

// The number of characters (UTF-8 lead bytes) of `text`.
std::size_t utf8_length(std::string_view text);

// The shortest word fts_words lists, and so the shortest prefix it spells
// out.
inline constexpr std::size_t fts_word_prefix_min = 3;

// A match text as the search writes it (quoted phrases joined by blanks, the
// last one possibly followed by `*`), cut into words as the index cuts the
// query, and tested against an e-mail's indexed fields the way the index
// would: every phrase that has a word must stand, word after word, within
// one field (its last word only begun, for a prefix); phrases without a
// word are left out, and a text of none of them holds nowhere.
class TextQuery {
 public:
  // Errors: a text the search would not write (a word outside quotes, an
  // unclosed quote).
  static std::expected<TextQuery, StoreError> parse(std::string_view match);
  // `fields`: the indexed fields' texts (subject, senders, recipients, body
  // as the index holds them).
  bool holds(std::span<const std::string_view> fields) const;

 private:
  struct Phrase {
    std::vector<std::string> words;
    bool prefix = false;
  };
  std::vector<Phrase> phrases_;
};

// Defines vantle_text_holds(match, subject, from_json, to_json, body) on the
// connection: whether the e-mail of those columns holds the match text as
// TextQuery reads it. A NULL body stands for an unknown one: true only when
// the other fields alone hold the text. Every connection of the store has
// it (Connection::open); gives SQLite's result code.
int define_text_holds(sqlite3* db);

// A set of index row ids that a statement tests its rows against without
// handing them back (`vantle_holds_entry(:entries, entry)`, 1 or 0), bound
// with Statement::bind_pointer as an `entry_set_type` pointer: the ids from
// `lo` on marked in a bitmap, or, with no bitmap, the sorted ids. It must
// outlive the statement's steps.
struct EntrySet {
  std::int64_t lo = 0;
  std::span<const std::uint64_t> marked;
  std::span<const std::int64_t> sorted;

  bool holds(std::int64_t entry) const;
};
inline constexpr char entry_set_type[] = "vantle_entry_set";

// Defines vantle_holds_entry(set, entry) on the connection; anything but an
// EntrySet pointer as the set is an error. Every connection of the store
// has it (Connection::open); gives SQLite's result code.
int define_holds_entry(sqlite3* db);

}  // namespace vantle::store

namespace vantle::store::writer {

// The four indexed fields of one e-mail, and the address lists that the
// sender and recipient fields are joined from.
struct FtsText {
  std::string subject;
  std::string from_text;  // the senders, joined by addresses_text
  std::string to_text;    // the "to" recipients; copy recipients are not indexed
  std::string body;       // the stored plain-text body; empty while there is none
  std::vector<jmap::EmailAddress> from;
  std::vector<jmap::EmailAddress> to;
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

// fts_text_of of the address columns just written from `from` and `to`:
// where every name and address is well-formed UTF-8 (the writer refuses
// other text) the columns read back as those very lists, which are taken
// as they are; otherwise the columns are read back.
FtsText fts_text_of_written(std::string_view subject, const std::vector<jmap::EmailAddress>& from,
                            std::string_view from_json, const std::vector<jmap::EmailAddress>& to,
                            std::string_view to_json, std::string_view body);

// An e-mail's thread and indexed text as its rows are now, read in one
// query by the writers that change or remove it.
struct StoredText {
  std::string thread_id;
  std::int64_t received_at = 0;
  FtsText text;
};
std::expected<std::optional<StoredText>, StoreError> stored_text(Connection& tx, std::string_view account,
                                                                 std::string_view email_id);

// The same for up to sql::keys_per_chunk e-mails (distinct ids) in one
// query, in the order of `email_ids`.
std::expected<std::vector<std::optional<StoredText>>, StoreError> stored_texts(
    Connection& tx, std::string_view account, std::span<const std::string* const> email_ids);

// The e-mail's indexed text as its rows are now; absent when it has no row.
std::expected<std::optional<FtsText>, StoreError> fts_text(Connection& tx, std::string_view account,
                                                           std::string_view email_id);

// The row id of the e-mail's index entry; absent when it has none.
std::expected<std::optional<std::int64_t>, StoreError> fts_rowid(Connection& tx, std::string_view account,
                                                                 std::string_view email_id);

// The index changes of one write, gathered and made together at flush(): the
// entries in row id order (the full-text table then appends instead of
// starting a new segment for each entry), the new e-mails' row ids handed
// out newest first, and each address, word and block written once. An
// e-mail changed twice before the flush is indexed once, with its last text.
class IndexBatch {
 public:
  // The flags of an e-mail as its row holds them: a new map row joins the
  // lists of the flagged and of the unread entries by them.
  struct Flags {
    bool flagged = false;
    bool unread = false;
  };

  IndexBatch() = default;
  IndexBatch(const IndexBatch&) = delete;
  IndexBatch& operator=(const IndexBatch&) = delete;

  // The e-mail's entry becomes `now`. `old`: what fts_text gave before the
  // caller changed the e-mail's rows (absent: nothing to remove). An entry
  // whose text `old` equals `now` is left as it is. `flags`: the e-mail's
  // as its row holds them now, when the caller knows them (absent: a new
  // map row's lists are read from the e-mail's row).
  std::expected<void, StoreError> index(Connection& tx, std::string_view account, std::string_view email_id,
                                        const std::optional<FtsText>& old, FtsText now, std::int64_t received_at,
                                        std::string_view thread_id, std::optional<Flags> flags = std::nullopt);
  // Removes the e-mail's entry and map row, if any. `old`: what fts_text
  // gave while the e-mail's rows still existed.
  std::expected<void, StoreError> remove(Connection& tx, std::string_view account, std::string_view email_id,
                                         const FtsText& old);
  // Makes the gathered changes; the batch is empty again afterwards.
  std::expected<void, StoreError> flush(Connection& tx);

 private:
  struct Entry {
    std::optional<std::int64_t> rowid;  // the map row when the batch first met the e-mail
    std::optional<FtsText> indexed;     // what the entry holds now
    std::optional<FtsText> wanted;      // what it must hold; absent: removed
    std::int64_t received_at = 0;
    std::string thread_id;
    std::optional<Flags> flags;  // as the e-mail's row holds them, when the writer knew them
  };
  std::expected<Entry*, StoreError> entry(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old);

  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>{}(k.first) * 31 ^ std::hash<std::string>{}(k.second);
    }
  };
  using Entries = std::unordered_map<std::pair<std::string, std::string>, Entry, KeyHash>;
  Entries entries_;

  // The steps of flush (fts_flush.hpp).
  struct Flush;
};

// One e-mail's changes, flushed at once.
std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now,
                                          std::int64_t received_at, std::string_view thread_id);
std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old);

// The new links a flush leaves in `email_addresses_new` before it folds
// them into `email_addresses` (0: they go straight into it); for the writes
// on this connection from now on. Until it is set, 65,536.
void set_address_links_fold(Connection& c, std::size_t links);

// The writer connection remembers the words and address ids its index
// tables hold, so that one seen before costs no statement; each of the two
// caches holds at most this many bytes (an estimate of the heap it takes),
// dropping what has not been used for longest, so that the writer's memory
// stays the same however many distinct senders and words the mail brings.
inline constexpr std::size_t known_rows_budget = std::size_t{4} << 20;

// Another budget for each of the two caches of the connection, for the
// writes on it from now on (what they hold is forgotten).
void set_known_rows_budget(Connection& c, std::size_t bytes);

// What the two caches hold now.
struct KnownRowsHeld {
  std::size_t words = 0;
  std::size_t addresses = 0;
  std::size_t word_bytes = 0;
  std::size_t address_bytes = 0;
};
KnownRowsHeld known_rows_held(Connection& c);

// A flush of at least this many entries (a window of a first sync, a chunk
// of the index's build) leaves the segments it writes unmerged: merging
// them into the segments before at each window, four to a level, cost a
// first sync about a tenth of the writer's work at 100,000 e-mails. Until
// merge_index_step has merged them, a search reads up to 15 segments of a
// level (the full-text tables still merge 16 at once) where it read 3 or 4.
inline constexpr std::size_t unmerged_flush_entries = 256;

// The pages one step of merge_index_step merges at most, in each table.
inline constexpr int merge_step_pages = 256;

// Whether flushes on this connection left segments to merge.
bool index_merge_due(Connection& c);

// Has the writer look for segments to merge at its first idle spell: a
// store closed before its writer idled after a large write left them.
void note_index_merge_due(Connection& c);

// One step of merging what large flushes left: at most merge_step_pages
// pages of each full-text table, in a transaction of its own, merging only
// levels of four or more segments, as the tables' own merging after each
// write does; once nothing is left to merge, index_merge_due is false.
// Outside any transaction; an error is logged and ends the merging until
// the next large flush.
void merge_index_step(Connection& c);

// Moves every link of `email_addresses_new` into `email_addresses`, in the
// larger table's order, inside the caller's transaction.
std::expected<void, StoreError> fold_address_links(Connection& tx);

// Whether the index is still to be built (fts_rebuild_key is set).
std::expected<bool, StoreError> index_rebuild_pending(Connection& c);

// Empties every table of the index, without reading any of it, and sets
// fts_rebuild_key, with fts_words_key the words of this program: in one
// transaction of its own.
std::expected<void, StoreError> empty_index(Connection& c);

// Indexes every stored e-mail that has no entry, newest first, a chunk of
// e-mails per transaction, so that the write-ahead log stays the size of a
// chunk however large the store; then clears fts_rebuild_key. An index
// whose fts_words_key is not search_text_version() is emptied first
// (empty_index) and built whole. `progress` hears the share done, 0 to 100,
// before the first chunk and after each. Outside any transaction; an
// interrupted build goes on at the next call.
std::expected<void, StoreError> rebuild_index(Connection& c, const std::function<void(int percent)>& progress);

// What Store::open does with the index after the migrations: with
// `text_index`, the index is made whole (an index left off before is built
// again, with rebuild_index); without, every entry goes and the writes
// leave the index alone until the next open with it.
std::expected<void, StoreError> open_index(Connection& c, bool text_index,
                                           const std::function<void(int percent)>& progress);

}  // namespace vantle::store::writer
