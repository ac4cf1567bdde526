// Search: threads with at least one e-mail that meets every condition of a
// parsed query at once, newest first, paged like the thread list.
//
// A text query reads the word index's matches in its row order, which is
// about the e-mails' recency (newest first); a query with a sender or
// recipient filter reads the entries that carry the addresses the filter
// matches the same way, when it has no text or fewer of those than the text
// has matches (the word index then answers for the text e-mail by e-mail).
// A last prefix of four or more letters is read as the words it begins.
// While the matches read so far name fewer threads than a page, or the
// threads down to the page's last one are too many to walk, more are read;
// when they end, the threads they name are the page. Otherwise the threads
// are walked newest first down to the page's last named thread: a thread is
// kept when a match read names it, or when one of its e-mails older than
// every match read meets the conditions (the word index answers for that
// e-mail alone). So the first page costs about a page of matches and
// threads, however many e-mails match. A text beside a sender or recipient
// filter whose entries are not many times rarer or more frequent reads both
// lists and looks only at the e-mails both hold; a flagged one keeps of
// its list's entries those the flagged entries' list (`fts_flagged`) holds,
// each looked up by the list's key, an unread one (not flagged) those of
// the unread entries' list (`fts_unread`); beside the links, the word's
// matches are narrowed so before any link is tested against them or looked
// up for them. A match's e-mail is read
// only for another condition: a sender or recipient
// filter whose links were read is decided by them, so a text beside such a
// filter alone reads both lists even when the links are far more (a range
// of row ids at a time: the word's matches of the range, then each link
// tested against them in the statement, so the links are neither kept,
// sorted nor, unless they match, handed back). Other
// queries walk the threads newest first (by threads), each checked against
// the conditions.
// The matches reach the statements as bound JSON arrays of index row ids,
// or as a set a statement's function tests its rows against.
//
// The statement text is assembled from fixed pieces; every value is bound.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <vantle/base/ascii.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

#include "codecs.hpp"
#include "fts.hpp"
#include "reader.hpp"
#include "reader_rows.hpp"
#include "reader_text.hpp"
#include "search_text.hpp"
#include "warm.hpp"

namespace vantle::store::reader {

namespace {

using Param = std::variant<std::monostate, std::string, std::int64_t>;

struct Sql {
  std::string text;
  std::vector<Param> params;

  Sql& add(std::string_view piece) {
    text += piece;
    return *this;
  }
  Sql& add(std::string_view piece, Param p) {
    text += piece;
    params.push_back(std::move(p));
    return *this;
  }
};

// The place of the last term that has a word, or terms.size(): the term a
// prefix belongs to. A term after it ("?", "-", an emoji) matches nothing
// and takes nothing from the word being typed before it.
std::size_t last_with_words(std::span<const SearchTerm> terms) {
  for (std::size_t i = terms.size(); i-- > 0;) {
    bool any = false;
    cut_words(terms[i].text, [&](std::string_view, std::size_t, std::size_t) { any = true; });
    if (any) return i;
  }
  return terms.size();
}

// The terms quoted (each double quote doubled) and joined by blanks; with
// `star_last`, the last term that has a word becomes a prefix when it is a
// word.
std::string quoted_terms(std::span<const SearchTerm> terms, bool star_last) {
  const std::size_t last = star_last ? last_with_words(terms) : terms.size();
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const SearchTerm& term = terms[i];
    if (term.text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char ch : term.text) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    if (i == last && term.kind == SearchTermKind::Word) out += '*';
  }
  return out;
}

// A sender or recipient filter compares with each parsed address of the
// column, its display name and its address apart; the JSON text itself is
// never searched, so key names and punctuation match nothing and quotes or
// backslashes in a value compare with the unescaped text. A column that is
// not a JSON array has no addresses (as it reads everywhere else). Each
// element is an address object or a (name, address) pair. Both sides are
// folded as the words of the index are (vantle_fold), so that a filter
// finds a sender whenever the sender's name typed as words would.
void address_filter(Sql& sql, std::string_view column, const std::string& value) {
  const std::string folded = search_fold(value);
  const std::string col(column);
  // A value without quotes, backslashes and control characters stands in
  // the column's text as it stands in the address (the store writes these
  // columns itself and escapes nothing else), so the folded text must hold
  // it: a cheap test that spares most e-mails the parse.
  if (folded.find_first_of("\"\\") == std::string::npos &&
      std::none_of(folded.begin(), folded.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) {
    sql.add(" AND instr(vantle_fold(" + col + "), ?) > 0", folded);
  }
  sql.add(" AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(" + col + ") THEN CASE json_type(" + col +
              ") WHEN 'array' THEN " + col +
              " END END) a WHERE instr(vantle_fold(CASE a.type WHEN 'object' THEN json_extract(a.value, '$.name')"
              " WHEN 'array' THEN json_extract(a.value, '$[0]') END), ?) > 0",
          folded);
  sql.add(
      " OR instr(vantle_fold(CASE a.type WHEN 'object' THEN json_extract(a.value, '$.email')"
      " WHEN 'array' THEN json_extract(a.value, '$[1]') END), ?) > 0)",
      folded);
}

// The conditions on one e-mail `e` besides the text match and the account.
void email_filters(Sql& sql, const ParsedQuery& q) {
  if (q.unread) sql.add(" AND e.is_seen = 0");
  if (q.flagged) sql.add(" AND e.is_flagged = 1");
  if (q.has_attachment) sql.add(" AND e.has_attachment = 1");
  for (const auto& v : q.from) address_filter(sql, "e.from_json", v);
  for (const auto& v : q.to) address_filter(sql, "e.to_json", v);
  if (q.in) {
    const std::string folded = base::ascii_lower(*q.in);
    sql.add(
        " AND EXISTS (SELECT 1 FROM email_mailboxes em JOIN mailboxes mb"
        " ON mb.account_id = em.account_id AND mb.id = em.mailbox_id"
        " WHERE em.account_id = e.account_id AND em.email_id = e.id AND (lower(mb.name) = ?",
        folded);
    sql.add(" OR mb.role = ?))", folded);
  }
}

constexpr std::string_view thread_columns =
    "SELECT t.id, t.email_ids, t.newest_at, t.email_count, t.unread_count, t.any_flagged, t.any_attachment, "
    "t.account_id";

void after_cursor(Sql& sql, const std::optional<CursorPosition>& position) {
  if (!position) return;
  sql.add(" AND t.newest_at <= ?", position->at);
  sql.add(" AND (t.newest_at < ?", position->at);
  sql.add(" OR t.id > ?)", position->id);
}

// The index's matches: absent without a text to match; a JSON array of
// the entries' row ids otherwise.
using Matches = std::optional<std::string>;

Sql by_matches(const ParsedQuery& q, const Matches& matches, std::optional<std::string_view> account,
               const std::optional<CursorPosition>& position, std::int64_t rows) {
  Sql sql;
  sql.add(thread_columns);
  if (matches) {
    // CROSS JOIN keeps the matches the outer loop.
    sql.add(
        " FROM (SELECT DISTINCT e.account_id AS account_id, e.thread_id AS thread_id FROM json_each(?) f"
        " CROSS JOIN fts_map fm ON fm.rowid = f.value"
        " CROSS JOIN emails e ON e.account_id = fm.account_id AND e.id = fm.email_id WHERE 1 = 1",
        *matches);
  } else {
    sql.add(" FROM (SELECT DISTINCT e.account_id AS account_id, e.thread_id AS thread_id FROM emails e WHERE 1 = 1");
  }
  if (account) sql.add(" AND e.account_id = ?", std::string(*account));
  email_filters(sql, q);
  // A thread after the cursor has all its e-mails at or before the cursor's
  // time (newest_at is the latest of them), so later matches are dropped
  // before their threads are looked up.
  if (position) sql.add(" AND e.received_at <= ?", position->at);
  sql.add(") h CROSS JOIN threads t WHERE t.account_id = h.account_id AND t.id = h.thread_id");
  after_cursor(sql, position);
  sql.add(" ORDER BY t.newest_at DESC, t.id ASC, t.account_id ASC LIMIT ?", rows);
  return sql;
}

Sql by_threads(const ParsedQuery& q, const Matches& matches, const std::string& account,
               const std::optional<CursorPosition>& position, std::int64_t rows) {
  Sql sql;
  sql.add(thread_columns);
  sql.add(" FROM threads t WHERE t.account_id = ?", account);
  after_cursor(sql, position);
  if (matches) {
    // The set is built once per statement. The unary + keeps it a lookup:
    // as an index constraint the planner would seek once for every match,
    // for every e-mail.
    sql.add(
        " AND EXISTS (SELECT 1 FROM emails e CROSS JOIN fts_map fm ON fm.account_id = e.account_id"
        " AND fm.email_id = e.id WHERE e.account_id = t.account_id AND e.thread_id = t.id"
        " AND +fm.rowid IN (SELECT value FROM json_each(?))",
        *matches);
  } else {
    sql.add(" AND EXISTS (SELECT 1 FROM emails e WHERE e.account_id = t.account_id AND e.thread_id = t.id");
  }
  email_filters(sql, q);
  sql.add(") ORDER BY t.newest_at DESC, t.id ASC LIMIT ?", rows);
  return sql;
}

// The threads of one folder, newest first, with an e-mail that meets the
// conditions: a thread is in the folder's list when one of its e-mails lies
// in it, which the mailbox condition asks of the e-mail found. Only for a
// query with neither text nor an address looked up.
Sql by_folder_threads(const ParsedQuery& q, const std::string& account, const std::string& mailbox,
                      const std::optional<CursorPosition>& position, std::int64_t rows) {
  Sql sql;
  sql.add(thread_columns);
  sql.add(" FROM mailbox_threads mt CROSS JOIN threads t WHERE mt.account_id = ?", account);
  sql.add(" AND mt.mailbox_id = ?", mailbox);
  sql.add(" AND t.account_id = mt.account_id AND t.id = mt.thread_id");
  if (position) {
    sql.add(" AND mt.newest_at <= ?", position->at);
    sql.add(" AND (mt.newest_at < ?", position->at);
    sql.add(" OR mt.thread_id > ?)", position->id);
  }
  sql.add(" AND EXISTS (SELECT 1 FROM emails e WHERE e.account_id = t.account_id AND e.thread_id = t.id");
  email_filters(sql, q);
  sql.add(") ORDER BY mt.newest_at DESC, mt.thread_id ASC LIMIT ?", rows);
  return sql;
}

struct SearchRow {
  ThreadRow thread;
  std::string account;
};

Result<Statement> prepared(Connection& c, const Sql& sql) {
  auto st = c.prepare(sql.text);
  if (!st) return std::unexpected(st.error());
  int index = 1;
  for (const Param& p : sql.params) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            st->bind(index, std::nullopt);
          } else {
            st->bind(index, v);
          }
        },
        p);
    ++index;
  }
  return std::move(*st);
}

