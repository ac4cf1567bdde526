// Thread rows: the server's e-mail id lists and the aggregates that the
// thread list is ordered by and shows, recomputed from the stored e-mails,
// and each mailbox's entries of the thread in `mailbox_threads`.
#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::writer {

namespace {

// A thread's stored e-mails, oldest first (ties by id), the aggregates
// they give and the mailboxes they are linked to.
struct Local {
  std::vector<std::string> ids;
  std::int64_t newest = 0;
  std::int64_t unread = 0;
  bool flagged = false;
  bool attachment = false;
  std::set<std::string, std::less<>> mailboxes;
};

// Threads are read and written a chunk at a time: one statement for the
// chunk's e-mails, one for their stored id lists, one for their mailbox
// entries, instead of three for each thread.
constexpr std::size_t kThreadsPerChunk = sql::keys_per_chunk;

// What a chunk of threads holds now: their e-mails, stored id lists and
// mailbox entries, each in the place of its thread in the chunk.
// A thread row as stored or to write.
struct ThreadRow {
  std::string email_ids;
  std::int64_t newest = 0, count = 0, unread = 0;
  bool flagged = false, attachment = false;
  friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

struct ChunkRows {
  std::vector<Local> local;
  std::vector<std::optional<ThreadRow>> stored;                            // absent: no thread row
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> entries;  // mailbox, newest_at
};

std::expected<ChunkRows, StoreError> read_chunk(Connection& tx, std::string_view account,
                                                std::span<const std::string* const> threads) {
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) place.emplace(*threads[i], i);
  ChunkRows out;
  out.local.resize(threads.size());
  out.stored.resize(threads.size());
  out.entries.resize(threads.size());

  // An e-mail comes once for each of its links (once with NULL when it has
  // none), its rows one after another: within a thread the order is the
  // e-mails'. Each thread's e-mails are walked in the index by thread and
  // date, which gives that order without sorting the chunk's rows.
  {
    auto st = sql::chunk_statement(
        tx,
        "SELECT e.thread_id, e.id, e.received_at, e.is_seen, e.is_flagged, e.has_attachment, em.mailbox_id "
        "FROM keys CROSS JOIN emails e INDEXED BY idx_emails_thread_date ON e.account_id = ?1 "
        "AND e.thread_id = keys.key "
        "LEFT JOIN email_mailboxes em ON em.account_id = e.account_id AND em.email_id = e.id",
        "", account, threads);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->next<std::string, std::string, std::int64_t, bool, bool, bool, std::optional<std::string>>();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& [thread, id, received_at, seen, flagged, attachment, mailbox] = **row;
      auto it = place.find(thread);
      if (it == place.end()) continue;
      Local& l = out.local[it->second];
      if (mailbox) l.mailboxes.insert(std::move(*mailbox));
      if (!l.ids.empty() && l.ids.back() == id) continue;
      l.ids.push_back(std::move(id));
      l.newest = l.ids.size() == 1 ? received_at : std::max(l.newest, received_at);
      if (!seen) ++l.unread;
      l.flagged = l.flagged || flagged;
      l.attachment = l.attachment || attachment;
    }
  }
  {
    auto st = sql::chunk_statement(
        tx,
        "SELECT t.id, t.email_ids, t.newest_at, t.email_count, t.unread_count, t.any_flagged, t.any_attachment "
        "FROM keys CROSS JOIN threads t ON t.account_id = ?1 AND t.id = keys.key",
        "", account, threads);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->next<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& [thread, ids, newest, count, unread, flagged, attachment] = **row;
      if (auto it = place.find(thread); it != place.end()) {
        out.stored[it->second] = ThreadRow{std::move(ids), newest, count, unread, flagged, attachment};
      }
    }
  }
  {
    auto st = sql::chunk_statement(
        tx,
        "SELECT m.thread_id, m.mailbox_id, m.newest_at FROM keys CROSS JOIN mailbox_threads m "
        "ON m.account_id = ?1 AND m.thread_id = keys.key",
        "", account, threads);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->next<std::string, std::string, std::int64_t>();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& [thread, mailbox, at] = **row;
      if (auto it = place.find(thread); it != place.end()) out.entries[it->second].emplace_back(std::move(mailbox), at);
    }
  }
  return out;
}

// The stored id list; no row and a text that does not read both give the
// empty list, which the recompute then replaces.
std::vector<std::string> stored_id_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto ids = decode_id_list(*text);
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

// A mailbox entry of a thread to write.
struct Entry {
  const std::string* thread;
  std::string_view mailbox;
  std::int64_t newest;
};

