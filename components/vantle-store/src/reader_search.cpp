// Search: threads with at least one e-mail that meets every condition of a
// parsed query at once, newest first, paged like the thread list.
//
// A text query reads the word index's matches in its row order, which is the
// e-mails' recency (newest first); a query with a sender or recipient filter
// reads the address index's the same way when it has no text or fewer
// candidates there than the text has matches (a candidate holds the filter's
// letters somewhere; the filter itself decides, and the word index answers
// for the text e-mail by e-mail).
// While the matches read so far name fewer threads than a page, or the
// threads down to the page's last one are too many to walk, more are read;
// when they end, the threads they name are the page. Otherwise the threads
// are walked newest first down to the page's last named thread: a thread is
// kept when a match read names it, or when one of its e-mails older than
// every match read meets the conditions (the word index answers for that
// e-mail alone). So the first page costs about a page of matches and
// threads, however many e-mails match. Other queries walk the threads newest
// first (by threads), each checked against the conditions. The matches reach
// the statements as bound JSON arrays of index row ids.
//
// The statement text is assembled from fixed pieces; every value is bound.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <vantle/json/unicode.hpp>

#include "codecs.hpp"
#include "fts.hpp"
#include "reader.hpp"
#include "reader_rows.hpp"
#include "reader_text.hpp"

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