Result<std::vector<SearchRow>> run(Connection& c, const Sql& sql) {
  auto st = prepared(c, sql);
  if (!st) return std::unexpected(st.error());
  std::vector<SearchRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read_thread_row(*st);
    if (!row) return std::unexpected(row.error());
    auto account = st->get<std::string>(7);
    if (!account) return std::unexpected(account.error());
    rows.push_back({std::move(*row), std::move(*account)});
  }
}

// The account's mailboxes that the mailbox condition names (by name, ASCII
// case ignored, or by role).
Result<std::vector<std::string>> folders_named(Connection& c, const std::string& account, const std::string& in) {
  auto st = c.prepare("SELECT id FROM mailboxes WHERE account_id = :account AND (lower(name) = :in OR role = :in)");
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account).bind(":in", base::ascii_lower(in)).all<std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (auto& [id] : *rows) out.push_back(std::move(id));
  return out;
}

// The accounts that have threads, by a walk over the key's first column
// that costs one index seek per account.
Result<std::vector<std::string>> accounts_with_threads(Connection& c) {
  auto st = c.prepare(
      "WITH RECURSIVE a(id) AS (SELECT min(account_id) FROM threads"
      " UNION ALL SELECT (SELECT min(account_id) FROM threads WHERE account_id > a.id) FROM a WHERE a.id IS NOT NULL)"
      " SELECT id FROM a WHERE id IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  auto rows = st->all<std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& [id] : *rows) out.push_back(std::move(id));
  return out;
}

// The row ids of the index entries that match, as a JSON array, and how many.
Result<std::pair<std::string, std::int64_t>> index_matches(Connection& c, const std::string& match) {
  auto st = c.prepare("SELECT rowid FROM emails_fts(:match)");
  if (!st) return std::unexpected(st.error());
  st->bind(":match", match);
  std::string ids = "[";
  std::int64_t n = 0;
  for (;;) {
    auto rowid = st->next_value<std::int64_t>();
    if (!rowid) return std::unexpected(rowid.error());
    if (!*rowid) break;
    if (n++ > 0) ids += ',';
    ids += std::to_string(**rowid);
  }
  ids += ']';
  return std::pair(std::move(ids), n);
}

// The threads of one account that a newest-first walk keeps: those named
// by the matches read (`named`, a JSON array of thread ids), and those with
// a matching e-mail that was not read, down to `bound` (the page's last
// named thread's time).
// Where the newest-first plan reads its matches: the word index, whose
// matches match, or the entries that carry the addresses a sender or
// recipient filter matches (`field` 0 for senders, 1 for "to" recipients;
// `address_ids` a JSON array), which the filters then decide.
// `words`: the query's text, which every e-mail found must hold; where the
// source is not the word index, or for e-mails not read from it, the word
// index answers for each e-mail alone.
// `both`: the word index's matches that also carry one of the addresses
// (read a range of row ids at a time, as the addresses are): those the
// word index and the links both hold, which the filters then decide.
// `flagged`: only the flagged e-mails' entries (those the source reads
// that `fts_flagged` holds, each looked up by its key): a word's flagged
// matches cost about what its index list costs, however many of its
// e-mails are not flagged.
// `unread`: the entries that are unread (`fts_unread`), the source's own
// narrowed by that list the same way; the flagged list alone when both
// flags are asked for (the sparser as a rule), and the e-mail itself then
// says whether it is unread.
struct Source {
  enum class Kind : bool { words, addresses } kind = Kind::words;
  std::string match;
  std::string address_ids;
  std::vector<std::int64_t> address_list;  // the same ids
  int field = 0;
  std::string words;
  bool both = false;
  bool flagged = false;
  bool unread = false;
  bool reads_words() const { return kind == Kind::words; }
  // Whether the entries come through the list of a flag.
  bool listed() const { return flagged || unread; }
};

// The e-mail `e` holds the text `words` (a match text as match_text writes
// it), checked on its own columns: its envelope first, its body only when
// the envelope alone does not hold it.
void text_held(Sql& sql, const std::string& words) {
  sql.add(" AND (vantle_text_holds(?, e.subject, e.from_json, e.to_json, NULL)", words);
  sql.add(
      " OR vantle_text_holds(?, e.subject, e.from_json, e.to_json, (SELECT b.text_body FROM email_bodies b"
      " WHERE b.account_id = e.account_id AND b.email_id = e.id)))",
      words);
}

void words_held(Sql& sql, const Source& source) { text_held(sql, source.words); }

// The latest receipt time of the entries with a row id above `rowid`: the
// latest of their blocks; absent when there are none.
Result<std::optional<std::int64_t>> latest_time_after(Connection& c, std::int64_t rowid) {
  if (rowid == std::numeric_limits<std::int64_t>::max()) return std::optional<std::int64_t>();
  auto st = c.prepare("SELECT max(max_time) FROM fts_blocks WHERE block >= :block");
  if (!st) return std::unexpected(st.error());
  auto t = st->bind(":block", (rowid + 1) >> fts_block_shift).next_value<std::optional<std::int64_t>>();
  if (!t) return std::unexpected(t.error());
  if (!*t || !**t) return std::optional<std::int64_t>();
  return ***t;
}

// The lowest row id an entry received at `at` or before can have: the
// first of the first block that ever held one; the greatest id when none.
Result<std::int64_t> first_rowid_at_or_before(Connection& c, std::int64_t at) {
  auto st = c.prepare("SELECT min(block) FROM fts_blocks WHERE min_time <= :at");
  if (!st) return std::unexpected(st.error());
  auto block = st->bind(":at", at).next_value<std::optional<std::int64_t>>();
  if (!block) return std::unexpected(block.error());
  if (!*block || !**block) return std::numeric_limits<std::int64_t>::max();
  return ***block << fts_block_shift;
}

Sql walk_threads(const ParsedQuery& q, const Source& source, const std::string& account, const std::string& named,
                 std::int64_t last_read, std::optional<std::int64_t> unread_until, std::optional<std::int64_t> bound,
                 const std::optional<CursorPosition>& position, std::int64_t rows) {
  Sql sql;
  sql.add(thread_columns);
  sql.add(" FROM threads t WHERE t.account_id = ?", account);
  after_cursor(sql, position);
  if (bound) sql.add(" AND t.newest_at >= ?", *bound);
  sql.add(" AND (t.id IN (SELECT value FROM json_each(?))", named);
  if (!unread_until) {
    // Every entry was read.
    sql.add(") ORDER BY t.newest_at DESC, t.id ASC LIMIT ?", rows);
    return sql;
  }
  // Every match not read has a greater row id, so it was received no later
  // than the latest time of the blocks from there on: a thread whose e-mails
  // are all newer costs one index seek, and one of a single e-mail (received
  // at the thread's time) none.
  sql.add(" OR ((t.email_count > 1 OR t.newest_at <= ?)", *unread_until);
  sql.add(
      " AND EXISTS (SELECT 1 FROM emails e CROSS JOIN fts_map fm ON fm.account_id = e.account_id"
      " AND fm.email_id = e.id WHERE e.account_id = t.account_id AND e.thread_id = t.id AND e.received_at <= ?",
      *unread_until);
  sql.add(" AND fm.rowid > ?", last_read);
  if (!source.words.empty()) words_held(sql, source);
  email_filters(sql, q);
  sql.add("))) ORDER BY t.newest_at DESC, t.id ASC LIMIT ?", rows);
  return sql;
}

// Whether the address links decide the query's sender and recipient
// filters for an entry the source read: when it has none, or when its one
// filter is the source's. An entry read from the links carries an address
// whose folded name or address holds the folded value, which is what the
// filter asks of an element of the e-mail's column: the column is the
// store's JSON of the same addresses, and it escapes nothing but quotes,
// backslashes and control characters (the column's text is tested for the
// value only when the value holds none of them), so the filter holds for
// the e-mail as well.
bool links_decide(const ParsedQuery& q, const Source& source) {
  if (q.from.empty() && q.to.empty()) return true;
  if (source.reads_words() && !source.both) return false;
  return source.field == 0 ? q.from.size() == 1 && q.to.empty() : q.to.size() == 1 && q.from.empty();
}

// The threads, after the cursor, that a batch of matches names: each
// thread of a match that meets the other conditions, once.
// Whether a match's own e-mail must be looked at: for the text, when the
// source is not the word index, or for the other conditions. A flag read
// from the flagged list and a filter the links decide need no look.
bool checks_email(const ParsedQuery& q, const Source& source) {
  return (!source.reads_words() && !source.words.empty()) || (q.unread && !source.unread) ||
         (q.flagged && !source.flagged) || q.has_attachment || !links_decide(q, source) || q.in;
}

// named_threads reads each thread's recency from idx_threads_newest, one
// page a match; left to itself the planner (without statistics) takes the
// key's unique index and then the row, two.
// With `floor` (the time of the page's last thread once a page is named),
// only the threads that can still enter the page come back.
Sql named_threads(const ParsedQuery& q, const Source& source, const std::string& ids,
                  std::optional<std::string_view> account, const std::optional<CursorPosition>& position,
                  std::optional<std::int64_t> floor) {
  Sql sql;
  if (!checks_email(q, source)) {
    // A match of the text alone, or of the text and an address the links
    // hold: the map names its thread, and the e-mail's own row (the widest
    // read of all) stays unread.
    sql.add(
        "SELECT DISTINCT t.account_id, t.id, t.newest_at FROM json_each(?) f"
        " CROSS JOIN fts_map fm ON fm.rowid = f.value"
        " CROSS JOIN threads t INDEXED BY idx_threads_newest ON t.account_id = fm.account_id AND t.id = fm.thread_id"
        " WHERE 1 = 1",
        ids);
    if (account) sql.add(" AND fm.account_id = ?", std::string(*account));
    after_cursor(sql, position);
    if (floor) sql.add(" AND t.newest_at >= ?", *floor);
    return sql;
  }
  sql.add(
      "SELECT DISTINCT t.account_id, t.id, t.newest_at FROM json_each(?) f"
      " CROSS JOIN fts_map fm ON fm.rowid = f.value"
      " CROSS JOIN emails e ON e.account_id = fm.account_id AND e.id = fm.email_id"
      " CROSS JOIN threads t INDEXED BY idx_threads_newest ON t.account_id = e.account_id AND t.id = e.thread_id"
      " WHERE 1 = 1",
      ids);
  if (account) sql.add(" AND e.account_id = ?", std::string(*account));
  if (!source.reads_words() && !source.words.empty()) words_held(sql, source);
  email_filters(sql, q);
  if (position) sql.add(" AND e.received_at <= ?", position->at);
  after_cursor(sql, position);
  if (floor) sql.add(" AND t.newest_at >= ?", *floor);
  return sql;
}

// A search soon after the open, with the file taken to be out of the
// operating system's cache, asks for the pages its look-ups will read before
// they read them one at a time (warm.hpp): a batch's rows of the map, then
// (the rows read once they are in) the threads' recency by the threads
// those rows name; the page's threads by their key, then their rows; the
// page's e-mails by their threads, then theirs. Each step reads what the
// one before asked for, all of it side by side. A match's e-mail is asked
// for when the query reads it.
class Advice {
 public:
  // Nothing is asked for when `on` is false or the file has no name.
  static Result<Advice> of(Connection& c, bool on) {
    Advice a;
    if (!on) return a;
    const char* file = sqlite3_db_filename(c.handle(), "main");
    if (!file || !*file) return a;
    a.file_ = file;
    auto st = c.prepare(
        "SELECT name, rootpage FROM sqlite_schema WHERE name IN ('fts_map', 'idx_threads_newest', 'threads', "
        "'sqlite_autoindex_threads_1', 'emails', 'idx_emails_thread_date', 'fts_flagged', 'fts_unread', "
        "'email_addresses', 'email_addresses_new', 'idx_threads_recency', 'addresses', 'sqlite_autoindex_emails_1')");
    if (!st) return std::unexpected(st.error());
    auto rows = st->all<std::string, std::int64_t>();
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [name, root] : *rows) {
      if (root >= 1 && root <= std::numeric_limits<std::uint32_t>::max()) {
        a.roots_[name] = static_cast<std::uint32_t>(root);
      }
    }
    return a;
  }

  bool on() const { return !file_.empty(); }

  // Before the entries `rowids` are looked up in the list of flagged or of
  // unread entries `list`.
  void listed(std::string_view list, const std::vector<std::int64_t>& rowids) const {
    if (on()) (void)rows(std::string(list), rowids);
  }

  // Before the list `list` is read whole.
  void whole(std::string_view list) const {
    if (!on()) return;
    if (const auto r = root(std::string(list))) (void)detail::advise_tree(file_, *r);
  }

  // Before the addresses whose pieces match `pieces` are looked up by
  // their ids: the matches' rows.
  Result<void> addresses(Connection& c, const std::string& pieces) const {
    if (!on()) return {};
    return rows_of(c, "addresses", "SELECT rowid FROM addresses_fts(?)", pieces);
  }

  // Before the links of `addresses` in `field` from the entry `lo` to
  // below `hi` are read, in both tables of links.
  // Called for each range a search reads: nothing is copied unless hints are on.
  void links(const std::vector<std::int64_t>& of, int field, std::int64_t lo, std::int64_t hi) const {
    if (!on() || lo >= hi || of.empty()) return;
    std::vector<std::int64_t> addresses = of;
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::vector<detail::KeyRange> ranges;
    ranges.reserve(addresses.size());
    for (const std::int64_t a : addresses)
      ranges.push_back({{a, std::int64_t{field}, lo}, {a, std::int64_t{field}, hi - 1}});
    for (const char* tree : {"email_addresses", "email_addresses_new"}) {
      if (const auto r = root(tree)) (void)detail::advise_ranges(file_, *r, ranges);
    }
  }

  // Before the link of each of `addresses` in `field` to each of `entries`
  // (in order) is looked up.
  void linked(const std::vector<std::int64_t>& of, int field, const std::vector<std::int64_t>& entries) const {
    if (!on() || of.empty() || entries.empty()) return;
    std::vector<std::int64_t> addresses = of;
    std::sort(addresses.begin(), addresses.end());
    std::vector<detail::KeyRange> keys;
    keys.reserve(addresses.size() * entries.size());
    for (const std::int64_t a : addresses) {
      for (const std::int64_t e : entries) {
        std::vector<detail::KeyValue> key = {a, std::int64_t{field}, e};
        keys.push_back({key, key});
      }
    }
    if (const auto r = root("email_addresses")) (void)detail::advise_ranges(file_, *r, keys);
  }

  // Before the threads of `account` after the cursor and not before
  // `bound` are counted or walked newest first, up to `most` of them.
  void recency(const std::string& account, const std::optional<CursorPosition>& position, std::int64_t bound,
               std::int64_t most) const {
    if (!on()) return;
    const auto r = root("idx_threads_recency");
    if (!r) return;
    detail::KeyRange range{{account}, {account, bound}};
    if (position) range.from.emplace_back(position->at);
    // Some sixty entries to a leaf here, half as many allowed for; the count
    // ends at `most`.
    const auto leaves = static_cast<std::size_t>(std::max<std::int64_t>(most, 0) / 32 + 1);
    (void)detail::advise_ranges(file_, *r, {range}, {false, true}, leaves);
  }

  // Before named_threads: the matches `rowids` (also as the JSON array
  // `ids`), with `emails` their e-mails as well (which the statement reads
  // when a condition asks for the e-mail's own columns).
  Result<void> matches(Connection& c, std::vector<std::int64_t> rowids, const std::string& ids, bool emails) const {
    if (!on() || !rows("fts_map", std::move(rowids))) return {};
    if (emails) {
      auto r = keys_of(
          c, "sqlite_autoindex_emails_1",
          "SELECT fm.account_id, fm.email_id FROM json_each(?) f CROSS JOIN fts_map fm ON fm.rowid = f.value", ids);
      if (!r) return r;
      r = rows_of(c, "emails",
                  "SELECT e.rowid FROM json_each(?) f CROSS JOIN fts_map fm ON fm.rowid = f.value CROSS JOIN emails e "
                  "INDEXED BY sqlite_autoindex_emails_1 ON e.account_id = fm.account_id AND e.id = fm.email_id",
                  ids);
      if (!r) return r;
    }
    return keys_of(c, "idx_threads_newest",
                   "SELECT fm.account_id, fm.thread_id FROM json_each(?) f CROSS JOIN fts_map fm ON fm.rowid = f.value",
                   ids);
  }

  // Before the rows of the threads `ids` of `account` (`list`, as a JSON
  // array) are read by their key.
  Result<void> threads(Connection& c, const std::string& account, const std::vector<std::string>& ids,
                       const std::string& list) const {
    if (!on()) return {};
    if (!keys("sqlite_autoindex_threads_1", account, ids)) return {};
    return rows_of(c, "threads",
                   "SELECT rowid FROM threads INDEXED BY sqlite_autoindex_threads_1 WHERE account_id = ? AND id IN "
                   "(SELECT value FROM json_each(?))",
                   account, list);
  }

  // Before the e-mails of the threads of a page are read (reader_threads).
  Result<void> envelopes(Connection& c, const std::vector<SearchRow>& rows_shown) const {
    if (!on()) return {};
    std::map<std::string, std::vector<std::string>> by_account;
    for (const SearchRow& r : rows_shown) {
      // A long thread reads only some of its e-mails.
      if (r.thread.email_count <= long_thread_emails) by_account[r.account].push_back(r.thread.id);
    }
    for (const auto& [account, ids] : by_account) {
      auto list = encode_id_list(ids);
      if (!list) return std::unexpected(StoreError(list.error()));
      if (!keys("idx_emails_thread_date", account, ids)) return {};
      auto r = rows_of(c, "emails",
                       "SELECT rowid FROM emails INDEXED BY idx_emails_thread_date WHERE account_id = ? AND "
                       "thread_id IN (SELECT value FROM json_each(?))",
                       account, *list);
      if (!r) return r;
    }
    return {};
  }

 private:
  std::optional<std::uint32_t> root(const std::string& name) const {
    const auto it = roots_.find(name);
    if (it == roots_.end()) return std::nullopt;
    return it->second;
  }
  // False when the tree is not there or nothing could be asked for.
  bool rows(const std::string& tree, std::vector<std::int64_t> rowids) const {
    const auto r = root(tree);
    return r && !detail::advise_rows(file_, *r, std::move(rowids)).empty();
  }
  bool keys(const std::string& tree, std::vector<std::pair<std::string, std::string>> keys) const {
    const auto r = root(tree);
    if (!r || keys.empty()) return false;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return !detail::advise_keys(file_, *r, keys).empty();
  }
  bool keys(const std::string& tree, const std::string& account, const std::vector<std::string>& ids) const {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(ids.size());
    for (const std::string& id : ids) pairs.emplace_back(account, id);
    return keys(tree, std::move(pairs));
  }
  // The statement's rows (its one value bound to `ids`) are the keys, two
  // texts each, asked for in `tree`.
  Result<void> keys_of(Connection& c, const std::string& tree, std::string_view sql, std::string_view ids) const {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, ids);
    auto found = st->all<std::string, std::string>();
    if (!found) return std::unexpected(found.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(found->size());
    for (auto& [a, b] : *found) pairs.emplace_back(std::move(a), std::move(b));
    (void)keys(tree, std::move(pairs));
    return {};
  }
  // The statement's rows (its values bound to `values` in turn) are the row ids
  // asked for in `tree`.
  template <class... Values>
  Result<void> rows_of(Connection& c, const std::string& tree, std::string_view sql, const Values&... values) const {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int at = 0;
    (st->bind(++at, values), ...);
    auto found = st->all<std::int64_t>();
    if (!found) return std::unexpected(found.error());
    std::vector<std::int64_t> rowids;
    rowids.reserve(found->size());
    for (const auto& [r] : *found) rowids.push_back(r);
    (void)rows(tree, std::move(rowids));
    return {};
  }

  std::string file_;
  std::map<std::string, std::uint32_t> roots_;
};

