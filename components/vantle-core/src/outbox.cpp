// Sending: the live send runner, placing a saved draft in the outbox, and
// the user's cancel and retry.
#include <vantle/core/core.hpp>
#include <vantle/core/drafts.hpp>
#include <vantle/send/send_request.hpp>

#include <fmt/format.h>

#include "lifecycle.hpp"
#include "mail_operations.hpp"

namespace vantle::core {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<send::SendRunner>, CoreError>> Core::outbox() {
  std::shared_ptr<send::SendRunner> runner;
  {
    auto live = co_await lifecycle_->lock_live();
    runner = live->outbox;
  }
  if (!runner) co_return std::unexpected(CoreError::no_account());
  co_return runner;
}

namespace {

CoreError draft_not_found(std::string_view local_id) {
  return CoreError::invalid_input(fmt::format("draft {} not found — save it before sending", local_id));
}

}  // namespace

asio::awaitable<std::expected<store::OutboxEntry, CoreError>> detail::send_draft(detail::LeaseGate gate,
                                                                                 std::string local_id) {
  // The draft names its account, which the lease is then taken on.
  auto named = co_await gate.store().get_draft(local_id);
  if (!named) co_return std::unexpected(CoreError(std::move(named.error())));
  if (!*named) co_return std::unexpected(draft_not_found(local_id));
  // The draft stands for its account until the entry is written: a purge
  // meanwhile must not leave an entry of an account that is gone. A draft
  // whose account went before the lease went with it.
  auto lease = co_await gate.lease((*named)->account_id, detail::LeaseNeeds::send_runner);
  if (!lease && lease.error().kind() == CoreError::Kind::NotFound) co_return std::unexpected(draft_not_found(local_id));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto draft = co_await gate.store().get_draft(local_id);
  if (!draft) co_return std::unexpected(CoreError(std::move(draft.error())));
  if (!*draft) co_return std::unexpected(draft_not_found(local_id));
  // What the runner would refuse once the undo window is over is refused
  // now, while the user is still looking at it.
  if (auto sendable = send::read_sendable_draft((*draft)->payload); !sendable)
    co_return std::unexpected(CoreError::invalid_input(fmt::format("cannot send this draft: {}", sendable.error())));
  if (!lease->outbox()) co_return std::unexpected(CoreError::no_account());
  auto entry = co_await lease->outbox()->enqueue((*draft)->account_id, local_id);
  if (!entry) co_return std::unexpected(CoreError(std::move(entry.error())));
  co_return std::move(*entry);
}

asio::awaitable<std::expected<store::OutboxEntry, CoreError>> Core::send_draft(std::string local_id) {
  return detail::send_draft(leases(), std::move(local_id));
}

asio::awaitable<std::expected<void, CoreError>> Core::cancel_send(std::string outbox_id) {
  auto runner = co_await outbox();
  if (!runner) co_return std::unexpected(std::move(runner.error()));
  auto id = parse_outbox_id(outbox_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto entry = co_await (*runner)->cancel(*id);
  if (!entry) co_return std::unexpected(CoreError(std::move(entry.error())));
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> Core::retry_send(std::string outbox_id) {
  auto runner = co_await outbox();
  if (!runner) co_return std::unexpected(std::move(runner.error()));
  auto id = parse_outbox_id(outbox_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto entry = co_await (*runner)->retry(*id);
  if (!entry) co_return std::unexpected(CoreError(std::move(entry.error())));
  co_return std::expected<void, CoreError>{};
}

}  // namespace vantle::core