// The thread's mailbox entries after its links or its newest_at changed:
// one for each of `mailboxes`, at `newest`. Only entries that change are
// written, so a recompute that moves nothing (a keyword change, a re-sync)
// costs nothing here; the new entries are handed to `added`, for the chunk's
// one insert.
std::expected<void, StoreError> place_in_mailboxes(Connection& tx, std::string_view account, const std::string& thread,
                                                   std::int64_t newest,
                                                   const std::set<std::string, std::less<>>& mailboxes,
                                                   const std::vector<std::pair<std::string, std::int64_t>>& stored,
                                                   std::vector<Entry>& added) {
  // `timed`: the statement also takes the time.
  auto write = [&](std::string_view sql, std::string_view mailbox, bool timed) {
    return sql::run(tx, sql, [&](Statement& s) {
      s.bind(":account", account).bind(":thread", thread).bind(":mailbox", mailbox);
      if (timed) s.bind(":newest", newest);
    });
  };
  std::set<std::string_view, std::less<>> kept;
  for (const auto& [mailbox, at] : stored) {
    if (!mailboxes.contains(mailbox)) {
      auto r = write(
          "DELETE FROM mailbox_threads WHERE account_id = :account AND thread_id = :thread "
          "AND mailbox_id = :mailbox",
          mailbox, false);
      if (!r) return r;
      continue;
    }
    kept.insert(mailbox);
    if (at == newest) continue;
    auto r = write(
        "UPDATE mailbox_threads SET newest_at = :newest WHERE account_id = :account "
        "AND thread_id = :thread AND mailbox_id = :mailbox",
        mailbox, true);
    if (!r) return r;
  }
  for (const std::string& mailbox : mailboxes) {
    if (!kept.contains(mailbox)) added.push_back({&thread, mailbox, newest});
  }
  return {};
}

// One chunk's recompute: read together, computed, written together.
std::expected<void, StoreError> recompute_chunk(Connection& tx, std::string_view account,
                                                std::span<const std::string* const> threads, bool prune) {
  auto read = read_chunk(tx, account, threads);
  if (!read) return std::unexpected(read.error());
  // Only rows that change are written: a keyword change that moves no
  // aggregate costs no write, and a row whose date stays keeps its entry in
  // the recency index untouched.
  struct Write {
    const std::string* id;
    ThreadRow row;
  };
  std::vector<Write> dated, undated;  // undated: newest_at as stored
  std::vector<Entry> added;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const std::string& thread = *threads[i];
    Local& local = read->local[i];
    const std::optional<ThreadRow>& stored = read->stored[i];
    if (prune && local.ids.empty()) {
      auto r = sql::run_for_id(tx,
                               {"DELETE FROM threads WHERE account_id = :account AND id = :id",
                                "DELETE FROM mailbox_threads WHERE account_id = :account AND thread_id = :id"},
                               account, thread);
      if (!r) return r;
      continue;
    }
    const auto count = static_cast<std::int64_t>(local.ids.size());
    auto ids = encode_id_list(
        merged_ids(stored_id_list(stored ? std::optional(stored->email_ids) : std::nullopt), local, prune));
    if (!ids) return std::unexpected(ids.error());
    ThreadRow now{std::move(*ids), local.newest, count, local.unread, local.flagged, local.attachment};
    if (!stored) {
      dated.push_back({&thread, std::move(now)});
    } else if (now.newest != stored->newest) {
      dated.push_back({&thread, std::move(now)});
    } else if (now != *stored) {
      undated.push_back({&thread, std::move(now)});
    }
    if (auto placed = place_in_mailboxes(tx, account, thread, local.newest, local.mailboxes, read->entries[i], added);
        !placed) {
      return placed;
    }
  }
  for (const auto* list : {&dated, &undated}) {
    const bool with_date = list == &dated;
    auto written = sql::insert_rows(
        tx,
        "INSERT INTO threads (account_id, id, email_ids, newest_at, email_count, unread_count, any_flagged, "
        "any_attachment) VALUES",
        8, list->size(),
        [&](Statement& st, std::size_t i, int at) {
          const Write& t = (*list)[i];
          st.bind(at, account)
              .bind(at + 1, *t.id)
              .bind(at + 2, t.row.email_ids)
              .bind(at + 3, t.row.newest)
              .bind(at + 4, t.row.count)
              .bind(at + 5, t.row.unread)
              .bind(at + 6, t.row.flagged)
              .bind(at + 7, t.row.attachment);
        },
        with_date ? "ON CONFLICT(account_id, id) DO UPDATE SET email_ids = excluded.email_ids, "
                    "newest_at = excluded.newest_at, email_count = excluded.email_count, "
                    "unread_count = excluded.unread_count, any_flagged = excluded.any_flagged, "
                    "any_attachment = excluded.any_attachment"
                  : "ON CONFLICT(account_id, id) DO UPDATE SET email_ids = excluded.email_ids, "
                    "email_count = excluded.email_count, unread_count = excluded.unread_count, "
                    "any_flagged = excluded.any_flagged, any_attachment = excluded.any_attachment");
    if (!written) return std::unexpected(written.error());
  }
  auto entered = sql::insert_rows(
      tx, "INSERT INTO mailbox_threads (account_id, thread_id, mailbox_id, newest_at) VALUES", 4, added.size(),
      [&](Statement& st, std::size_t i, int at) {
        st.bind(at, account).bind(at + 1, *added[i].thread).bind(at + 2, added[i].mailbox).bind(at + 3, added[i].newest);
      });
  if (!entered) return std::unexpected(entered.error());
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

std::expected<void, StoreError> recompute_thread(Connection& tx, std::string_view account, const ThreadSet& threads,
                                                 bool prune) {
  std::vector<const std::string*> all;
  all.reserve(threads.size());
  for (const std::string& thread : threads) all.push_back(&thread);
  for (std::size_t at = 0; at < all.size(); at += kThreadsPerChunk) {
    const std::size_t n = std::min(kThreadsPerChunk, all.size() - at);
    if (auto r = recompute_chunk(tx, account, std::span(all).subspan(at, n), prune); !r) return r;
  }
  return {};
}

}  // namespace vantle::store::writer