struct Named {
  std::int64_t newest_at;
  std::string id;
  std::string account;
  auto operator<=>(const Named& o) const {
    // Page order: newest first, then thread id, then account.
    if (newest_at != o.newest_at) return o.newest_at <=> newest_at;
    return std::tie(id, account) <=> std::tie(o.id, o.account);
  }
  bool operator==(const Named&) const = default;
};

// How many threads of the accounts lie after the cursor and not before
// `bound`, counted up to `most` + 1.
Result<std::int64_t> threads_down_to(Connection& c, const std::vector<std::string>& accounts, std::int64_t bound,
                                     const std::optional<CursorPosition>& position, std::int64_t most,
                                     const Advice& advice) {
  std::int64_t n = 0;
  for (const std::string& a : accounts) {
    advice.recency(a, position, bound, most + 1 - n);
    Sql sql;
    sql.add("SELECT count(*) FROM (SELECT 1 FROM threads t WHERE t.account_id = ?", a);
    after_cursor(sql, position);
    sql.add(" AND t.newest_at >= ?", bound);
    sql.add(" LIMIT ?)", most + 1 - n);
    auto st = prepared(c, sql);
    if (!st) return std::unexpected(st.error());
    auto count = st->next_value<std::int64_t>();
    if (!count) return std::unexpected(count.error());
    n += count->value_or(0);
    if (n > most) break;
  }
  return n;
}

