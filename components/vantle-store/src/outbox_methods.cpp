// The Store methods of the outbox: each copies its arguments and submits one
// job; the writes are one transaction each.
#include <vantle/store/store.hpp>

#include "outbox.hpp"

namespace vantle::store {

// The job owns its strings because the caller's views may no longer be valid when it runs. The id
// in the result is the new outbox row's.
Store::Result<std::int64_t> Store::enqueue_outbox(std::string_view account_id, std::string_view draft_local_id,
                                                  std::string_view idempotency_key, std::int64_t not_before) const {
  return write_tx([account = std::string(account_id), draft = std::string(draft_local_id),
                   key = std::string(idempotency_key),
                   not_before](Connection& tx) { return outbox::enqueue(tx, account, draft, key, not_before); });
}

// The lookup and the insert share one write transaction; splitting them into two jobs would let
// another enqueue for the same draft come in between.
Store::Result<std::pair<std::int64_t, bool>> Store::enqueue_outbox_once(std::string_view account_id,
                                                                        std::string_view draft_local_id,
                                                                        std::string_view idempotency_key,
                                                                        std::int64_t not_before) const {
  return write_tx([account = std::string(account_id), draft = std::string(draft_local_id),
                   key = std::string(idempotency_key),
                   not_before](Connection& tx) { return outbox::enqueue_once(tx, account, draft, key, not_before); });
}

// A false result is not an error: the row was no longer in `from`, and the caller should treat the
// move as lost. The patch is taken by value and moved into the job.
Store::Result<bool> Store::transition_outbox(std::int64_t id, OutboxState from, OutboxState to,
                                             OutboxPatch patch) const {
  return write_tx(
      [id, from, to, patch = std::move(patch)](Connection& tx) { return outbox::transition(tx, id, from, to, patch); });
}

// Affects every row in sending, whoever claimed it. Run it only while no delivery is in progress:
// a live one would find its row back in queued, and its own transition out of sending would return
// false.
Store::Result<std::vector<std::int64_t>> Store::requeue_sending_outbox() const {
  return write_tx([](Connection& tx) { return outbox::requeue_sending(tx); });
}

Store::Result<std::vector<OutboxRow>> Store::due_outbox(std::int64_t now) const {
  return read([now](Connection& c) { return outbox::due(c, now); });
}

Store::Result<std::vector<OutboxRow>> Store::list_outbox(std::optional<std::string_view> account_id) const {
  // Turned into an owning string for the job, with absence kept as "all accounts". The view that
  // outbox::list receives points into the lambda's own copy, which lasts for the call.
  std::optional<std::string> account;
  if (account_id) account.emplace(*account_id);
  return read([account = std::move(account)](Connection& c) { return outbox::list(c, account); });
}

Store::Result<std::optional<OutboxRow>> Store::get_outbox_entry(std::int64_t id) const {
  return read([id](Connection& c) { return outbox::get(c, id); });
}

}  // namespace vantle::store
