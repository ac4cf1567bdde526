// Thread rows: the server's e-mail id lists and the aggregates that the
// thread list is ordered by and shows, recomputed from the stored e-mails,
// and each mailbox's entries of the thread in `mailbox_threads`.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "codecs.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::writer {

namespace {

// The thread's stored e-mails, oldest first (ties by id), the aggregates
// they give and the mailboxes they are linked to; one query serves all.
struct Local {
  std::vector<std::string> ids;
  std::int64_t newest = 0;
  std::int64_t unread = 0;
  bool flagged = false;
  bool attachment = false;
  std::set<std::string, std::less<>> mailboxes;
};

// An e-mail comes once for each of its links (once with NULL when it has
// none), its rows one after another: the order is the e-mails'.
std::expected<Local, StoreError> local_emails(Connection& tx, std::string_view account, std::string_view thread) {
  auto st = tx.prepare(
      "SELECT e.id, e.received_at, e.is_seen, e.is_flagged, e.has_attachment, em.mailbox_id FROM emails e "
      "LEFT JOIN email_mailboxes em ON em.account_id = e.account_id AND em.email_id = e.id "
      "WHERE e.account_id = :account AND e.thread_id = :thread ORDER BY e.received_at ASC, e.id ASC");
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account)
                  .bind(":thread", thread)
                  .all<std::string, std::int64_t, bool, bool, bool, std::optional<std::string>>();
  if (!rows) return std::unexpected(rows.error());
  Local out;
  out.ids.reserve(rows->size());
  for (auto& [id, received_at, seen, flagged, attachment, mailbox] : *rows) {
    if (mailbox) out.mailboxes.insert(std::move(*mailbox));
    if (!out.ids.empty() && out.ids.back() == id) continue;
    out.ids.push_back(std::move(id));
    out.newest = out.ids.size() == 1 ? received_at : std::max(out.newest, received_at);
    if (!seen) ++out.unread;
    out.flagged = out.flagged || flagged;
    out.attachment = out.attachment || attachment;
  }
  return out;
}

// The stored id list; no row and a text that does not read both give the
// empty list, which the recompute then replaces.
std::expected<std::vector<std::string>, StoreError> stored_ids(Connection& tx, std::string_view account,
                                                              std::string_view thread) {
  auto st = tx.prepare("SELECT email_ids FROM threads WHERE account_id = :account AND id = :id");
  if (!st) return std::unexpected(st.error());
  auto text = st->bind(":account", account).bind(":id", thread).next_value<std::string>();
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<std::string>();
  auto ids = decode_id_list(**text);
  return ids ? std::move(*ids) : std::vector<std::string>();
}

// Prune on: the stored ids of stored e-mails in the stored (server) order, a
// repeat kept, with the other stored e-mails placed among them by arrival
// (oldest first, ties by id), as a server orders a thread: the first sync
// fetches the newest e-mails first, and an older e-mail merely appended
// would read as the newest of its thread. A placed e-mail goes before the
// first stored one that arrived after it and never moves a stored one, so
// the server's order stands where it differs. Prune off: the stored list
// unless it is empty.
std::vector<std::string> merged_ids(std::vector<std::string> stored, Local& local, bool prune) {
  if (!prune) return stored.empty() ? std::move(local.ids) : std::move(stored);
  // Each local id's place in `local.ids`, which is in arrival order.
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(local.ids.size());
  for (std::size_t i = 0; i < local.ids.size(); ++i) place.emplace(local.ids[i], i);
  std::vector<std::size_t> kept;  // places of the stored ids that are local, in stored order
  kept.reserve(local.ids.size());
  std::vector<bool> taken(local.ids.size(), false);
  for (const auto& id : stored) {
    auto it = place.find(id);
    if (it == place.end()) continue;
    kept.push_back(it->second);
    taken[it->second] = true;
  }
  // `local.ids` is in arrival order, so arrival order is place order.
  std::vector<std::string> out;
  out.reserve(kept.size() + local.ids.size());
  std::size_t next = 0;  // the next local id to place, in arrival order
  auto place_before = [&](std::size_t bound) {
    for (; next < local.ids.size() && next < bound; ++next)
      if (!taken[next]) out.push_back(local.ids[next]);
  };
  for (std::size_t k : kept) {
    place_before(k);
    out.push_back(local.ids[k]);
  }
  place_before(local.ids.size());
  return out;
}