Result<std::vector<SearchRow>> by_walk(Connection& c, const ParsedQuery& q, const Source& source,
                                       const std::vector<std::string>& accounts, const std::set<Named>& named,
                                       std::int64_t last_read, std::optional<std::int64_t> bound,
                                       const std::optional<CursorPosition>& position, std::int64_t rows_wanted) {
  auto unread_until = latest_time_after(c, last_read);
  if (!unread_until) return std::unexpected(unread_until.error());
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    std::vector<std::string> of_account;
    for (const Named& n : named) {
      if (n.account == a) of_account.push_back(n.id);
    }
    auto ids = encode_id_list(of_account);
    if (!ids) return std::unexpected(StoreError(ids.error()));
    auto found = run(c, walk_threads(q, source, a, *ids, last_read, *unread_until, bound, position, rows_wanted));
    if (!found) return std::unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(rows));
  }
  return rows;
}

// The rows of the named threads.
Result<std::vector<SearchRow>> named_rows(Connection& c, const std::vector<std::string>& accounts,
                                          const std::set<Named>& named, const Advice& advice) {
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    std::vector<std::string> of_account;
    for (const Named& n : named) {
      if (n.account == a) of_account.push_back(n.id);
    }
    if (of_account.empty()) continue;
    auto ids = encode_id_list(of_account);
    if (!ids) return std::unexpected(StoreError(ids.error()));
    if (auto r = advice.threads(c, a, of_account, *ids); !r) return std::unexpected(r.error());
    Sql sql;
    sql.add(thread_columns);
    // By the key, one lookup per id, whatever the statistics say.
    sql.add(" FROM threads t INDEXED BY sqlite_autoindex_threads_1 WHERE t.account_id = ?", a);
    sql.add(" AND t.id IN (SELECT value FROM json_each(?))", *ids);
    auto found = run(c, sql);
    if (!found) return std::unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(rows));
  }
  return rows;
}

void sort_rows(std::vector<SearchRow>& rows, std::int64_t rows_wanted) {
  std::sort(rows.begin(), rows.end(), [](const SearchRow& x, const SearchRow& y) {
    return Named{x.thread.newest_at, x.thread.id, x.account} < Named{y.thread.newest_at, y.thread.id, y.account};
  });
  if (static_cast<std::int64_t>(rows.size()) > rows_wanted) rows.resize(static_cast<std::size_t>(rows_wanted));
}

// Row ids as a JSON array.
std::string rowid_array(std::span<const std::int64_t> rowids) {
  std::string out = "[";
  for (const std::int64_t r : rowids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(r);
  }
  return out + "]";
}

// The entries of a range of row ids that carry one of the addresses, in
// both tables of links: the folded links of the addresses `:read` (a JSON
// array; beside a word, the others are looked up), the new ones of all
// (`:ids`); with `by_address`, each with its address.
std::string links_in_range(bool by_address, bool in_entries) {
  const std::string columns = by_address ? "address_id, entry" : "entry";
  const std::string held = in_entries ? " AND vantle_holds_entry(:entries, entry)" : "";
  return "SELECT " + columns +
         " FROM email_addresses WHERE address_id IN (SELECT value FROM json_each(:read)) "
         "AND field = :field AND entry >= :lo AND entry < :hi" +
         held + " UNION ALL SELECT " + columns +
         " FROM email_addresses_new WHERE address_id IN (SELECT value FROM json_each(:ids)) "
         "AND field = :field AND entry >= :lo AND entry < :hi" +
         held;
}

