// The store's reads: plain functions that a reader job runs on its
// read-only connection, turning the tables into the records of
// mail_records.hpp, account_records.hpp and contact_records.hpp. They write
// nothing and open no transaction (the job's read transaction gives them
// one snapshot). Every database failure is StoreError::Sqlite; a result is
// returned whole or not at all. JSON columns that do not read never fail a
// read (address and id lists read as empty, rights as all granted).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/mailbox.hpp>
#include <vantle/store/account_records.hpp>
#include <vantle/store/contact_records.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/mail_records.hpp>
#include <vantle/store/search_query.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store::reader {

template <class T>
using Result = std::expected<T, StoreError>;

// One row of `threads` as the lists read it.
struct ThreadRow {
  std::string id;
  std::string email_ids;  // JSON id list in the server's order
  std::int64_t newest_at = 0;
  std::int64_t email_count = 0;
  std::int64_t unread_count = 0;
  bool any_flagged = false;
  bool any_attachment = false;
};

// --- Threads and messages (reader_threads.cpp) -------------------------------

// One page of the mailbox's threads, newest first (ties by thread id). A
// limit of 0 is 1; a cursor that does not decode gives the first page.
Result<Page<ThreadSummary>> query_threads(Connection& c, std::string_view account, std::string_view mailbox,
                                          std::optional<std::string_view> cursor, std::uint32_t limit);

// Threads whose row counts more e-mails than this are summarised by
// lookups of the few e-mails the summary shows rather than by reading all.
inline constexpr std::int64_t long_thread_emails = 64;

// The summary of one thread row: subject and preview of its newest stored
// e-mail, up to four distinct senders in thread order, counts and flags of
// the row. The row's e-mail count only chooses how the e-mails are read:
// the summary is the same either way.
Result<ThreadSummary> thread_envelopes(Connection& c, std::string_view account, const ThreadRow& row);

// The thread with every stored e-mail in thread order; absent when it has none.
Result<std::optional<ThreadDetail>> get_thread(Connection& c, std::string_view account, std::string_view thread);

// One page of the mailbox's e-mails, by the time they arrived, newest first
// (ties by e-mail id); only unseen ones when `unread_only`.
Result<Page<MessageEnvelope>> list_messages(Connection& c, std::string_view account, std::string_view mailbox,
                                            std::optional<std::string_view> cursor, std::uint32_t limit,
                                            bool unread_only);

Result<std::optional<MessageEnvelope>> get_message(Connection& c, std::string_view account, std::string_view email);

// The stored body with its attachments; absent when no body was stored.
Result<std::optional<MessageBody>> get_body(Connection& c, std::string_view account, std::string_view email);

// A thread's `email_ids` text as a list; text that is not a JSON array of
// strings gives the empty list.
std::vector<std::string> parse_email_ids(std::string_view text);

// --- Search (reader_search.cpp) ----------------------------------------------

// How a search finds its threads. By matches: every e-mail that matches,
// reduced to its threads and sorted (cheap for rare words). By threads: walk
// the threads newest first and keep those with a matching e-mail (cheap when
// there is nothing to look up). Newest first: the word index's matches (or
// the entries that carry the addresses a sender or recipient filter
// matches) in row order, which is about the e-mails' recency, until they
// name a page of threads; then the threads down to the last of them, keeping
// those named and those with an older matching e-mail. Checked: walk the
// threads newest first and check each e-mail's own text (for a prefix that
// begins too many words to read as their lists). All give the same page.
enum class SearchPlan : std::uint8_t { automatic, by_matches, by_threads, newest_first, checked };

// The bounds of the newest-first plan: the matches read before the first
// look at the threads (doubling after each look), the most threads a walk
// may cover at a look, and the matches read before the threads are walked
// however many that covers. When the matches end first, they are searched
// by matches. A text read beside address links marks its matches of a range
// of row ids in a bitmap when the range is at most `marked_ids` wide, and
// looks each link up among them otherwise.
struct SearchTuning {
  std::int64_t first_matches = 256;
  std::int64_t walk_threads = 16384;
  std::int64_t most_matches = 8192;
  std::int64_t marked_ids = std::int64_t{1} << 24;
  // Ask the operating system, before each batch of matches is looked up,
  // for the pages the look-ups read (warm.hpp): for a store opened with
  // its file out of the cache, where each would be read in turn.
  bool advise_lookups = false;
};

// Threads of one account, or of all accounts when `account` is absent, with
// at least one e-mail that meets every condition of `query` at once; newest
// first, then thread id, then account id. An empty query gives an empty page.
Result<Page<ThreadSummary>> search(Connection& c, const ParsedQuery& query, std::optional<std::string_view> account,
                                   std::optional<std::string_view> cursor, std::uint32_t limit,
                                   SearchPlan plan = SearchPlan::automatic, const SearchTuning& tuning = {});

// The full-text query of the terms (each quoted, the last one a prefix when
// it is a word); empty when no term has text.
std::string match_text(std::span<const SearchTerm> terms);

// --- Accounts, mailboxes, sync state (reader_accounts.cpp) -------------------

Result<std::vector<Account>> list_accounts(Connection& c);
Result<std::vector<jmap::Mailbox>> list_mailboxes(Connection& c, std::string_view account);
Result<std::optional<SyncStateRow>> sync_state(Connection& c, std::string_view account, ObjectType type);

// --- Contacts and calendars (reader_contacts.cpp) ----------------------------

// The contacts of one account or of all, optionally those whose name,
// organisation or an address holds `needle` (compared case-folded).
Result<std::vector<Contact>> list_contacts(Connection& c, std::optional<std::string_view> account,
                                           std::optional<std::string_view> needle);

// Stored addresses of every account that begin with the normalised prefix,
// by address then display name, at most `limit`.
Result<std::vector<AutocompleteHit>> autocomplete(Connection& c, std::string_view prefix, std::uint32_t limit);

// Occurrences of the accounts' events that overlap [start, end), ordered by
// start, end, account id, event id.
Result<std::vector<CalendarEvent>> list_events(Connection& c, std::span<const std::string> accounts, std::int64_t start,
                                               std::int64_t end);

}  // namespace vantle::store::reader
