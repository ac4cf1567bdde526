// The Store methods of local changes and of the pending-operation push: each
// copies its texts, takes over its lists and submits one job.
#include <vantle/store/store.hpp>

#include "ops.hpp"

namespace vantle::store {

namespace {

using Strings = std::vector<std::string>;
using Done = std::expected<void, StoreError>;
using OpId = std::expected<std::int64_t, StoreError>;

// The local change of `apply`, then its pending operation: one transaction
// that a failure of either leaves as if nothing had happened.
template <class Apply>
OpId change_and_queue(Connection& tx, const std::string& account, Apply&& apply, const PendingOpKind& kind) {
  // The local change runs first and its error ends the call before anything is queued, so a queued
  // operation stands for a change the tables accepted.
  if (auto r = std::forward<Apply>(apply)(); !r) return std::unexpected(std::move(r.error()));
  // The id handed back is that of the new queue row, the same id that mark_ops_inflight, ack_ops
  // and settle_refused_push take later.
  return ops::insert_pending_op(tx, account, kind);
}

// Puts the overlaid rows back into the caller's list once the reader has
// answered.
boost::asio::awaitable<Done> put_back(boost::asio::awaitable<std::expected<std::vector<EmailRow>, StoreError>> reply,
                                      std::vector<EmailRow>& rows) {
  // `rows` is a reference kept across this wait, so the caller's list must outlive the awaitable.
  auto overlaid = co_await std::move(reply);
  if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
  rows = std::move(*overlaid);
  co_return Done{};
}

}  // namespace

// --- Local changes ------------------------------------------------------------------

Store::Result<std::int64_t> Store::set_keywords(std::string_view account_id, std::vector<std::string> email_ids,
                                                std::vector<std::string> add, std::vector<std::string> remove) const {
  // The lists move straight into the operation, so the lists applied to the tables and the payload
  // that is queued come from one object and cannot differ.
  return write_tx([account = std::string(account_id),
                   kind = PendingOpKind{KeywordsOp{std::move(email_ids), std::move(add), std::move(remove)}}](
                      Connection& tx) -> OpId {
    // The get cannot throw: `kind` was built from a KeywordsOp in the capture above. The same
    // holds for the other single-operation methods.
    const auto& op = std::get<KeywordsOp>(kind.op);
    return change_and_queue(
        tx, account, [&] { return ops::apply_keywords(tx, account, op.email_ids, op.add, op.remove); }, kind);
  });
}

// The MoveOp built here names no threads, and overlay_and_join_moves passes over such moves.
// E-mails of the same thread that are fetched later are therefore not drawn into this move; a move
// that should take them has to come through destroy_and_move with its `thread_ids` filled in.
Store::Result<std::int64_t> Store::move_emails(std::string_view account_id, std::vector<std::string> email_ids,
                                               std::string_view from_mailbox_id, std::string_view to_mailbox_id) const {
  return write_tx([account = std::string(account_id),
                   kind = PendingOpKind{MoveOp{std::move(email_ids), std::string(from_mailbox_id),
                                               std::string(to_mailbox_id)}}](Connection& tx) -> OpId {
    const auto& op = std::get<MoveOp>(kind.op);
    return change_and_queue(
        tx, account, [&] { return ops::apply_move(tx, account, op.email_ids, op.from_mailbox_id, op.to_mailbox_id); },
        kind);
  });
}

Store::Result<std::int64_t> Store::destroy_emails(std::string_view account_id,
                                                  std::vector<std::string> email_ids) const {
  return write_tx([account = std::string(account_id),
                   kind = PendingOpKind{DestroyOp{std::move(email_ids)}}](Connection& tx) -> OpId {
    const auto& op = std::get<DestroyOp>(kind.op);
    return change_and_queue(
        tx, account, [&] { return ops::apply_destroy(tx, account, op.email_ids); }, kind);
  });
}

// The destroy and all moves share one transaction: if the second move fails, the destroy and the
// first move are undone too. The ids come back in queue order, the destroy first. A destroy with
// e-mails plus two moves gives three ids; with an empty destroy there are two, and the first
// belongs to the first move.
Store::Result<std::vector<std::int64_t>> Store::destroy_and_move(std::string_view account_id, DestroyOp destroy,
                                                                 std::vector<MoveOp> moves) const {
  return write_tx([account = std::string(account_id), destroy = PendingOpKind{std::move(destroy)},
                   moves = std::move(moves)](Connection& tx) -> std::expected<std::vector<std::int64_t>, StoreError> {
    std::vector<std::int64_t> ids;
    const auto& gone = std::get<DestroyOp>(destroy.op);
    // A destroy without e-mails is neither applied nor queued, so callers with moves alone can
    // pass an empty one.
    if (!gone.email_ids.empty()) {
      auto id = change_and_queue(
          tx, account, [&] { return ops::apply_destroy(tx, account, gone.email_ids); }, destroy);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    // List order matters: each move works on what the earlier ones left, and the rising queue ids
    // make the overlay replay them in the same order. Moving an e-mail from A to B and then from B
    // to C ends in C both here and over freshly fetched rows.
    for (const MoveOp& move : moves) {
      // The job is not mutable, so its captures are const and the move is copied, `thread_ids`
      // included, rather than moved out.
      const PendingOpKind kind{move};
      const auto& op = std::get<MoveOp>(kind.op);
      auto id = change_and_queue(
          tx, account, [&] { return ops::apply_move(tx, account, op.email_ids, op.from_mailbox_id, op.to_mailbox_id); },
          kind);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    return ids;
  });
}

// Queues one operation per entry, so the id at position i belongs to the change at position i, and
// an empty list gives an empty result. An operation queued here also stops an earlier move that
// names one of its e-mails from joining further e-mails, since overlay_and_join_moves then counts
// that move as undone.
Store::Result<std::vector<std::int64_t>> Store::change_mailboxes(std::string_view account_id,
                                                                 std::vector<MailboxesOp> changes) const {
  return write_tx([account = std::string(account_id), changes = std::move(changes)](
                      Connection& tx) -> std::expected<std::vector<std::int64_t>, StoreError> {
    std::vector<std::int64_t> ids;
    for (const MailboxesOp& change : changes) {
      const PendingOpKind kind{change};
      const auto& op = std::get<MailboxesOp>(kind.op);
      auto id = change_and_queue(
          tx, account, [&] { return ops::apply_mailboxes(tx, account, op.email_ids, op.add, op.remove); }, kind);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    return ids;
  });
}

// The junk mailbox id serves the local change alone and is not part of the queued operation; the
// overlay looks the mailbox up by its role when it replays the operation. The operation's
// `from_mailbox_id` holds the non-junk mailbox in both directions: e-mails leave it when `spam` is
// true and return to it when it is false.
Store::Result<std::int64_t> Store::set_spam(std::string_view account_id, std::vector<std::string> email_ids,
                                            std::string_view non_junk_mailbox_id, std::string_view junk_mailbox_id,
                                            bool spam) const {
  return write_tx([account = std::string(account_id), junk = std::string(junk_mailbox_id),
                   kind = PendingOpKind{SpamOp{std::move(email_ids), std::string(non_junk_mailbox_id), spam}}](
                      Connection& tx) -> OpId {
    const auto& op = std::get<SpamOp>(kind.op);
    return change_and_queue(
        tx, account, [&] { return ops::apply_spam(tx, account, op.email_ids, op.from_mailbox_id, junk, op.spam); },
        kind);
  });
}

// --- The pending-operation push -----------------------------------------------------

Store::Result<std::vector<PendingOp>> Store::list_pending_ops(std::string_view account_id) const {
  return read([account = std::string(account_id)](Connection& c) {
    // `true` keeps to queued operations, so one already marked in flight is not handed out a
    // second time.
    return ops::list_pending_ops(c, account, true, ops::BadRows::skip);
  });
}

Store::Result<std::uint64_t> Store::count_unsent_ops(std::string_view account_id) const {
  return read([account = std::string(account_id)](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    // `false` also takes in operations in flight: two queued and one in flight count as three.
    // Rows whose payload cannot be read are skipped and so do not count.
    auto ops = ops::list_pending_ops(c, account, false, ops::BadRows::skip);
    if (!ops) return std::unexpected(std::move(ops.error()));
    return ops->size();
  });
}

Store::Result<void> Store::mark_ops_inflight(std::vector<std::int64_t> op_ids) const {
  // Marked operations drop out of list_pending_ops but are still counted and still laid over
  // fetched rows until they are acknowledged.
  return write_tx([ids = std::move(op_ids)](Connection& tx) { return ops::mark_op_inflight(tx, ids); });
}

// Acknowledging deletes the operations, and from then on fetched rows are no longer overlaid with
// them.
Store::Result<void> Store::ack_ops(std::vector<std::int64_t> op_ids) const {
  return write_tx([ids = std::move(op_ids)](Connection& tx) { return ops::ack_op(tx, ids); });
}

// Takes every in-flight operation of the account, whichever push marked it. Called while a push is
// still running, it would make that push's operations show up in list_pending_ops again.
Store::Result<std::uint64_t> Store::requeue_inflight(std::string_view account_id) const {
  return write_tx([account = std::string(account_id)](Connection& tx) { return ops::requeue_inflight(tx, account); });
}

Store::Result<void> Store::overlay_pending_ops(std::string_view account_id, std::vector<EmailRow>& rows) const {
  // The rows are taken out at the call, not at the await: the caller's list is empty until
  // put_back refills it, and stays empty if the read fails.
  auto reply = read([account = std::string(account_id), taken = std::exchange(rows, {})](Connection& c) mutable {
    return ops::overlay_pending_ops(c, account, std::move(taken));
  });
  return put_back(std::move(reply), rows);
}

// Acknowledges nothing: operations still queued or in flight are laid over the rows again before
// they are written. For the server's version to win over a change, its operation must be gone
// first, as settle_refused_push sees to.
Store::Result<void> Store::restore_server_truth(std::string_view account_id, std::vector<EmailRow> rows) const {
  return write_tx([account = std::string(account_id), rows = std::move(rows)](Connection& tx) mutable {
    return ops::restore_server_truth(tx, account, std::move(rows));
  });
}

Store::Result<std::vector<std::string>> Store::settle_refused_push(std::string_view account_id,
                                                                   std::vector<std::int64_t> op_ids,
                                                                   std::vector<EmailRow> server_rows,
                                                                   std::vector<std::string> gone_ids) const {
  return write_tx([account = std::string(account_id), ids = std::move(op_ids), rows = std::move(server_rows),
                   gone = std::move(gone_ids)](Connection& tx) mutable -> std::expected<Strings, StoreError> {
    // The refused operations are deleted before the server's rows are written; otherwise the
    // overlay inside the restore would put the refused change straight back on them.
    auto touched = ops::settle_refused_push(tx, account, ids, std::move(rows), gone);
    if (!touched) return std::unexpected(std::move(touched.error()));
    // The ids name the mailboxes whose counters or e-mails the call may have changed, each once
    // because they come from a set.
    return Strings(touched->begin(), touched->end());
  });
}

}  // namespace vantle::store