// The source's entries in row id order from `from` on. The word index gives
// them in that order; the entries of a set of addresses come a range of row
// ids at a time (each address's entries are in order, the set's are not,
// nor those of the new links beside the folded ones), the range doubling as
// it goes.
class Candidates {
 public:
  Candidates(const Source& source, std::int64_t from, std::int64_t marked_ids, const Advice& advice)
      : source_(source), from_(from), marked_ids_(marked_ids), advice_(advice) {}

  Result<std::optional<std::int64_t>> next(Connection& c) {
    if (source_.reads_words() && !source_.both) {
      // A word's matches, or its flagged or unread ones: one stream.
      if (!words_)
        if (auto r = open_words(c, from_, flag_list()); !r) return std::unexpected(r.error());
      auto rowid = words_->next_value<std::int64_t>();
      if (!rowid) return std::unexpected(rowid.error());
      return *rowid;
    }
    while (at_ == window_.size()) {
      if (ended_) return std::optional<std::int64_t>();
      if (auto r = read_window(c); !r) return std::unexpected(r.error());
    }
    return window_[at_++];
  }

 private:
  Result<void> read_window(Connection& c) {
    if (!last_) {
      // Two statements: min() and max() together make a scan.
      std::optional<std::int64_t> ends[2];
      for (int i = 0; i < 2; ++i) {
        auto st = c.prepare(i == 0 ? "SELECT min(rowid) FROM fts_map" : "SELECT max(rowid) FROM fts_map");
        if (!st) return std::unexpected(st.error());
        auto v = st->next_value<std::optional<std::int64_t>>();
        if (!v) return std::unexpected(v.error());
        if (*v) ends[i] = **v;
      }
      if (!ends[0] || !ends[1]) {
        ended_ = true;
        return {};
      }
      lo_ = std::max(from_, *ends[0]);
      last_ = *ends[1];
    }
    window_.clear();
    at_ = 0;
    if (lo_ > *last_) {
      ended_ = true;
      return {};
    }
    const std::int64_t hi = *last_ - lo_ < span_ ? *last_ + 1 : lo_ + span_;
    if (source_.both) {
      if (auto r = read_both(c, hi); !r) return r;
      // Past the word's last match, no entry is both lists'.
      if (words_ended_ && !next_word_) ended_ = true;
    } else {
      advice_.links(source_.address_list, source_.field, lo_, hi);
      auto st = c.prepare(links_in_range(false, false));
      if (!st) return std::unexpected(st.error());
      st->bind(":read", source_.address_ids).bind(":ids", source_.address_ids).bind(":field", source_.field);
      st->bind(":lo", lo_).bind(":hi", hi);
      for (;;) {
        auto entry = st->next_value<std::int64_t>();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) break;
        window_.push_back(**entry);
      }
      std::sort(window_.begin(), window_.end());
      window_.erase(std::unique(window_.begin(), window_.end()), window_.end());
    }
    // Of those, the flagged or unread ones (beside a word, its matches
    // were narrowed by the list already).
    if (source_.listed() && !source_.both && !window_.empty())
      if (auto r = keep_in(c, flag_list()); !r) return r;
    lo_ = hi;
    span_ *= 2;
    return {};
  }

  // The lists of the flagged and of the unread entries, as a statement
  // names them.
  static constexpr std::string_view flagged_list = "fts_flagged";
  static constexpr std::string_view unread_list = "fts_unread";
  // The list the source's entries come through; empty for none.
  std::string_view flag_list() const {
    return source_.flagged ? flagged_list : source_.unread ? unread_list : std::string_view();
  }

  // Keeps of the window the entries that `list` holds, each looked up by
  // the list's key, in one statement for the window (a statement run for
  // each entry cost eight times the seek itself: a word of 10,000 e-mails
  // in a million, 87 of its 123 ms). The list's range of row ids is not
  // read: its plan would follow the statistics, and a list that held one
  // or two entries when they were gathered is then read whole for every
  // window (one of three to eight, from the range's start to its own end).
  // The rowid search an IN list makes on the table has no plan to choose.
  Result<void> keep_in(Connection& c, std::string_view list) {
    advice_.listed(list, window_);
    auto st = c.prepare("SELECT value FROM json_each(:ids) WHERE value IN (SELECT entry FROM " + std::string(list) +
                        ")");
    if (!st) return std::unexpected(st.error());
    st->bind(":ids", rowid_array(window_));
    return keep_listed(*st);
  }

  static Result<void> append_all(Statement& st, std::vector<std::int64_t>& into) {
    for (;;) {
      auto rowid = st.next_value<std::int64_t>();
      if (!rowid) return std::unexpected(rowid.error());
      if (!*rowid) return {};
      into.push_back(**rowid);
    }
  }

  // The range's entries that the word index and the links both hold, for a
  // text beside the addresses: the word's matches first (the fewer, as a
  // rule), then each link looked up among them, so that the links, which
  // may be a hundred times as many, are neither kept nor sorted; a range
  // without a match reads no link. An address whose folded links outnumber
  // the word's matches many times over (a short sender's most frequent
  // address: one e-mail in nine) is not read but looked up by its key for
  // each match, a seek instead of some tens of links read; which ones, the
  // ranges read first tell.
  Result<void> read_both(Connection& c, std::int64_t hi) {
    std::vector<std::int64_t> words;
    if (auto r = words_below(c, hi, words); !r) return r;
    if (words.empty()) return {};
    if (read_ids_.empty()) {
      read_ids_ = source_.address_ids;
      read_list_ = source_.address_list;
    }
    const bool tally = !sorted_out_;
    // A range of some million row ids marks the matches in a bitmap of it
    // (a link costs a load); a wider one, of a store of many millions of
    // e-mails, looks each link up in the sorted matches.
    std::vector<std::uint64_t> marked;
    if (hi - lo_ <= marked_ids_) {
      marked.resize(static_cast<std::size_t>((hi - lo_ + 63) / 64));
      for (std::int64_t w : words) {
        const auto bit = static_cast<std::uint64_t>(w - lo_);
        marked[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
    }
    const EntrySet matches_set{lo_, marked, words};
    // Once the links are no longer counted, the statement tests each link
    // against the matches itself and hands back only those it holds: a word
    // of 10,000 e-mails in a million beside a short sender, 5% fewer
    // instructions. The frequent addresses stay looked up: their links
    // tested so cost a quarter more than the seeks.
    advice_.links(read_list_, source_.field, lo_, hi);
    advice_.linked(looked_up_, source_.field, words);
    auto st = c.prepare(links_in_range(tally, !tally));
    if (!st) return std::unexpected(st.error());
    st->bind(":read", read_ids_).bind(":ids", source_.address_ids).bind(":field", source_.field);
    st->bind(":lo", lo_).bind(":hi", hi);
    if (!tally) st->bind_pointer(":entries", &matches_set, entry_set_type);
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto entry = st->get<std::int64_t>(tally ? 1 : 0);
      if (!entry) return std::unexpected(entry.error());
      if (tally) {
        auto address = st->get<std::int64_t>(0);
        if (!address) return std::unexpected(address.error());
        ++links_of_[*address];
      }
      if (!tally || matches_set.holds(*entry)) window_.push_back(*entry);
    }
    const std::string matches = looked_up_.empty() ? std::string() : rowid_array(words);
    // Joined, not an EXISTS for each match: the subquery's start for each
    // match cost about a tenth of the seek itself.
    for (const std::int64_t address : looked_up_) {
      auto held = c.prepare(
          "SELECT a.entry FROM json_each(:words) j CROSS JOIN email_addresses a "
          "ON a.address_id = :address AND a.field = :field AND a.entry = j.value");
      if (!held) return std::unexpected(held.error());
      held->bind(":words", matches).bind(":address", address).bind(":field", source_.field);
      if (auto r = append_all(*held, window_); !r) return r;
    }
    std::sort(window_.begin(), window_.end());
    window_.erase(std::unique(window_.begin(), window_.end()), window_.end());
    if (tally) {
      words_read_ += static_cast<std::int64_t>(words.size());
      if (words_read_ >= evidence || most_links() > links_per_match * evidence) sort_out_addresses();
    }
    return {};
  }

  // The word index's matches from `from` on, in row id order, as one
  // statement: the index's lists of the words are looked up once (a typed
  // word stands for the words it begins), where a statement for each range
  // looked them up again. With `list`, only those the list holds, each
  // looked up by the list's key (the unary + keeps the list out of the
  // index's constraints, which would ask the index for each of the list's
  // entries).
  Result<void> open_words(Connection& c, std::int64_t from, std::string_view list) {
    std::string sql = "SELECT rowid FROM emails_fts(:match) WHERE rowid >= :from";
    if (!list.empty()) {
      // The statement reads the list whole.
      advice_.whole(list);
      sql += " AND +rowid IN (SELECT entry FROM " + std::string(list) + ")";
    }
    auto st = c.prepare(sql + " ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    st->bind(":match", source_.match).bind(":from", from);
    words_.emplace(std::move(*st));
    return {};
  }

  // The word index's matches below `hi`, read on from the last range's;
  // with a flag, only those its list holds, so that the links are tested
  // and the frequent addresses looked up for those alone.
  Result<void> words_below(Connection& c, std::int64_t hi, std::vector<std::int64_t>& into) {
    if (!words_)
      if (auto r = open_words(c, lo_, flag_list()); !r) return r;
    for (;;) {
      if (!next_word_) {
        // A statement stepped past its end starts again.
        if (words_ended_) return {};
        auto rowid = words_->next_value<std::int64_t>();
        if (!rowid) return std::unexpected(rowid.error());
        if (!*rowid) {
          words_ended_ = true;
          return {};
        }
        next_word_ = **rowid;
      }
      if (*next_word_ >= hi) return {};
      into.push_back(*next_word_);
      next_word_.reset();
    }
  }

  // Once the ranges read hold enough of the word's matches, or an address
  // more links than enough matches would make worth reading (a word's
  // flagged matches are sparse, and each range counted reads every link):
  // the addresses whose links were more than eight for each of those
  // matches are looked up from then on, the others read. A link read and
  // handed back costs about 1,500 instructions, a match looked up among an
  // address's links about 5,000, and the look-ups land on pages of their
  // own.
  static constexpr std::int64_t links_per_match = 8;

  std::int64_t most_links() const {
    std::int64_t most = 0;
    for (const auto& [address, links] : links_of_) most = std::max(most, links);
    return most;
  }

  void sort_out_addresses() {
    std::vector<std::int64_t> read;
    for (const std::int64_t address : source_.address_list) {
      const auto found = links_of_.find(address);
      if (found != links_of_.end() && found->second > links_per_match * words_read_) {
        looked_up_.push_back(address);
      } else {
        read.push_back(address);
      }
    }
    read_ids_ = rowid_array(read);
    read_list_ = std::move(read);
    links_of_.clear();
    sorted_out_ = true;
  }

  // The matches the ranges read before the addresses are sorted out.
  static constexpr std::int64_t evidence = 16;

  // Keeps of the window only the row ids the statement lists (in order).
  Result<void> keep_listed(Statement& listed) {
    std::size_t kept = 0;
    for (std::size_t at = 0;;) {
      auto rowid = listed.next_value<std::int64_t>();
      if (!rowid) return std::unexpected(rowid.error());
      if (!*rowid) break;
      while (at < window_.size() && window_[at] < **rowid) ++at;
      if (at == window_.size()) break;
      if (window_[at] == **rowid) window_[kept++] = window_[at++];
    }
    window_.resize(kept);
    return {};
  }

  const Source& source_;
  std::int64_t from_;
  std::int64_t marked_ids_;
  const Advice& advice_;
  std::optional<Statement> words_;
  // The word index's match read past the last range, beside the links,
  // and whether its matches ended.
  std::optional<std::int64_t> next_word_;
  bool words_ended_ = false;
  std::vector<std::int64_t> window_;
  std::size_t at_ = 0;
  std::int64_t lo_ = 0;
  std::optional<std::int64_t> last_;
  std::int64_t span_ = 4096;
  bool ended_ = false;
  // Beside a word: the addresses whose folded links are read (a JSON
  // array), those looked up for each match instead, and until they are
  // sorted out the links read of each address and the matches beside them.
  std::string read_ids_;
  std::vector<std::int64_t> read_list_;  // the same ids
  std::vector<std::int64_t> looked_up_;
  std::map<std::int64_t, std::int64_t> links_of_;
  std::int64_t words_read_ = 0;
  bool sorted_out_ = false;
};

// The newest-first plan (see the top of the file). Rows in page order, at
// most `rows_wanted` of them.
Result<std::vector<SearchRow>> newest_first(Connection& c, const ParsedQuery& q, const Source& source,
                                            std::optional<std::string_view> account,
                                            const std::optional<CursorPosition>& position, std::int64_t rows_wanted,
                                            const SearchTuning& tuning, const Advice& advice) {
  // A thread after the cursor has no e-mail received after the cursor's
  // time, and those e-mails' row ids are at least the first of the first
  // block that holds one.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  if (position) {
    auto first = first_rowid_at_or_before(c, position->at);
    if (!first) return std::unexpected(first.error());
    from = *first;
  }
  Candidates candidates(source, from, tuning.marked_ids, advice);
  std::int64_t read = 0;
  std::int64_t last_read = std::numeric_limits<std::int64_t>::min();
  std::set<Named> named;
  std::optional<std::vector<std::string>> accounts;
  std::int64_t batch = std::max<std::int64_t>(tuning.first_matches, 1);
  // The time of the page's last named thread once a page is named: a
  // thread older than it would only be dropped.
  std::optional<std::int64_t> bound;
  // The last bound with more threads down to it than a walk may cover.
  std::optional<std::int64_t> too_far;
  for (;;) {
    std::string ids = "[";
    std::vector<std::int64_t> rowids;
    bool ended = false;
    for (std::int64_t n = 0; n < batch; ++n) {
      auto rowid = candidates.next(c);
      if (!rowid) return std::unexpected(rowid.error());
      if (!*rowid) {
        ended = true;
        break;
      }
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(**rowid);
      if (advice.on()) rowids.push_back(**rowid);
      last_read = **rowid;
      ++read;
    }
    ids += ']';
    if (ids.size() > 2) {
      if (auto r = advice.matches(c, std::move(rowids), ids, checks_email(q, source)); !r) {
        return std::unexpected(r.error());
      }
      auto found = prepared(c, named_threads(q, source, ids, account, position, bound));
      if (!found) return std::unexpected(found.error());
      for (;;) {
        auto row = found->next<std::string, std::string, std::int64_t>();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto& [a, id, newest_at] = **row;
        named.insert(Named{newest_at, std::move(id), std::move(a)});
      }
    }
    // Only the page and its probe row count: later named threads go.
    while (static_cast<std::int64_t>(named.size()) > rows_wanted) named.erase(std::prev(named.end()));
    if (ended && named.empty()) return std::vector<SearchRow>{};
    if (!accounts) {
      if (account) {
        accounts.emplace(1, std::string(*account));
      } else {
        auto found = accounts_with_threads(c);
        if (!found) return std::unexpected(found.error());
        accounts = std::move(*found);
      }
    }
    if (ended) {
      // Every match was read: the named threads are the page.
      auto rows = named_rows(c, *accounts, named, advice);
      if (!rows) return std::unexpected(rows.error());
      sort_rows(*rows, rows_wanted);
      return rows;
    }
    if (static_cast<std::int64_t>(named.size()) == rows_wanted) bound = std::prev(named.end())->newest_at;
    bool walk = read >= tuning.most_matches;
    // A walk not counted first reads the threads down to the bound itself.
    if (walk && bound) {
      for (const std::string& a : *accounts) advice.recency(a, position, *bound, tuning.walk_threads);
    }
    // The threads down to a bound counted before are as many as then.
    if (!walk && bound && bound != too_far) {
      auto covered = threads_down_to(c, *accounts, *bound, position, tuning.walk_threads, advice);
      if (!covered) return std::unexpected(covered.error());
      walk = *covered <= tuning.walk_threads;
      if (!walk) too_far = bound;
    }
    if (walk) {
      auto rows = by_walk(c, q, source, *accounts, named, last_read, bound, position, rows_wanted);
      if (!rows) return std::unexpected(rows.error());
      sort_rows(*rows, rows_wanted);
      return rows;
    }
    batch *= 2;
  }
}