// The thread's mailbox entries after its links or its newest_at changed:
// one for each of `mailboxes`, at `newest`. Only entries that change are
// written, so a recompute that moves nothing (a keyword change, a re-sync)
// costs one read of the entries.
std::expected<void, StoreError> place_in_mailboxes(Connection& tx, std::string_view account, std::string_view thread,
                                                   std::int64_t newest,
                                                   const std::set<std::string, std::less<>>& mailboxes) {
  auto st = tx.prepare("SELECT mailbox_id, newest_at FROM mailbox_threads WHERE account_id = :account AND thread_id = :thread");
  if (!st) return std::unexpected(st.error());
  auto stored = st->bind(":account", account).bind(":thread", thread).all<std::string, std::int64_t>();
  if (!stored) return std::unexpected(stored.error());

  // `timed`: the statement also takes the time.
  auto write = [&](std::string_view sql, std::string_view mailbox, bool timed) {
    return sql::run(tx, sql, [&](Statement& s) {
      s.bind(":account", account).bind(":thread", thread).bind(":mailbox", mailbox);
      if (timed) s.bind(":newest", newest);
    });
  };
  std::set<std::string_view, std::less<>> kept;
  for (const auto& [mailbox, at] : *stored) {
    if (!mailboxes.contains(mailbox)) {
      auto r = write("DELETE FROM mailbox_threads WHERE account_id = :account AND thread_id = :thread "
                     "AND mailbox_id = :mailbox",
                     mailbox, false);
      if (!r) return r;
      continue;
    }
    kept.insert(mailbox);
    if (at == newest) continue;
    auto r = write("UPDATE mailbox_threads SET newest_at = :newest WHERE account_id = :account "
                   "AND thread_id = :thread AND mailbox_id = :mailbox",
                   mailbox, true);
    if (!r) return r;
  }
  for (const std::string& mailbox : mailboxes) {
    if (kept.contains(mailbox)) continue;
    auto r = write("INSERT INTO mailbox_threads (account_id, thread_id, mailbox_id, newest_at) "
                   "VALUES (:account, :thread, :mailbox, :newest)",
                   mailbox, true);
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> upsert_thread(Connection& tx, std::string_view account,
                                              std::span<const ServerThreadRow> threads) {
  ThreadSet written;
  for (const ServerThreadRow& t : threads) {
    auto ids = encode_id_list(t.email_ids);
    if (!ids) return std::unexpected(ids.error());
    auto r = sql::run(tx,
                         "INSERT INTO threads (account_id, id, email_ids) VALUES (:account, :id, :email_ids) "
                         "ON CONFLICT(account_id, id) DO UPDATE SET email_ids = excluded.email_ids",
                         [&](Statement& st) { st.bind(":account", account).bind(":id", t.id).bind(":email_ids", *ids); });
    if (!r) return r;
    written.insert(t.id);
  }
  return recompute_thread(tx, account, written, false);
}

std::expected<void, StoreError> recompute_thread(Connection& tx, std::string_view account,
                                                 const ThreadSet& threads, bool prune) {
  for (const std::string& thread : threads) {
    auto local = local_emails(tx, account, thread);
    if (!local) return std::unexpected(local.error());
    if (prune && local->ids.empty()) {
      auto r = sql::run_for_id(tx,
                                  {"DELETE FROM threads WHERE account_id = :account AND id = :id",
                                   "DELETE FROM mailbox_threads WHERE account_id = :account AND thread_id = :id"},
                                  account, thread);
      if (!r) return r;
      continue;
    }
    auto stored = stored_ids(tx, account, thread);
    if (!stored) return std::unexpected(stored.error());
    const auto count = static_cast<std::int64_t>(local->ids.size());
    auto ids = encode_id_list(merged_ids(std::move(*stored), *local, prune));
    if (!ids) return std::unexpected(ids.error());
    auto r = sql::run(
        tx,
        "INSERT INTO threads (account_id, id, email_ids, newest_at, email_count, unread_count, any_flagged, "
        "any_attachment) VALUES (:account, :id, :email_ids, :newest, :count, :unread, :flagged, :attachment) "
        "ON CONFLICT(account_id, id) DO UPDATE SET email_ids = :email_ids, newest_at = :newest, "
        "email_count = :count, unread_count = :unread, any_flagged = :flagged, any_attachment = :attachment",
        [&](Statement& st) {
          st.bind(":account", account)
              .bind(":id", thread)
              .bind(":email_ids", *ids)
              .bind(":newest", local->newest)
              .bind(":count", count)
              .bind(":unread", local->unread)
              .bind(":flagged", local->flagged)
              .bind(":attachment", local->attachment);
        });
    if (!r) return r;
    if (auto placed = place_in_mailboxes(tx, account, thread, local->newest, local->mailboxes); !placed) return placed;
  }
  return {};
}

}  // namespace vantle::store::writer
