// The flush of an index batch: the entries' row ids and map rows, the word
// index, the words a prefix stands for and the blocks' receipt times, in
// one pass over the changes a write gathered (the address links are
// fts_links.cpp's).
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include <vantle/store/transaction.hpp>

#include "fts.hpp"
#include "fts_flush.hpp"
#include "fts_known_rows.hpp"
#include "log.hpp"
#include "search_text.hpp"
#include "sql_support.hpp"

namespace vantle::store::writer {

namespace {

// Entries gathered before a batch flushes by itself, so that a large write
// (an account's purge) holds a bounded number of texts.
constexpr std::size_t most_pending = 4096;

using Key = std::pair<std::string, std::string>;

}  // namespace

namespace fts_detail {

// The value of a meta key, or absent.
std::expected<std::optional<std::string>, StoreError> meta_value(Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM meta WHERE key = :key");
  if (!st) return std::unexpected(st.error());
  auto v = st->bind(":key", key).next_value<std::string>();
  if (!v) return std::unexpected(v.error());
  return *v;
}

std::expected<Statement*, StoreError> reused(Connection& tx, std::optional<Statement>& kept, std::string_view sql) {
  if (kept) {
    kept->reset();
    return &*kept;
  }
  auto made = tx.prepare(sql);
  if (!made) return std::unexpected(made.error());
  return &kept.emplace(std::move(*made));
}

std::expected<void, StoreError> set_automerge(Connection& tx, int segments) {
  for (std::string_view table : {"emails_fts", "addresses_fts"}) {
    if (auto r = tx.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('automerge', {1})", table, segments));
        !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

std::expected<std::optional<std::int64_t>, StoreError> single(Connection& tx, std::string_view sql) {
  auto st = tx.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto v = st->next_value<std::optional<std::int64_t>>();
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int64_t>();
  return **v;
}

}  // namespace fts_detail

std::expected<IndexBatch::Entry*, StoreError> IndexBatch::entry(Connection& tx, std::string_view account,
                                                                std::string_view email_id,
                                                                const std::optional<FtsText>& old) {
  auto key = std::pair(std::string(account), std::string(email_id));
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  Entry e;
  // An e-mail without rows has no map row either (its removal takes the map
  // row first), so only a stored one is looked up; the map row of a new one
  // is written without a lookup, and a stray row found then is taken over.
  if (old) {
    auto rowid = fts_rowid(tx, account, email_id);
    if (!rowid) return std::unexpected(rowid.error());
    e.rowid = *rowid;
    if (*rowid) e.indexed = old;
  }
  return &entries_.emplace(std::move(key), std::move(e)).first->second;
}

std::expected<void, StoreError> IndexBatch::index(Connection& tx, std::string_view account, std::string_view email_id,
                                                  const std::optional<FtsText>& old, FtsText now,
                                                  std::int64_t received_at, std::string_view thread_id,
                                                  std::optional<Flags> flags) {
  auto e = entry(tx, account, email_id, old);
  if (!e) return std::unexpected(e.error());
  (*e)->wanted = std::move(now);
  (*e)->received_at = received_at;
  (*e)->thread_id = std::string(thread_id);
  (*e)->flags = flags;
  if (entries_.size() >= most_pending) return flush(tx);
  return {};
}

std::expected<void, StoreError> IndexBatch::remove(Connection& tx, std::string_view account, std::string_view email_id,
                                                   const FtsText& old) {
  auto e = entry(tx, account, email_id, old);
  if (!e) return std::unexpected(e.error());
  (*e)->wanted.reset();
  if (entries_.size() >= most_pending) return flush(tx);
  return {};
}

std::expected<void, StoreError> IndexBatch::flush(Connection& tx) {
  if (entries_.empty()) return {};
  auto off = fts_detail::meta_value(tx, fts_off_key);
  if (!off) return std::unexpected(off.error());
  if (*off) {
    entries_.clear();
    return {};
  }
  Flush step{tx, entries_};
  if (auto r = step.number_new_entries(); !r) return r;
  if (auto r = step.update_map(); !r) return r;
  fts_detail::Addresses addresses(tx);
  detail::KnownRows& known = detail::known_rows(tx);
  auto maybe_unused = step.relink_addresses(addresses, known);
  if (!maybe_unused) return std::unexpected(maybe_unused.error());
  const bool unmerged = entries_.size() >= unmerged_flush_entries;
  if (unmerged) {
    if (auto r = fts_detail::set_automerge(tx, 0); !r) return r;
  }
  if (auto r = addresses.write_pieces(); !r) return r;
  if (auto r = step.write_word_index(); !r) return r;
  if (unmerged) {
    // The tables write out what they hold at a savepoint, here while they
    // merge nothing.
    if (auto r = tx.execute("SAVEPOINT index_segments; RELEASE index_segments"); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = fts_detail::set_automerge(tx, fts_detail::automerge); !r) return r;
    known.merge_due = true;
  }
  for (std::int64_t address : *maybe_unused) {
    if (auto r = addresses.drop_if_unused(address); !r) return r;
  }
  if (auto r = step.list_prefix_words(known); !r) return r;
  if (auto r = step.widen_blocks(); !r) return r;
  entries_.clear();
  return {};
}

// New e-mails take their row ids newest first: those received after every
// indexed e-mail below the lowest id, the rest above the highest. Their map
// rows, and their places in the flag lists, are written here.
std::expected<void, StoreError> IndexBatch::Flush::number_new_entries() {
  std::vector<std::pair<const Key*, Entry*>> fresh;
  for (auto& [key, e] : entries) {
    if (!e.rowid && e.wanted) fresh.emplace_back(&key, &e);
  }
  if (fresh.empty()) return {};
  std::sort(fresh.begin(), fresh.end(), [](const auto& x, const auto& y) {
    if (x.second->received_at != y.second->received_at) return x.second->received_at > y.second->received_at;
    return *x.first < *y.first;
  });
  auto lowest = fts_detail::single(tx, "SELECT min(rowid) FROM fts_map");
  if (!lowest) return std::unexpected(lowest.error());
  auto highest = fts_detail::single(tx, "SELECT max(rowid) FROM fts_map");
  if (!highest) return std::unexpected(highest.error());
  auto newest = fts_detail::single(tx, "SELECT max(max_time) FROM fts_blocks");
  if (!newest) return std::unexpected(newest.error());
  std::size_t front = 0;
  if (*lowest && *newest) {
    while (front < fresh.size() && fresh[front].second->received_at > **newest) ++front;
    if (**lowest - static_cast<std::int64_t>(front) < 1) front = 0;
  }
  const std::int64_t first_front = *lowest ? **lowest - static_cast<std::int64_t>(front) : 0;
  const std::int64_t first_back = *highest ? **highest + 1 : fts_first_rowid;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    fresh[i].second->rowid = i < front ? first_front + static_cast<std::int64_t>(i)
                                       : first_back + static_cast<std::int64_t>(i - front);
  }
  auto written = sql::insert_rows(
      tx, "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) VALUES", 4, fresh.size(),
      [&](Statement& st, std::size_t i, int at) {
        st.bind(at, *fresh[i].second->rowid)
            .bind(at + 1, fresh[i].first->first)
            .bind(at + 2, fresh[i].first->second)
            .bind(at + 3, fresh[i].second->thread_id);
      },
      "ON CONFLICT(account_id, email_id) DO NOTHING");
  if (!written) return std::unexpected(written.error());
  // A map row left behind by an e-mail no longer stored keeps its row id
  // and takes the e-mail's thread (what its old entry holds is unknown;
  // the new text is added under the same id), and its place in the flag
  // lists follows the e-mail's flags as they are stored now.
  const bool all_written = *written == static_cast<std::int64_t>(fresh.size());
  for (auto& [key, e] : fresh) {
    if (all_written) break;
    auto found = fts_rowid(tx, key->first, key->second);
    if (!found) return std::unexpected(found.error());
    if (!*found || **found == *e->rowid) continue;
    e->rowid = **found;
    auto st = tx.prepare("UPDATE fts_map SET thread_id = :thread WHERE rowid = :rowid");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":thread", e->thread_id).bind(":rowid", *e->rowid).run(); !r) {
      return std::unexpected(r.error());
    }
    for (std::string_view follow :
         {"DELETE FROM fts_flagged WHERE entry = :rowid", "DELETE FROM fts_unread WHERE entry = :rowid",
          "INSERT INTO fts_flagged (entry) SELECT :rowid FROM emails "
          "WHERE account_id = :account AND id = :email AND is_flagged = 1",
          "INSERT INTO fts_unread (entry) SELECT :rowid FROM emails "
          "WHERE account_id = :account AND id = :email AND is_seen = 0"}) {
      auto list = tx.prepare(follow);
      if (!list) return std::unexpected(list.error());
      list->bind(":rowid", *e->rowid);
      if (follow.starts_with("INSERT")) list->bind(":account", key->first).bind(":email", key->second);
      if (auto r = list->run(); !r) return std::unexpected(r.error());
    }
  }
  // The new map rows of flagged and of unread e-mails join their lists, in
  // the order of their ids: by the flags the writer was given, or else a
  // range of the ids just handed out at a time, from the e-mails' rows (a
  // map row taken over above keeps its own id, outside them).
  const auto handed_out = [&](std::int64_t rowid) {
    return (rowid >= first_front && rowid < first_front + static_cast<std::int64_t>(front)) ||
           (rowid >= first_back && rowid < first_back + static_cast<std::int64_t>(fresh.size() - front));
  };
  std::vector<std::int64_t> flagged, unread;
  bool unknown = false;
  for (const auto& [key, e] : fresh) {
    if (!handed_out(*e->rowid)) continue;
    if (!e->flags) {
      unknown = true;
      continue;
    }
    if (e->flags->flagged) flagged.push_back(*e->rowid);
    if (e->flags->unread) unread.push_back(*e->rowid);
  }
  for (const auto& [head, entries] : {std::pair<std::string_view, const std::vector<std::int64_t>*>{
                                          "INSERT OR IGNORE INTO fts_flagged (entry) VALUES", &flagged},
                                      {"INSERT OR IGNORE INTO fts_unread (entry) VALUES", &unread}}) {
    auto r = sql::insert_rows(tx, head, 1, entries->size(),
                              [&](Statement& st, std::size_t i, int at) { st.bind(at, (*entries)[i]); });
    if (!r) return std::unexpected(r.error());
  }
  if (!unknown) return {};
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {first_front, first_front + static_cast<std::int64_t>(front) - 1},
      {first_back, first_back + static_cast<std::int64_t>(fresh.size() - front) - 1}};
  for (std::string_view list :
       {"INSERT OR IGNORE INTO fts_flagged (entry) SELECT m.rowid FROM fts_map m CROSS JOIN emails e "
        "ON e.account_id = m.account_id AND e.id = m.email_id WHERE m.rowid BETWEEN :lo AND :hi AND e.is_flagged = 1",
        "INSERT OR IGNORE INTO fts_unread (entry) SELECT m.rowid FROM fts_map m CROSS JOIN emails e "
        "ON e.account_id = m.account_id AND e.id = m.email_id WHERE m.rowid BETWEEN :lo AND :hi AND e.is_seen = 0"}) {
    for (const auto& [lo, hi] : ranges) {
      if (hi < lo) continue;
      auto st = tx.prepare(list);
      if (!st) return std::unexpected(st.error());
      if (auto r = st->bind(":lo", lo).bind(":hi", hi).run(); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

// The map rows of removed entries go; an e-mail that moved to another
// thread moves in the map too (the search names a match's thread from the
// map alone).
std::expected<void, StoreError> IndexBatch::Flush::update_map() {
  std::vector<std::int64_t> dropped;
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    if (!e.wanted) dropped.push_back(*e.rowid);
  }
  for (std::int64_t rowid : dropped) {
    auto st = tx.prepare("DELETE FROM fts_map WHERE rowid = :rowid");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":rowid", rowid).run(); !r) return std::unexpected(r.error());
  }
  for (auto& [key, e] : entries) {
    if (!e.rowid || !e.wanted || !e.indexed) continue;
    auto st = tx.prepare("UPDATE fts_map SET thread_id = :thread WHERE rowid = :rowid AND thread_id IS NOT :thread");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":thread", e.thread_id).bind(":rowid", *e.rowid).run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// The word index's changes in row id order, each removal before the insert
// under the same id. One row a statement: a statement of several rows
// opens a savepoint, and at each savepoint the full-text tables write what
// they hold so far as a segment of its own, to be merged again later. For
// the same reason the full-text writes come after the statements of
// several rows of the steps before that may fail partway (those after them
// ignore conflicts and open none).
std::expected<void, StoreError> IndexBatch::Flush::write_word_index() {
  struct Op {
    std::int64_t rowid;
    bool insert;
    const FtsText* text;
  };
  std::vector<Op> ops;
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    if (e.indexed) ops.push_back({*e.rowid, false, &*e.indexed});
    if (e.wanted) ops.push_back({*e.rowid, true, &*e.wanted});
  }
  std::sort(ops.begin(), ops.end(),
            [](const Op& x, const Op& y) { return std::tie(x.rowid, x.insert) < std::tie(y.rowid, y.insert); });
  // The words of what is added, for list_prefix_words: the tokenizer cuts
  // each text once, for the index and for the list.
  detail::KnownRows& known = detail::known_rows(tx);
  const std::function<void(std::string_view)> hear = [&](std::string_view w) {
    if (utf8_length(w) < fts_word_prefix_min || heard.contains(w) || known.words.find(w)) return;
    heard.emplace(w);
  };
  std::optional<Statement> add_entry, remove_entry;
  for (const Op& op : ops) {
    auto st = op.insert
                  ? fts_detail::reused(tx, add_entry,
                                       "INSERT INTO emails_fts (rowid, subject, from_text, to_text, body) "
                                       "VALUES (:rowid, :subject, :from_text, :to_text, :body)")
                  : fts_detail::reused(tx, remove_entry,
                                       "INSERT INTO emails_fts (emails_fts, rowid, subject, from_text, to_text, body) "
                                       "VALUES ('delete', :rowid, :subject, :from_text, :to_text, :body)");
    if (!st) return std::unexpected(st.error());
    (*st)
        ->bind(":rowid", op.rowid)
        .bind(":subject", op.text->subject)
        .bind(":from_text", op.text->from_text)
        .bind(":to_text", op.text->to_text)
        .bind(":body", op.text->body);
    std::optional<HeardWords> listening;
    if (op.insert) listening.emplace(hear);
    if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// The words a longer prefix may stand for: those write_word_index heard
// in the texts it added that are not known to be listed. Words once held
// stay listed: a word no entry holds any more only costs its prefix a
// futile lookup. The sender and recipient fields are their addresses' names
// and addresses joined by blanks, so their words are those of each address
// apart, the new addresses' among them.
std::expected<void, StoreError> IndexBatch::Flush::list_prefix_words(detail::KnownRows& known) {
  std::vector<std::string> listed(heard.begin(), heard.end());
  std::sort(listed.begin(), listed.end());
  auto r = sql::insert_rows(tx, "INSERT OR IGNORE INTO fts_words (word) VALUES", 1, listed.size(),
                            [&](Statement& st, std::size_t i, int at) { st.bind(at, listed[i]); });
  if (!r) return std::unexpected(r.error());
  known.new_words.insert(known.new_words.end(), std::make_move_iterator(listed.begin()),
                         std::make_move_iterator(listed.end()));
  return {};
}

// Each block's receipt times widen to its e-mails'; they never narrow.
std::expected<void, StoreError> IndexBatch::Flush::widen_blocks() {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> blocks;
  for (auto& [key, e] : entries) {
    if (!e.rowid || !e.wanted) continue;
    auto [it, added] = blocks.try_emplace(*e.rowid >> fts_block_shift, e.received_at, e.received_at);
    if (!added) {
      it->second.first = std::min(it->second.first, e.received_at);
      it->second.second = std::max(it->second.second, e.received_at);
    }
  }
  for (const auto& [block, times] : blocks) {
    auto st = tx.prepare(
        "INSERT INTO fts_blocks (block, min_time, max_time) VALUES (:block, :lo, :hi) ON CONFLICT(block) DO UPDATE "
        "SET min_time = min(min_time, excluded.min_time), max_time = max(max_time, excluded.max_time)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":block", block).bind(":lo", times.first).bind(":hi", times.second).run(); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

bool index_merge_due(Connection& c) { return detail::known_rows(c).merge_due; }

void note_index_merge_due(Connection& c) { detail::known_rows(c).merge_due = true; }

void merge_index_step(Connection& c) {
  bool merged = false;
  auto step = in_tx(c, [&](Connection& tx) -> std::expected<void, StoreError> {
    for (std::string_view table : {"emails_fts", "addresses_fts"}) {
      // Fewer than two rows changed: nothing was left to merge.
      const auto before = sqlite3_total_changes64(tx.handle());
      if (auto r = tx.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', {1})", table, merge_step_pages));
          !r) {
        return std::unexpected(r.error());
      }
      if (sqlite3_total_changes64(tx.handle()) - before >= 2) merged = true;
    }
    return {};
  });
  if (!step) log.warn("the index was not merged", {{"error", step.error().message()}});
  if (!step || !merged) detail::known_rows(c).merge_due = false;
}

std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now,
                                          std::int64_t received_at, std::string_view thread_id) {
  IndexBatch batch;
  if (auto r = batch.index(tx, account, email_id, old, now, received_at, thread_id); !r) return r;
  return batch.flush(tx);
}

std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old) {
  IndexBatch batch;
  if (auto r = batch.remove(tx, account, email_id, old); !r) return r;
  return batch.flush(tx);
}

}  // namespace vantle::store::writer