// The match text the index reads for the terms. A last prefix is spelled
// out as the words it begins, so that the index reads their lists as they
// come instead of merging them whole before the first match; one that
// begins more words than a query can name, or is shorter than the words
// listed, is `wide`: it stays as it is, for the plans that read every
// match, and the others check it on the e-mails' text.
struct IndexMatch {
  std::string text;
  bool wide = false;
};

Result<IndexMatch> index_match(Connection& c, std::span<const SearchTerm> terms) {
  std::string plain = match_text(terms);
  const std::size_t last = last_with_words(terms);
  if (plain.empty() || last == terms.size() || terms[last].kind != SearchTermKind::Word) return IndexMatch{plain};
  std::vector<std::string> tokens;
  cut_words(terms[last].text, [&](std::string_view w, std::size_t, std::size_t) { tokens.emplace_back(w); });
  if (tokens.empty()) return IndexMatch{plain};
  if (utf8_length(tokens.back()) < fts_word_prefix_min) return IndexMatch{plain, true};
  constexpr std::int64_t most_words = 64;
  auto st = c.prepare("SELECT word FROM fts_words WHERE word >= :prefix ORDER BY word LIMIT :most");
  if (!st) return std::unexpected(st.error());
  st->bind(":prefix", tokens.back()).bind(":most", most_words + 1);
  std::vector<std::string> words;
  for (;;) {
    auto w = st->next_value<std::string>();
    if (!w) return std::unexpected(w.error());
    if (!*w || !(*w)->starts_with(tokens.back())) break;
    words.push_back(std::move(**w));
  }
  if (static_cast<std::int64_t>(words.size()) > most_words) return IndexMatch{plain, true};
  // No word begins so: the prefix itself, which no entry holds either.
  if (words.empty()) words.push_back(tokens.back());
  // This version of the index's query language joins a group to what
  // comes before only by an explicit AND, which, unlike the blank, does not
  // pass over a phrase without words: those are left out here.
  std::vector<SearchTerm> before;
  for (const SearchTerm& t : terms.first(last)) {
    bool any = false;
    cut_words(t.text, [&](std::string_view, std::size_t, std::size_t) { any = true; });
    if (any) before.push_back(t);
  }
  std::string out = quoted_terms(before, false);
  if (!out.empty()) out += " AND ";
  std::string lead;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) lead += tokens[i] + ' ';
  out += '(';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += " OR ";
    out += '"';
    for (char ch : lead + words[i]) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += ')';
  return IndexMatch{std::move(out)};
}

