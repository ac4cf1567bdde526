// Pending operations laid over e-mail rows fetched from the server, so that
// a sync never undoes a local change the server has not answered for yet;
// and the restore of the server's version of e-mails whose pushed change it
// refused.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ops.hpp"
#include "writer.hpp"

namespace vantle::store::ops {

namespace {

using IdSet = std::unordered_set<std::string_view>;

std::expected<std::optional<std::string>, StoreError> junk_mailbox(Connection& c, std::string_view account) {
  auto st = c.prepare(
      "SELECT id FROM mailboxes WHERE account_id = :account AND role = 'junk' ORDER BY sort_order, id LIMIT 1");
  if (!st) return std::unexpected(st.error());
  auto id = st->bind(":account", account).next_value<std::string>();
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

void change_keywords(KeywordMap& keywords, std::span<const std::string> add, std::span<const std::string> remove) {
  for (const std::string& k : remove) keywords.erase(k);
  for (const std::string& k : add) keywords.insert_or_assign(k, true);
}

void change_mailboxes(std::vector<std::string>& mailboxes, std::string_view from, std::string_view to) {
  std::erase(mailboxes, from);
  if (std::find(mailboxes.begin(), mailboxes.end(), to) == mailboxes.end()) mailboxes.emplace_back(to);
}

template <class Change>
void each_named(std::vector<EmailRow>& rows, const std::vector<std::string>& email_ids, Change&& change) {
  const IdSet named(email_ids.begin(), email_ids.end());
  for (EmailRow& row : rows) {
    if (named.contains(row.id)) change(row);
  }
}

void apply_to_rows(const PendingOpKind& kind, const std::optional<std::string>& junk, std::vector<EmailRow>& rows) {
  static const std::vector<std::string> junk_keyword = {"$junk"};
  static const std::vector<std::string> not_junk_keyword = {"$notjunk"};
  std::visit(
      [&](const auto& op) {
        using Op = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, KeywordsOp>) {
          each_named(rows, op.email_ids, [&](EmailRow& row) { change_keywords(row.keywords, op.add, op.remove); });
        } else if constexpr (std::is_same_v<Op, MoveOp>) {
          each_named(rows, op.email_ids,
                     [&](EmailRow& row) { change_mailboxes(row.mailbox_ids, op.from_mailbox_id, op.to_mailbox_id); });
        } else if constexpr (std::is_same_v<Op, MailboxesOp>) {
          each_named(rows, op.email_ids, [&](EmailRow& row) {
            for (const std::string& m : op.remove) std::erase(row.mailbox_ids, m);
            for (const std::string& m : op.add)
              if (std::find(row.mailbox_ids.begin(), row.mailbox_ids.end(), m) == row.mailbox_ids.end())
                row.mailbox_ids.push_back(m);
          });
        } else if constexpr (std::is_same_v<Op, DestroyOp>) {
          const IdSet gone(op.email_ids.begin(), op.email_ids.end());
          std::erase_if(rows, [&](const EmailRow& row) { return gone.contains(row.id); });
        } else if constexpr (std::is_same_v<Op, SpamOp>) {
          each_named(rows, op.email_ids, [&](EmailRow& row) {
            change_keywords(row.keywords, op.spam ? junk_keyword : not_junk_keyword,
                            op.spam ? not_junk_keyword : junk_keyword);
            // Without a junk mailbox there is nowhere to file to: the
            // keywords alone say what the user did.
            if (!junk) return;
            if (op.spam) {
              change_mailboxes(row.mailbox_ids, op.from_mailbox_id, *junk);
            } else {
              change_mailboxes(row.mailbox_ids, *junk, op.from_mailbox_id);
            }
          });
        }
      },
      kind.op);
}

struct Delta {
  std::int64_t total = 0;
  std::int64_t unread = 0;
};

std::expected<void, StoreError> lay_over(Connection& c, std::string_view account, std::vector<EmailRow>& rows,
                                         const std::vector<PendingOp>& ops) {
  if (ops.empty()) return {};
  auto junk = junk_mailbox(c, account);
  if (!junk) return std::unexpected(std::move(junk.error()));
  for (const PendingOp& op : ops) apply_to_rows(op.kind, *junk, rows);
  return {};
}

// A move the user undid afterwards (a later restore of its e-mails' old
// mailboxes) takes no more e-mails.
bool undone(const PendingOp& move, const MoveOp& m, const std::vector<PendingOp>& ops) {
  const IdSet named(m.email_ids.begin(), m.email_ids.end());
  for (const PendingOp& later : ops) {
    if (later.id <= move.id) continue;
    const auto* restore = std::get_if<MailboxesOp>(&later.kind.op);
    if (restore && std::any_of(restore->email_ids.begin(), restore->email_ids.end(),
                               [&](const std::string& id) { return named.contains(id); }))
      return true;
  }
  return false;
}

}  // namespace

std::expected<void, StoreError> overlay_fetched_rows(Connection& c, std::string_view account,
                                                     std::vector<EmailRow>& rows) {
  auto ops = list_pending_ops(c, account, false, BadRows::skip);
  if (!ops) return std::unexpected(std::move(ops.error()));
  return lay_over(c, account, rows, *ops);
}

std::expected<void, StoreError> overlay_and_join_moves(Connection& tx, std::string_view account,
                                                       std::vector<EmailRow>& rows) {
  auto ops = list_pending_ops(tx, account, false, BadRows::skip);
  if (!ops) return std::unexpected(std::move(ops.error()));
  if (auto r = lay_over(tx, account, rows, *ops); !r) return r;
  // In queue order, so that an e-mail that joins one move can join the next
  // move of the same thread out of where the first one put it.
  for (const PendingOp& op : *ops) {
    const auto* move = std::get_if<MoveOp>(&op.kind.op);
    if (!move || move->thread_ids.empty() || undone(op, *move, *ops)) continue;
    const IdSet threads(move->thread_ids.begin(), move->thread_ids.end());
    const IdSet named(move->email_ids.begin(), move->email_ids.end());
    // The joiners' own move names no threads: the user's move goes on
    // taking them for as long as it waits, and no longer.
    MoveOp joined{{}, move->from_mailbox_id, move->to_mailbox_id};
    for (EmailRow& row : rows) {
      // Mail that came in after the move is news the user has not seen: it
      // stays where the server put it.
      if (!threads.contains(row.thread_id) || named.contains(row.id) || row.received_at > op.created_at) continue;
      if (std::find(row.mailbox_ids.begin(), row.mailbox_ids.end(), move->from_mailbox_id) == row.mailbox_ids.end())
        continue;
      change_mailboxes(row.mailbox_ids, move->from_mailbox_id, move->to_mailbox_id);
      joined.email_ids.push_back(row.id);
    }
    if (joined.email_ids.empty()) continue;
    if (auto id = insert_pending_op(tx, account, PendingOpKind{std::move(joined)}); !id)
      return std::unexpected(std::move(id.error()));
  }
  return {};
}

std::expected<std::vector<EmailRow>, StoreError> overlay_pending_ops(Connection& c, std::string_view account,
                                                                     std::vector<EmailRow> rows) {
  if (auto r = overlay_fetched_rows(c, account, rows); !r) return std::unexpected(std::move(r.error()));
  return rows;
}

std::expected<void, StoreError> restore_server_truth(Connection& tx, std::string_view account,
                                                     std::vector<EmailRow> rows, MailboxSet* touched) {
  // The caller laid the pending operations over these rows on a reader; one
  // queued since then would be undone by this write, so they are laid over
  // again here, where no other write can come between. Laying one over twice
  // changes nothing.
  if (auto r = overlay_fetched_rows(tx, account, rows); !r) return r;

  // Everything is read before anything is written, so the old side of every
  // delta is what was stored before the call.
  // An e-mail listed twice is written twice and the last row stays: only
  // that row moves the counters.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].id] = i;
  std::map<std::string, Delta, std::less<>> deltas;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EmailRow& row = rows[i];
    if (last[row.id] != i) continue;
    {
      auto st = tx.prepare("SELECT is_seen FROM emails WHERE account_id = :account AND id = :id");
      if (!st) return std::unexpected(st.error());
      auto seen = st->bind(":account", account).bind(":id", row.id).next_value<bool>();
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (*seen) {
        auto linked = email_mailbox_ids(tx, account, row.id);
        if (!linked) return std::unexpected(std::move(linked.error()));
        for (const std::string& m : *linked) {
          Delta& d = deltas[m];
          d.total -= 1;
          if (!**seen) d.unread -= 1;
        }
      }
    }
    auto seen_key = row.keywords.find("$seen");
    const bool unread = seen_key == row.keywords.end() || !seen_key->second;
    // A mailbox listed twice is linked once (the writer skips the repeat).
    const MailboxSet listed(row.mailbox_ids.begin(), row.mailbox_ids.end());
    for (const std::string& m : listed) {
      Delta& d = deltas[m];
      d.total += 1;
      if (unread) d.unread += 1;
    }
  }

