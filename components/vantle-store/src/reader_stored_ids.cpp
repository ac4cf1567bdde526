// The id listings of stored calendars and events, the pages of the stored
// mail, and the mailboxes of stored e-mails.
#include <vantle/store/stored_ids.hpp>

#include <algorithm>
#include <set>

#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>

#include "codecs.hpp"

namespace vantle::store {

namespace {

// `sql` selects one id column and binds :account.
std::expected<std::vector<std::string>, StoreError> ids_of(Connection& c, const char* sql, std::string_view account) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account).all<std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& [id] : *rows) ids.push_back(std::move(id));
  return ids;
}

// Ids per statement, well below every SQLite build's limit on parameters.
constexpr std::size_t kIdsPerStatement = 500;

std::expected<std::vector<std::string>, StoreError> mailboxes_of(Connection& c, const std::string& account,
                                                                 const std::vector<std::string>& ids) {
  std::set<std::string> found;
  for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - begin);
    // The primary key (account, e-mail, mailbox) named, so that the plan is
    // one lookup per id whatever the statistics say: left to itself the
    // planner may walk every link of the account (the mailbox index, for
    // the order of a DISTINCT, or a scan where statistics call the table
    // small). The set below drops repeated mailboxes.
    std::string sql =
        "SELECT mailbox_id FROM email_mailboxes INDEXED BY sqlite_autoindex_email_mailboxes_1 "
        "WHERE account_id = ? AND email_id IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 2), ids[begin + i]);
    auto rows = st->all<std::string>();
    if (!rows) return std::unexpected(rows.error());
    for (auto& [id] : *rows) found.insert(std::move(id));
  }
  return std::vector<std::string>(found.begin(), found.end());
}

// The ids as one JSON array, so that any number of them binds as one value.
std::expected<std::string, StoreError> id_array(const std::vector<std::string>& ids) {
  json::Array array;
  array.reserve(ids.size());
  for (const std::string& id : ids) array.emplace_back(id);
  auto text = json::write(json::Value(std::move(array)));
  if (!text) return std::unexpected(StoreError(std::move(text.error())));
  return std::move(*text);
}

// `wanted` is a statement of (ord, thread_id) rows over the JSON array
// bound as :ids; the e-mails of those threads with their links, one row per
// link (or one with a NULL mailbox), by the threads' order, then thread order.
// The ids lead every join (CROSS JOIN keeps the order as written) and each
// table is read by a key: a repair hands over tens of thousands of ids, and
// a plan that walked the account's e-mails for them would read it all.
std::expected<std::vector<ThreadEmailLinks>, StoreError> links_of(Connection& c, const std::string& account,
                                                                  const std::vector<std::string>& ids,
                                                                  std::string_view wanted) {
  if (ids.empty()) return std::vector<ThreadEmailLinks>();
  auto array = id_array(ids);
  if (!array) return std::unexpected(std::move(array.error()));
  auto st = c.prepare(std::string("WITH wanted(ord, thread_id) AS (") + std::string(wanted) +
                      ") SELECT w.thread_id, e.id, em.mailbox_id FROM wanted w"
                      " CROSS JOIN emails e INDEXED BY idx_emails_thread_date"
                      " ON e.account_id = :account AND e.thread_id = w.thread_id"
                      " LEFT JOIN email_mailboxes em INDEXED BY sqlite_autoindex_email_mailboxes_1"
                      " ON em.account_id = e.account_id AND em.email_id = e.id"
                      " ORDER BY w.ord, e.received_at, e.id, em.mailbox_id");
  if (!st) return std::unexpected(st.error());
  auto rows =
      st->bind(":account", account).bind(":ids", *array).all<std::string, std::string, std::optional<std::string>>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<ThreadEmailLinks> out;
  for (auto& [thread, email, mailbox] : *rows) {
    if (out.empty() || out.back().email_id != email || out.back().thread_id != thread)
      out.push_back(ThreadEmailLinks{std::move(thread), std::move(email), {}});
    if (mailbox) out.back().mailbox_ids.push_back(std::move(*mailbox));
  }
  return out;
}

