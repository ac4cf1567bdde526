// Search: threads with at least one e-mail that meets every condition of a
// parsed query at once, newest first, paged like the thread list.
//
// The text query runs once: its matches are collected first, and their
// number chooses between two plans that give the same page. By matches:
// the matching e-mails (or, with no text, every e-mail) are reduced to
// their threads, which are sorted; the cost follows the number of matches,
// so it serves rare words. By threads: each account's threads are walked
// newest first until the page is full, keeping those with a matching
// e-mail, looked up in the set of matches. That serves common words and
// filter-only queries, whose matches would otherwise all be sorted to show
// the first fifty. The matches reach the statement as one bound JSON array
// of index row ids.
//
// The statement text is assembled from fixed pieces; every value is bound.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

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

struct SearchRow {
  ThreadRow thread;
  std::string account;
};

Result<std::vector<SearchRow>> run(Connection& c, const Sql& sql) {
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
                                   std::optional<std::string_view> cursor, std::uint32_t limit, SearchPlan plan) {
  if (query.empty()) return Page<ThreadSummary>{};
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  const std::string match = match_text(query.terms);

  Matches matches;
  std::int64_t match_count = 0;
  if (!match.empty()) {
    auto found = index_matches(c, match);
    if (!found) return std::unexpected(found.error());
    // Every e-mail found must match the text: none matches, none is found.
    if (found->second == 0) return Page<ThreadSummary>{};
    matches = std::move(found->first);
    match_count = found->second;
  }
  if (plan == SearchPlan::automatic) {
    plan = matches && match_count < common_match_count ? SearchPlan::by_matches : SearchPlan::by_threads;
  }

  std::vector<SearchRow> rows;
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
      auto found = run(c, by_threads(query, matches, a, position, size + 1));
      if (!found) return std::unexpected(found.error());
      std::move(found->begin(), found->end(), std::back_inserter(rows));
    }
    std::sort(rows.begin(), rows.end(), [](const SearchRow& x, const SearchRow& y) {
      if (x.thread.newest_at != y.thread.newest_at) return x.thread.newest_at > y.thread.newest_at;
      return std::tie(x.thread.id, x.account) < std::tie(y.thread.id, y.account);
    });
    if (static_cast<std::int64_t>(rows.size()) > size + 1) rows.resize(static_cast<std::size_t>(size + 1));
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