  auto threads = writer::upsert_email(tx, account, rows);
  if (!threads) return std::unexpected(std::move(threads.error()));
  for (const auto& [mailbox, d] : deltas) {
    if (auto r = bump_mailbox_counts(tx, account, mailbox, d.total, d.unread); !r) return r;
    if (touched) touched->insert(mailbox);
  }
  return writer::recompute_thread(tx, account, *threads, true);
}

std::expected<MailboxSet, StoreError> settle_refused_push(Connection& tx, std::string_view account,
                                                          std::span<const std::int64_t> op_ids,
                                                          std::vector<EmailRow> rows,
                                                          std::span<const std::string> gone_ids) {
  if (auto r = ack_op(tx, op_ids); !r) return std::unexpected(std::move(r.error()));
  MailboxSet touched;
  if (auto r = restore_server_truth(tx, account, std::move(rows), &touched); !r)
    return std::unexpected(std::move(r.error()));
  for (const std::string& id : gone_ids) {
    auto linked = email_mailbox_ids(tx, account, id);
    if (!linked) return std::unexpected(std::move(linked.error()));
    touched.insert(linked->begin(), linked->end());
  }
  if (auto r = apply_destroy(tx, account, gone_ids); !r) return std::unexpected(std::move(r.error()));
  return touched;
}

}  // namespace vantle::store::ops