// A page of ids by the primary key of `table` (threads or emails), the
// index named so that the page is one range of it from `after` on however
// the statistics read.
std::expected<std::vector<std::string>, StoreError> id_page(Connection& c, std::string_view table,
                                                            const std::string& account,
                                                            const std::optional<std::string>& after,
                                                            std::uint32_t limit) {
  std::string sql = "SELECT x.id FROM ";
  sql += table;
  sql += " x INDEXED BY sqlite_autoindex_";
  sql += table;
  sql += "_1 WHERE x.account_id = :account";
  if (after) sql += " AND x.id > :after";
  sql += " ORDER BY x.id LIMIT :limit";
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":limit", static_cast<std::int64_t>(std::max<std::uint32_t>(limit, 1)));
  if (after) st->bind(":after", *after);
  auto rows = st->all<std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& [id] : *rows) ids.push_back(std::move(id));
  return ids;
}

// The set keywords of a `keywords` text, ascending; a text that does not
// read gives none.
std::vector<std::string> set_keywords(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = json::parse(text);
  const json::Object* object = parsed ? parsed->if_object() : nullptr;
  if (!object) return out;
  for (const auto& [key, value] : *object)
    if (const bool* on = value.if_bool(); on && *on) out.push_back(key);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<StoredEmailMarks>, StoreError> marks_of(Connection& c, const std::string& account,
                                                                  std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<StoredEmailMarks> out;
  out.reserve(ids.size());
  for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - begin);
    std::string in = "(?";
    for (std::size_t i = 1; i < n; ++i) in += ",?";
    in += ")";
    // Both by their primary keys, one lookup per id whatever the statistics.
    auto emails = c.prepare(
        "SELECT id, keywords FROM emails INDEXED BY sqlite_autoindex_emails_1 "
        "WHERE account_id = ? AND id IN " +
        in + " ORDER BY id");
    if (!emails) return std::unexpected(emails.error());
    auto links = c.prepare(
        "SELECT email_id, mailbox_id FROM email_mailboxes INDEXED BY "
        "sqlite_autoindex_email_mailboxes_1 WHERE account_id = ? AND email_id IN " +
        in + " ORDER BY email_id, mailbox_id");
    if (!links) return std::unexpected(links.error());
    for (Statement* st : {&*emails, &*links}) {
      st->bind(1, account);
      for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 2), ids[begin + i]);
    }
    auto rows = emails->all<std::string, std::string>();
    if (!rows) return std::unexpected(rows.error());
    auto linked = links->all<std::string, std::string>();
    if (!linked) return std::unexpected(linked.error());
    const std::size_t first = out.size();
    for (auto& [id, keywords] : *rows) out.push_back({std::move(id), set_keywords(keywords), {}});
    // Both lists ascend by e-mail id: one walk joins them.
    std::size_t at = first;
    for (auto& [email, mailbox] : *linked) {
      while (at < out.size() && out[at].id < email) ++at;
      if (at < out.size() && out[at].id == email) out[at].mailbox_ids.push_back(std::move(mailbox));
    }
  }
  return out;
}

}  // namespace

Store::Result<std::vector<std::string>> stored_thread_ids_page(const Store& store, std::string_view account_id,
                                                               std::optional<std::string> after, std::uint32_t limit) {
  return store.read([account = std::string(account_id), after = std::move(after), limit](Connection& c) {
    return id_page(c, "threads", account, after, limit);
  });
}

Store::Result<std::vector<std::string>> stored_email_ids_page(const Store& store, std::string_view account_id,
                                                              std::optional<std::string> after, std::uint32_t limit) {
  return store.read([account = std::string(account_id), after = std::move(after), limit](Connection& c) {
    return id_page(c, "emails", account, after, limit);
  });
}