// The threads of one account after the cursor, newest first, each with an
// e-mail that meets the conditions and holds the text (checked on its own
// columns): a window of threads at a time, the window doubling, until
// `rows` are found, the threads end, or `most_threads` were looked at
// (then `complete` is false: the text is too rare for this walk).
struct Checked {
  std::vector<SearchRow> rows;
  bool complete = true;
};

Result<Checked> checked_walk(Connection& c, const ParsedQuery& q, const std::string& text, const std::string& account,
                             std::optional<CursorPosition> position, std::int64_t rows,
                             std::optional<std::int64_t> most_threads) {
  Checked out;
  std::int64_t looked = 0;
  std::int64_t window = 256;
  for (;;) {
    if (most_threads) window = std::min(window, *most_threads - looked);
    std::optional<CursorPosition> edge;
    {
      Sql sql;
      sql.add("SELECT t.newest_at, t.id FROM threads t WHERE t.account_id = ?", account);
      after_cursor(sql, position);
      sql.add(" ORDER BY t.newest_at DESC, t.id ASC LIMIT 1 OFFSET ?", window - 1);
      auto st = prepared(c, sql);
      if (!st) return std::unexpected(st.error());
      auto row = st->next<std::int64_t, std::string>();
      if (!row) return std::unexpected(row.error());
      if (*row) edge = CursorPosition{std::get<0>(**row), std::move(std::get<1>(**row))};
    }
    Sql sql;
    sql.add(thread_columns);
    sql.add(" FROM threads t WHERE t.account_id = ?", account);
    after_cursor(sql, position);
    if (edge) {
      sql.add(" AND (t.newest_at > ?", edge->at);
      sql.add(" OR (t.newest_at = ?", edge->at);
      sql.add(" AND t.id <= ?))", edge->id);
    }
    sql.add(" AND EXISTS (SELECT 1 FROM emails e WHERE e.account_id = t.account_id AND e.thread_id = t.id");
    email_filters(sql, q);
    text_held(sql, text);
    sql.add(") ORDER BY t.newest_at DESC, t.id ASC LIMIT ?", rows - static_cast<std::int64_t>(out.rows.size()));
    auto found = run(c, sql);
    if (!found) return std::unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(out.rows));
    if (static_cast<std::int64_t>(out.rows.size()) >= rows || !edge) return out;
    looked += window;
    if (most_threads && looked >= *most_threads) {
      out.complete = false;
      return out;
    }
    position = std::move(edge);
    window *= 2;
  }
}

// A match text asking for every distinct three-letter piece of `folded`
// (at least three characters), each quoted: the pieces' table keeps no
// positions, so it answers which addresses hold all the pieces, not
// whether they hold them in a row.
std::string every_piece_of(std::string_view folded) {
  std::vector<std::size_t> starts;  // of each character, then the end
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if ((static_cast<unsigned char>(folded[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(folded.size());
  std::set<std::string_view> pieces;
  for (std::size_t k = 0; k + 3 < starts.size(); ++k)
    pieces.insert(folded.substr(starts[k], starts[k + 3] - starts[k]));
  std::string match;
  for (std::string_view piece : pieces) {
    if (!match.empty()) match += ' ';
    match += '"';
    for (char ch : piece) {
      if (ch == '"') match += '"';
      match += ch;
    }
    match += '"';
  }
  return match;
}

// The addresses a sender or recipient filter matches, their ids: those whose folded name or address holds the folded value (as
// the filter compares), looked up by the three-letter pieces of their
// folded text (the addresses holding every piece of the value, of which the
// comparison keeps those that hold the value itself).
Result<std::vector<std::int64_t>> addresses_matching(Connection& c, const std::string& value, const Advice& advice) {
  const std::string folded = search_fold(value);
  const std::string quoted = every_piece_of(folded);
  if (auto r = advice.addresses(c, quoted); !r) return std::unexpected(r.error());
  // Each address by its key in a subquery of its own, which no statistics
  // turn into a scan (joined, an account analysed with one address read
  // every address for each of the pieces' matches).
  auto st = c.prepare(
      "SELECT f.rowid FROM addresses_fts(:pieces) f WHERE EXISTS (SELECT 1 FROM addresses a WHERE a.id = f.rowid "
      "AND (instr(vantle_fold(a.name), :value) > 0 OR instr(vantle_fold(a.email), :value) > 0))");
  if (!st) return std::unexpected(st.error());
  st->bind(":pieces", quoted).bind(":value", folded);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto id = st->next_value<std::int64_t>();
    if (!id) return std::unexpected(id.error());
    if (!*id) break;
    ids.push_back(**id);
  }
  return ids;
}

// The entries of the longest sender or recipient filter the address
// pieces can serve: valid UTF-8 of at least three characters once folded.
Result<std::optional<Source>> address_source(Connection& c, const ParsedQuery& q, const Advice& advice) {
  const std::string* best = nullptr;
  int field = 0;
  std::size_t longest = 0;
  for (auto [f, values] : {std::pair{0, &q.from}, {1, &q.to}}) {
    for (const std::string& v : *values) {
      if (!json::valid_utf8(v)) continue;
      const std::size_t chars = utf8_length(search_fold(v));
      if (chars < 3 || chars <= longest) continue;
      longest = chars;
      best = &v;
      field = f;
    }
  }
  if (!best) return std::optional<Source>();
  auto ids = addresses_matching(c, *best, advice);
  if (!ids) return std::unexpected(ids.error());
  Source s;
  s.kind = Source::Kind::addresses;
  s.address_ids = rowid_array(*ids);
  s.address_list = std::move(*ids);
  s.field = field;
  return std::optional<Source>(std::move(s));
}

// The statement of `words` or of `addresses`, as the source is, with the
// source's own value bound.
Result<Statement> source_statement(Connection& c, const Source& s, std::string_view words, std::string_view addresses) {
  auto st = c.prepare(s.reads_words() ? words : addresses);
  if (!st) return std::unexpected(st.error());
  if (s.reads_words()) {
    st->bind(":match", s.match);
  } else {
    st->bind(":ids", s.address_ids).bind(":field", s.field);
  }
  return std::move(*st);
}

// How many of the source's first `most` entries there are.
Result<std::int64_t> first_matches(Connection& c, const Source& s, std::int64_t most) {
  auto st = source_statement(c, s, "SELECT count(*) FROM (SELECT 1 FROM emails_fts(:match) LIMIT :most)",
                             "SELECT count(*) FROM (SELECT 1 FROM email_addresses WHERE address_id IN "
                             "(SELECT value FROM json_each(:ids)) AND field = :field UNION ALL "
                             "SELECT 1 FROM email_addresses_new WHERE address_id IN "
                             "(SELECT value FROM json_each(:ids)) AND field = :field LIMIT :most)");
  if (!st) return std::unexpected(st.error());
  auto n = st->bind(":most", most).next_value<std::int64_t>();
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// How many of the source's entries lie among the newest 16,384 row ids.
Result<std::int64_t> newest_matches(Connection& c, const Source& s, const Advice& advice) {
  auto lowest = c.prepare("SELECT min(rowid) FROM fts_map");
  if (!lowest) return std::unexpected(lowest.error());
  auto lo = lowest->next_value<std::optional<std::int64_t>>();
  if (!lo) return std::unexpected(lo.error());
  if (!*lo || !**lo) return 0;
  if (!s.reads_words()) advice.links(s.address_list, s.field, ***lo, ***lo + 16384);
  auto st = source_statement(c, s, "SELECT count(*) FROM emails_fts(:match) WHERE rowid >= :lo AND rowid < :hi",
                             "SELECT (SELECT count(*) FROM email_addresses WHERE address_id IN (SELECT value FROM "
                             "json_each(:ids)) AND field = :field AND entry >= :lo AND entry < :hi) + "
                             "(SELECT count(*) FROM email_addresses_new WHERE address_id IN (SELECT value FROM "
                             "json_each(:ids)) AND field = :field AND entry >= :lo AND entry < :hi)");
  if (!st) return std::unexpected(st.error());
  auto n = st->bind(":lo", ***lo).bind(":hi", ***lo + 16384).next_value<std::int64_t>();
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// The index the newest-first plan reads: the word index for a text (unless
// its prefix is wide), the entries of the addresses for a sender or
// recipient filter, and of both the sparser; none when neither serves.
Result<std::optional<Source>> source_of(Connection& c, const ParsedQuery& q, const IndexMatch& match,
                                        const Advice& advice, const std::string& plain) {
  auto address = address_source(c, q, advice);
  if (!address) return std::unexpected(address.error());
  if (plain.empty()) return std::move(*address);
  if (*address) (*address)->words = plain;
  if (match.wide) return std::move(*address);
  Source words;
  words.match = match.text;
  words.words = plain;
  if (!*address) return std::optional<Source>(std::move(words));
  // Which is the sparser among the newest entries (a frequent sender beside
  // a common word); when neither has one there, which has fewer among its
  // first few.
  auto by_address = newest_matches(c, **address, advice);
  if (!by_address) return std::unexpected(by_address.error());
  auto by_words = newest_matches(c, words, advice);
  if (!by_words) return std::unexpected(by_words.error());
  if (*by_address == 0 && *by_words == 0) {
    constexpr std::int64_t few = 256;
    by_address = first_matches(c, **address, few);
    if (!by_address) return std::unexpected(by_address.error());
    by_words = first_matches(c, words, few);
    if (!by_words) return std::unexpected(by_words.error());
  }
  // Where neither is many times the other among the newest, both are read
  // and only the e-mails both hold are looked at: reading the two lists
  // costs far less than looking at the e-mails one of them holds and the
  // other does not. When the links decide the filters and nothing else asks
  // for the e-mail, not even those are looked at, and the links may be many
  // more: a link read costs about a hundredth of an e-mail looked at (a
  // word of 1,500 e-mails in a million has about a hundredth as many
  // entries among the newest as a sender of one e-mail in seven).
  Source both = words;
  both.both = true;
  both.field = (*address)->field;
  both.flagged = q.flagged;
  both.unread = q.unread && !q.flagged;
  constexpr std::int64_t apart = 24, apart_decided = 128;
  const std::int64_t links_apart = checks_email(q, both) ? apart : apart_decided;
  if (*by_address > 0 && *by_words > 0 && *by_address <= links_apart * *by_words && *by_words <= apart * *by_address) {
    words.both = true;
    words.address_ids = std::move((*address)->address_ids);
    words.address_list = std::move((*address)->address_list);
    words.field = (*address)->field;
    return std::optional<Source>(std::move(words));
  }
  if (*by_address < *by_words) return std::move(*address);
  return std::optional<Source>(std::move(words));
}

// The checked plan's rows of the accounts, in page order; absent when a
// walk looked at its most threads first (the text is too rare for it).
Result<std::optional<std::vector<SearchRow>>> checked_rows(Connection& c, const ParsedQuery& query,
                                                           const std::string& plain,
                                                           const std::vector<std::string>& accounts,
                                                           const std::optional<CursorPosition>& position,
                                                           std::int64_t rows_wanted, bool budget) {
  // A wide prefix that few threads hold is read from the index after all.
  constexpr std::int64_t most_threads = 2048;
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    auto found = checked_walk(c, query, plain, a, position, rows_wanted,
                              budget ? std::optional<std::int64_t>(most_threads) : std::nullopt);
    if (!found) return std::unexpected(found.error());
    if (!found->complete) return std::optional<std::vector<SearchRow>>();
    std::move(found->rows.begin(), found->rows.end(), std::back_inserter(rows));
  }
  sort_rows(rows, rows_wanted);
  return std::optional(std::move(rows));
}

// The rows of the plan by matches (`by_matches`) or by threads, in page
// order, at most `rows_wanted`: none when the text matches nothing.
Result<std::vector<SearchRow>> indexed_rows(Connection& c, const ParsedQuery& query, const std::string& match,
                                            bool by_matches_plan, std::optional<std::string_view> account,
                                            const std::vector<std::string>& accounts,
                                            const std::optional<CursorPosition>& position, std::int64_t rows_wanted) {
  Matches matches;
  if (!match.empty()) {
    auto found = index_matches(c, match);
    if (!found) return std::unexpected(found.error());
    // Every e-mail found must match the text: none matches, none is found.
    if (found->second == 0) return std::vector<SearchRow>{};
    matches = std::move(found->first);
  }
  if (by_matches_plan) return run(c, by_matches(query, matches, account, position, rows_wanted));
  // Each account's walk is in page order and gives at most a page and its
  // probe row; the page of all accounts lies within their union.
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    if (!matches && query.in) {
      // Each folder the mailbox condition names walks its own list; a
      // thread in two of them comes once.
      auto folders = folders_named(c, a, *query.in);
      if (!folders) return std::unexpected(folders.error());
      for (const std::string& m : *folders) {
        auto found = run(c, by_folder_threads(query, a, m, position, rows_wanted));
        if (!found) return std::unexpected(found.error());
        std::move(found->begin(), found->end(), std::back_inserter(rows));
      }
      continue;
    }
    auto found = run(c, by_threads(query, matches, a, position, rows_wanted));
    if (!found) return std::unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(rows));
  }
  sort_rows(rows, std::numeric_limits<std::int64_t>::max());
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const SearchRow& x, const SearchRow& y) {
                           return x.account == y.account && x.thread.id == y.thread.id;
                         }),
             rows.end());
  if (static_cast<std::int64_t>(rows.size()) > rows_wanted) rows.resize(static_cast<std::size_t>(rows_wanted));
  return rows;
}

