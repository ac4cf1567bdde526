// The pending-operation queue: insert, listing, and the two states an
// operation moves between (queued 0, in flight 1) until it is acknowledged.
#include <vantle/base/log.hpp>

#include "log.hpp"
#include "ops.hpp"
#include "sql_support.hpp"

namespace vantle::store::ops {

namespace {

using sql::run;

// The columns after the id of one listed row.
std::expected<PendingOp, StoreError> read_op(const Statement& st, std::string_view account, std::int64_t id) {
  // The types follow the column order of the SELECT in list_pending_ops, id included; change both
  // together. The id is read again here and dropped, as the caller already has it.
  auto cols = st.row<std::int64_t, std::string, std::string, std::int64_t, std::int64_t>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto& [_, op_type, payload, created_at, state] = *cols;
  auto kind = PendingOpKind::parse(op_type, payload);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return PendingOp{id, std::string(account), std::move(*kind), created_at, state != 0};
}

// Runs the statement once per id and stops at the first error. Ids handled before that are undone
// only by the transaction around the call. An empty list succeeds without touching the table.
std::expected<void, StoreError> run_per_op(Connection& tx, std::string_view sql, std::span<const std::int64_t> ids) {
  for (std::int64_t id : ids) {
    if (auto r = run(tx, sql, [&](Statement& st) { st.bind(":id", id); }); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, StoreError> insert_pending_op(Connection& tx, std::string_view account,
                                                          const PendingOpKind& kind) {
  // The payload is built before the insert, so a failure to serialize writes no row.
  auto payload = kind.payload_json();
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto r = run(tx,
               "INSERT INTO pending_ops (account_id, op_type, payload, created_at, state) "
               "VALUES (:account, :type, :payload, :now, 0)",
               [&](Statement& st) {
                 // The time bound to `:now` becomes `created_at`, which overlay_and_join_moves
                 // compares with an e-mail's arrival to leave out mail that came in after the
                 // move.
                 st.bind(":account", account)
                     .bind(":type", kind.op_type())
                     .bind(":payload", *payload)
                     .bind(":now", sql::unix_now());
               });
  if (!r) return std::unexpected(std::move(r.error()));
  // Must directly follow the insert: another insert on this connection would change the value.
  return tx.last_insert_rowid();
}

std::expected<std::vector<PendingOp>, StoreError> list_pending_ops(Connection& c, std::string_view account,
                                                                   bool pending_only, BadRows bad_rows) {
  // With `:pending_only` 0 the first test holds for each row and both states are listed; with 1
  // only state 0 passes. The overlay relies on the ascending ids to replay changes in the order
  // they were made.
  auto st = c.prepare(
      "SELECT id, op_type, payload, created_at, state FROM pending_ops "
      "WHERE account_id = :account AND (:pending_only = 0 OR state = 0) ORDER BY id ASC");
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":pending_only", pending_only);
  return collect_rows<PendingOp>(
      *st, bad_rows, [&](const Statement& row, std::int64_t id) { return read_op(row, account, id); },
      [&](std::int64_t id, const StoreError& e) {
        log.warn("unreadable pending operation skipped", {{"id", id}, {"account", account}, {"error", e}});
      });
}

std::expected<void, StoreError> mark_op_inflight(Connection& tx, std::span<const std::int64_t> ids) {
  return run_per_op(tx, "UPDATE pending_ops SET state = 1 WHERE id = :id", ids);
}

// Deletes whatever the state, so an operation need not have been marked in flight first.
std::expected<void, StoreError> ack_op(Connection& tx, std::span<const std::int64_t> ids) {
  return run_per_op(tx, "DELETE FROM pending_ops WHERE id = :id", ids);
}

std::expected<std::uint64_t, StoreError> requeue_inflight(Connection& tx, std::string_view account) {
  auto r = run(tx, "UPDATE pending_ops SET state = 0 WHERE account_id = :account AND state = 1",
               [&](Statement& st) { st.bind(":account", account); });
  if (!r) return std::unexpected(std::move(r.error()));
  // Counts the rows of the update just run, so no other write may come between.
  return static_cast<std::uint64_t>(tx.changes());
}

}  // namespace vantle::store::ops