Store::Result<std::vector<ServerThreadRow>> stored_thread_email_ids(const Store& store, std::string_view account_id,
                                                                    std::vector<std::string> thread_ids) {
  return store.read([account = std::string(account_id), ids = std::move(thread_ids)](
                        Connection& c) -> std::expected<std::vector<ServerThreadRow>, StoreError> {
    std::vector<ServerThreadRow> out;
    if (ids.empty()) return out;
    auto array = id_array(ids);
    if (!array) return std::unexpected(std::move(array.error()));
    // By the primary key, one lookup per id.
    auto st = c.prepare(
        "SELECT t.id, t.email_ids FROM threads t INDEXED BY sqlite_autoindex_threads_1 WHERE t.account_id = :account "
        "AND t.id IN (SELECT value FROM json_each(:ids)) ORDER BY t.id");
    if (!st) return std::unexpected(st.error());
    auto rows = st->bind(":account", account).bind(":ids", *array).all<std::string, std::string>();
    if (!rows) return std::unexpected(rows.error());
    out.reserve(rows->size());
    for (auto& [id, text] : *rows) {
      auto list = decode_id_list(text);
      out.push_back({std::move(id), list ? std::move(*list) : std::vector<std::string>()});
    }
    return out;
  });
}

Store::Result<std::vector<std::string>> stored_emails_among(const Store& store, std::string_view account_id,
                                                            std::vector<std::string> email_ids) {
  return store.read([account = std::string(account_id), ids = std::move(email_ids)](
                        Connection& c) mutable -> std::expected<std::vector<std::string>, StoreError> {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
      const std::size_t n = std::min(kIdsPerStatement, ids.size() - begin);
      std::string sql = "SELECT id FROM emails INDEXED BY sqlite_autoindex_emails_1 WHERE account_id = ? AND id IN (?";
      for (std::size_t i = 1; i < n; ++i) sql += ",?";
      sql += ") ORDER BY id";
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(st.error());
      st->bind(1, account);
      for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 2), ids[begin + i]);
      auto rows = st->all<std::string>();
      if (!rows) return std::unexpected(rows.error());
      for (auto& [id] : *rows) out.push_back(std::move(id));
    }
    return out;
  });
}

Store::Result<std::vector<StoredEmailMarks>> stored_email_marks(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> email_ids) {
  return store.read([account = std::string(account_id), ids = std::move(email_ids)](Connection& c) mutable {
    return marks_of(c, account, std::move(ids));
  });
}

Store::Result<std::vector<ThreadEmailLinks>> thread_email_links(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> thread_ids) {
  return store.read([account = std::string(account_id), ids = std::move(thread_ids)](Connection& c) {
    return links_of(c, account, ids, "SELECT min(j.key), j.value FROM json_each(:ids) j GROUP BY j.value");
  });
}

Store::Result<std::vector<ThreadEmailLinks>> email_thread_links(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> email_ids) {
  return store.read([account = std::string(account_id), ids = std::move(email_ids)](Connection& c) {
    return links_of(c, account, ids,
                    "SELECT min(j.key), e.thread_id FROM json_each(:ids) j"
                    " CROSS JOIN emails e INDEXED BY sqlite_autoindex_emails_1"
                    " ON e.account_id = :account AND e.id = j.value GROUP BY e.thread_id");
  });
}

Store::Result<std::vector<std::string>> stored_mailboxes_of_emails(const Store& store, std::string_view account_id,
                                                                   std::vector<std::string> email_ids) {
  return store.read([account = std::string(account_id), ids = std::move(email_ids)](Connection& c) {
    return mailboxes_of(c, account, ids);
  });
}

Store::Result<std::vector<std::string>> stored_calendar_ids(const Store& store, std::string_view account_id) {
  return store.read([account = std::string(account_id)](Connection& c) {
    return ids_of(c, "SELECT id FROM calendars WHERE account_id = :account ORDER BY id", account);
  });
}

Store::Result<std::vector<std::string>> stored_event_ids(const Store& store, std::string_view account_id) {
  return store.read([account = std::string(account_id)](Connection& c) {
    return ids_of(c, "SELECT id FROM calendar_events WHERE account_id = :account ORDER BY id", account);
  });
}

}  // namespace vantle::store