// The page of `size` threads from the rows (one more gives the cursor),
// each thread summarised.
Result<Page<ThreadSummary>> page_of(Connection& c, std::vector<SearchRow> rows, std::int64_t size,
                                    const Advice& advice) {
  Page<ThreadSummary> page;
  page.next_cursor = cut_page(
      rows, size, [](const SearchRow& r) { return std::pair(r.thread.newest_at, std::string_view(r.thread.id)); });
  if (auto r = advice.envelopes(c, rows); !r) return std::unexpected(r.error());
  page.items.reserve(rows.size());
  for (const SearchRow& r : rows) {
    auto s = thread_envelopes(c, r.account, r.thread);
    if (!s) return std::unexpected(s.error());
    page.items.push_back(std::move(*s));
  }
  return page;
}

}  // namespace

std::string match_text(std::span<const SearchTerm> terms) { return quoted_terms(terms, true); }

Result<Page<ThreadSummary>> search(Connection& c, const ParsedQuery& query, std::optional<std::string_view> account,
                                   std::optional<std::string_view> cursor, std::uint32_t limit, SearchPlan plan,
                                   const SearchTuning& tuning) {
  if (query.empty()) return Page<ThreadSummary>{};
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  // The plan by matches reads the text as the index spells it; the others
  // read a prefix as the words it begins, or check a wide one on the
  // e-mails' text: their pages must agree.
  const std::string plain = match_text(query.terms);
  std::string match = plain;
  IndexMatch spelled{plain};
  if (plan != SearchPlan::by_matches && !plain.empty()) {
    auto found = index_match(c, query.terms);
    if (!found) return std::unexpected(found.error());
    spelled = std::move(*found);
    if (!spelled.wide) match = spelled.text;
  }
  auto advice = Advice::of(c, tuning.advise_lookups);
  if (!advice) return std::unexpected(advice.error());

  std::optional<Source> source;
  bool budget = plan != SearchPlan::checked;
  if (plan == SearchPlan::automatic || plan == SearchPlan::newest_first) {
    auto found = source_of(c, query, spelled, *advice, plain);
    if (!found) return std::unexpected(found.error());
    source = std::move(*found);
    // Flagged mail is a few in a hundred: its entries are the sparser list.
    // Otherwise the unread entries: whether few or most of the mail is
    // unread, looking an entry up in the list by its key costs less than
    // looking at each match's e-mail, a page or more.
    if (source && query.flagged) {
      source->flagged = true;
    } else if (source && query.unread) {
      source->unread = true;
    }
    plan = source ? SearchPlan::newest_first : spelled.wide ? SearchPlan::checked : SearchPlan::by_threads;
  }
  if (plan == SearchPlan::checked && plain.empty()) plan = SearchPlan::by_threads;

  std::vector<std::string> accounts;
  if (plan == SearchPlan::checked || plan == SearchPlan::by_threads) {
    if (account) {
      accounts.emplace_back(*account);
    } else {
      auto all = accounts_with_threads(c);
      if (!all) return std::unexpected(all.error());
      accounts = std::move(*all);
    }
  }

  if (plan == SearchPlan::checked) {
    auto found = checked_rows(c, query, plain, accounts, position, size + 1, budget);
    if (!found) return std::unexpected(found.error());
    if (*found) return page_of(c, std::move(**found), size, *advice);
    plan = SearchPlan::by_threads;
  }
  auto rows = plan == SearchPlan::newest_first
                  ? newest_first(c, query, *source, account, position, size + 1, tuning, *advice)
                  : indexed_rows(c, query, match, plan == SearchPlan::by_matches, account, accounts, position,
                                 size + 1);
  if (!rows) return std::unexpected(rows.error());
  return page_of(c, std::move(*rows), size, *advice);
}

}  // namespace vantle::store::reader