// A sender or recipient filter compares with each parsed address of the
// column, its display name and its address apart; the JSON text itself is
// never searched, so key names and punctuation match nothing and quotes or
// backslashes in a value compare with the unescaped text. A column that is
// not a JSON array has no addresses (as it reads everywhere else). Each
// element is an address object or a (name, address) pair.
void address_filter(Sql& sql, std::string_view column, const std::string& value) {
  const std::string folded = text::ascii_lower(value);
  const std::string col(column);
  // A value without quotes, backslashes and control characters stands in
  // the column's text as it stands in the address (the store writes these
  // columns itself and escapes nothing else), so the text must hold it: a
  // cheap test that spares most e-mails the parse.
  if (folded.find_first_of("\"\\") == std::string::npos &&
      std::none_of(folded.begin(), folded.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) {
    sql.add(" AND instr(lower(" + col + "), ?) > 0", folded);
  }
  sql.add(" AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(" + col + ") THEN CASE json_type(" + col +
          ") WHEN 'array' THEN " + col +
          " END END) a WHERE instr(lower(CASE a.type WHEN 'object' THEN json_extract(a.value, '$.name')"
          " WHEN 'array' THEN json_extract(a.value, '$[0]') END), ?) > 0",
          folded);
  sql.add(" OR instr(lower(CASE a.type WHEN 'object' THEN json_extract(a.value, '$.email')"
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
    const std::string folded = text::ascii_lower(*q.in);
    sql.add(" AND EXISTS (SELECT 1 FROM email_mailboxes em JOIN mailboxes mb"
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
    sql.add(" FROM (SELECT DISTINCT e.account_id AS account_id, e.thread_id AS thread_id FROM json_each(?) f"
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
    sql.add(" AND EXISTS (SELECT 1 FROM emails e CROSS JOIN fts_map fm ON fm.account_id = e.account_id"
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
  auto rows = st->bind(":account", account).bind(":in", text::ascii_lower(in)).all<std::string>();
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
// matches match, or the address index, whose matches are candidates that
// the sender and recipient filters decide. Table names are fixed texts.
// `words`: the query's text, which every e-mail found must hold; where the
// source is not the word index, or for e-mails not read from it, the word
// index answers for each e-mail alone.
struct Source {
  std::string_view table;
  std::string match;
  std::string words;
  bool reads_words() const { return table == "emails_fts"; }
};

void words_held(Sql& sql, const Source& source) {
  sql.add(" AND EXISTS (SELECT 1 FROM emails_fts(?) f WHERE f.rowid = fm.rowid)", source.words);
}

Sql walk_threads(const ParsedQuery& q, const Source& source, const std::string& account, const std::string& named,
                 std::int64_t last_read, std::optional<std::int64_t> bound,
                 const std::optional<CursorPosition>& position, std::int64_t rows) {
  Sql sql;
  sql.add(thread_columns);
  sql.add(" FROM threads t WHERE t.account_id = ?", account);
  after_cursor(sql, position);
  if (bound) sql.add(" AND t.newest_at >= ?", *bound);
  sql.add(" AND (t.id IN (SELECT value FROM json_each(?))", named);
  // Every match not read has a greater row id, so it was received no later
  // than the time of that row id: a thread whose e-mails are all newer
  // costs one index seek.
  sql.add(" OR EXISTS (SELECT 1 FROM emails e CROSS JOIN fts_map fm ON fm.account_id = e.account_id"
          " AND fm.email_id = e.id WHERE e.account_id = t.account_id AND e.thread_id = t.id AND e.received_at <= ?",
          fts_latest_time_from(last_read == std::numeric_limits<std::int64_t>::max() ? last_read : last_read + 1));
  sql.add(" AND fm.rowid > ?", last_read);
  if (!source.words.empty()) words_held(sql, source);
  email_filters(sql, q);
  sql.add(")) ORDER BY t.newest_at DESC, t.id ASC LIMIT ?", rows);
  return sql;
}

// The threads, after the cursor, that a batch of matches names: each
// thread of a match that meets the other conditions, once.
Sql named_threads(const ParsedQuery& q, const Source& source, const std::string& ids,
                  std::optional<std::string_view> account, const std::optional<CursorPosition>& position) {
  Sql sql;
  sql.add("SELECT DISTINCT t.account_id, t.id, t.newest_at FROM json_each(?) f"
          " CROSS JOIN fts_map fm ON fm.rowid = f.value"
          " CROSS JOIN emails e ON e.account_id = fm.account_id AND e.id = fm.email_id"
          " CROSS JOIN threads t ON t.account_id = e.account_id AND t.id = e.thread_id WHERE 1 = 1",
          ids);
  if (account) sql.add(" AND e.account_id = ?", std::string(*account));
  if (!source.reads_words() && !source.words.empty()) words_held(sql, source);
  email_filters(sql, q);
  if (position) sql.add(" AND e.received_at <= ?", position->at);
  after_cursor(sql, position);
  return sql;
}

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
                                     const std::optional<CursorPosition>& position, std::int64_t most) {
  std::int64_t n = 0;
  for (const std::string& a : accounts) {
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
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    std::vector<std::string> of_account;
    for (const Named& n : named) {
      if (n.account == a) of_account.push_back(n.id);
    }
    auto ids = encode_id_list(of_account);
    if (!ids) return std::unexpected(StoreError(ids.error()));
    auto found = run(c, walk_threads(q, source, a, *ids, last_read, bound, position, rows_wanted));
    if (!found) return std::unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(rows));
  }
  return rows;
}

// The rows of the named threads.
Result<std::vector<SearchRow>> named_rows(Connection& c, const std::vector<std::string>& accounts,
                                          const std::set<Named>& named) {
  std::vector<SearchRow> rows;
  for (const std::string& a : accounts) {
    std::vector<std::string> of_account;
    for (const Named& n : named) {
      if (n.account == a) of_account.push_back(n.id);
    }
    if (of_account.empty()) continue;
    auto ids = encode_id_list(of_account);
    if (!ids) return std::unexpected(StoreError(ids.error()));
    Sql sql;
    sql.add(thread_columns);
    sql.add(" FROM threads t WHERE t.account_id = ?", a);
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

// The newest-first plan (see the top of the file). Rows in page order, at
// most `rows_wanted` of them.
Result<std::vector<SearchRow>> newest_first(Connection& c, const ParsedQuery& q, const Source& source,
                                            std::optional<std::string_view> account,
                                            const std::optional<CursorPosition>& position, std::int64_t rows_wanted,
                                            const SearchTuning& tuning) {
  // A thread after the cursor has no e-mail received after the cursor's
  // time, and those e-mails' row ids are at least that time's first, unless
  // a second ever held more e-mails than its row ids.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  if (position) {
    auto spilled = c.prepare("SELECT 1 FROM meta WHERE key = :key");
    if (!spilled) return std::unexpected(spilled.error());
    auto found = spilled->bind(":key", fts_spill_key).next_value<std::int64_t>();
    if (!found) return std::unexpected(found.error());
    if (!*found) from = fts_rowid_floor(position->at);
  }
  auto st = c.prepare("SELECT rowid FROM " + std::string(source.table) + "(:match) WHERE rowid >= :from ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  st->bind(":match", source.match).bind(":from", from);
  std::int64_t read = 0;
  std::int64_t last_read = std::numeric_limits<std::int64_t>::min();
  std::set<Named> named;
  std::optional<std::vector<std::string>> accounts;
  std::int64_t batch = std::max<std::int64_t>(tuning.first_matches, 1);
  for (;;) {
    std::string ids = "[";
    bool ended = false;
    for (std::int64_t n = 0; n < batch; ++n) {
      auto rowid = st->next_value<std::int64_t>();
      if (!rowid) return std::unexpected(rowid.error());
      if (!*rowid) {
        ended = true;
        break;
      }
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(**rowid);
      last_read = **rowid;
      ++read;
    }
    ids += ']';
    if (ids.size() > 2) {
      auto found = prepared(c, named_threads(q, source, ids, account, position));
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
      auto rows = named_rows(c, *accounts, named);
      if (!rows) return std::unexpected(rows.error());
      sort_rows(*rows, rows_wanted);
      return rows;
    }
    const bool full = static_cast<std::int64_t>(named.size()) == rows_wanted;
    std::optional<std::int64_t> bound;
    if (full) bound = std::prev(named.end())->newest_at;
    bool walk = read >= tuning.most_matches;
    if (!walk && bound) {
      auto covered = threads_down_to(c, *accounts, *bound, position, tuning.walk_threads);
      if (!covered) return std::unexpected(covered.error());
      walk = *covered <= tuning.walk_threads;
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

// The address index's candidates for the longest sender or recipient filter
// it can serve: at least three characters of valid UTF-8 (it folds letter
// case beyond ASCII, so it finds at least what the filter does).
std::optional<Source> address_source(const ParsedQuery& q) {
  std::optional<Source> best;
  std::size_t longest = 0;
  for (auto [column, values] : {std::pair{"from_text", &q.from}, {"to_text", &q.to}}) {
    for (const std::string& v : *values) {
      if (!json::valid_utf8(v)) continue;
      const auto chars = static_cast<std::size_t>(
          std::count_if(v.begin(), v.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
      if (chars < 3 || chars <= longest) continue;
      longest = chars;
      std::string quoted = std::string(column) + " : \"";
      for (char ch : text::ascii_lower(v)) {
        if (ch == '"') quoted += '"';
        quoted += ch;
      }
      quoted += '"';
      best = Source{"email_addresses_fts", std::move(quoted), {}};
    }
  }
  return best;
}

// How many of the source's first `most` matches there are.
Result<std::int64_t> first_matches(Connection& c, const Source& s, std::int64_t most) {
  auto st = c.prepare("SELECT count(*) FROM (SELECT 1 FROM " + std::string(s.table) + "(:match) LIMIT :most)");
  if (!st) return std::unexpected(st.error());
  auto n = st->bind(":match", s.match).bind(":most", most).next_value<std::int64_t>();
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// The index the newest-first plan reads: the word index for a text, the
// address index for a sender or recipient filter, and of both the one with
// fewer matches among the first few (a rare sender beside a common word);
// none when neither serves.
Result<std::optional<Source>> source_of(Connection& c, const ParsedQuery& q, const std::string& match) {
  auto address = address_source(q);
  if (match.empty()) return address;
  Source words{"emails_fts", match, match};
  if (!address) return words;
  address->words = match;
  constexpr std::int64_t few = 256;
  auto by_address = first_matches(c, *address, few);
  if (!by_address) return std::unexpected(by_address.error());
  auto by_words = first_matches(c, words, few);
  if (!by_words) return std::unexpected(by_words.error());
  if (*by_address < *by_words) return address;
  return words;
}

}  // namespace

std::string match_text(std::span<const SearchTerm> terms) {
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
    if (i + 1 == terms.size() && term.kind == SearchTermKind::Word) out += '*';
  }
  return out;
}

Result<Page<ThreadSummary>> search(Connection& c, const ParsedQuery& query, std::optional<std::string_view> account,
                                   std::optional<std::string_view> cursor, std::uint32_t limit, SearchPlan plan,
                                   const SearchTuning& tuning) {
  if (query.empty()) return Page<ThreadSummary>{};
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  const std::string match = match_text(query.terms);
  std::optional<Source> source;
  if (plan == SearchPlan::automatic || plan == SearchPlan::newest_first) {
    auto found = source_of(c, query, match);
    if (!found) return std::unexpected(found.error());
    source = std::move(*found);
    plan = source ? SearchPlan::newest_first : SearchPlan::by_threads;
  }

  std::vector<SearchRow> rows;
  if (plan == SearchPlan::newest_first) {
    auto found = newest_first(c, query, *source, account, position, size + 1, tuning);
    if (!found) return std::unexpected(found.error());
    rows = std::move(*found);
  } else {
    Matches matches;
    if (!match.empty()) {
      auto found = index_matches(c, match);
      if (!found) return std::unexpected(found.error());
      // Every e-mail found must match the text: none matches, none is found.
      if (found->second == 0) return Page<ThreadSummary>{};
      matches = std::move(found->first);
    }
    if (plan == SearchPlan::by_matches) {
      auto found = run(c, by_matches(query, matches, account, position, size + 1));
      if (!found) return std::unexpected(found.error());
      rows = std::move(*found);
    } else {
      std::vector<std::string> accounts;
      if (account) {
        accounts.emplace_back(*account);
      } else {
        auto all = accounts_with_threads(c);
        if (!all) return std::unexpected(all.error());
        accounts = std::move(*all);
      }
      // Each account's walk is in page order and gives at most a page and its
      // probe row; the page of all accounts lies within their union.
      for (const std::string& a : accounts) {
        if (!matches && query.in) {
          // Each folder the mailbox condition names walks its own list; a
          // thread in two of them comes once.
          auto folders = folders_named(c, a, *query.in);
          if (!folders) return std::unexpected(folders.error());
          for (const std::string& m : *folders) {
            auto found = run(c, by_folder_threads(query, a, m, position, size + 1));
            if (!found) return std::unexpected(found.error());
            std::move(found->begin(), found->end(), std::back_inserter(rows));
          }
          continue;
        }
        auto found = run(c, by_threads(query, matches, a, position, size + 1));
        if (!found) return std::unexpected(found.error());
        std::move(found->begin(), found->end(), std::back_inserter(rows));
      }
      sort_rows(rows, std::numeric_limits<std::int64_t>::max());
      rows.erase(std::unique(rows.begin(), rows.end(),
                             [](const SearchRow& x, const SearchRow& y) {
                               return x.account == y.account && x.thread.id == y.thread.id;
                             }),
                 rows.end());
      if (static_cast<std::int64_t>(rows.size()) > size + 1) rows.resize(static_cast<std::size_t>(size + 1));
    }
  }

  Page<ThreadSummary> page;
  page.next_cursor =
      cut_page(rows, size, [](const SearchRow& r) { return std::pair(r.thread.newest_at, std::string_view(r.thread.id)); });
  page.items.reserve(rows.size());
  for (const SearchRow& r : rows) {
    auto s = thread_envelopes(c, r.account, r.thread);
    if (!s) return std::unexpected(s.error());
    page.items.push_back(std::move(*s));
  }
  return page;
}

}  // namespace vantle::store::reader
