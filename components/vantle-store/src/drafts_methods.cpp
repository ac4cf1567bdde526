// The Store methods of the drafts: each copies its texts and submits one
// job; a first save makes the draft's local id before it is submitted.
#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/base/random_id.hpp>
#include <vantle/store/store.hpp>

#include "log.hpp"
#include "ops.hpp"
#include "outbox.hpp"

namespace vantle::store {

namespace {

// A new draft's local id (when it has none): a fresh UUID. Without the
// system's random source no id can be trusted to be unique, and the save
// fails with nothing written.
std::expected<void, StoreError> give_local_id(DraftRow& row) {
  if (!row.local_id.empty()) return {};
  auto id = base::new_uuid();
  if (!id) {
    log.error("no random source for a draft id", {{"error", id.error()}});
    return std::unexpected(StoreError::job_failed(fmt::format("no random source for a draft id: {}", id.error())));
  }
  row.local_id = std::move(*id);
  return {};
}

// The answer of a save refused before any job was submitted. (The saves
// are no coroutines, so that their job is submitted when they are called.)
template <class T>
boost::asio::awaitable<std::expected<T, StoreError>> refused(StoreError e) {
  co_return std::unexpected(std::move(e));
}

}  // namespace

Store::Result<std::string> Store::save_draft(DraftRow row) const {
  if (auto given = give_local_id(row); !given) return refused<std::string>(std::move(given.error()));
  return write_tx([row = std::move(row)](Connection& tx) -> std::expected<std::string, StoreError> {
    if (auto r = ops::upsert_draft(tx, row); !r) return std::unexpected(std::move(r.error()));
    return row.local_id;
  });
}

Store::Result<DraftLock> Store::save_unlocked_draft(DraftRow row) const {
  if (auto given = give_local_id(row); !given) return refused<DraftLock>(std::move(given.error()));
  return write_tx([row = std::move(row)](Connection& tx) -> std::expected<DraftLock, StoreError> {
    auto lock = outbox::draft_lock(tx, row.local_id);
    if (!lock || *lock != DraftLock::none) return lock;
    if (auto r = ops::upsert_draft(tx, row); !r) return std::unexpected(std::move(r.error()));
    return DraftLock::none;
  });
}

Store::Result<std::optional<DraftRow>> Store::get_draft(std::string_view local_id) const {
  return read([id = std::string(local_id)](Connection& c) { return ops::get_draft(c, id); });
}

Store::Result<void> Store::delete_draft(std::string_view local_id) const {
  return write_tx([id = std::string(local_id)](Connection& tx) { return ops::delete_draft(tx, id); });
}

Store::Result<std::vector<DraftRow>> Store::dirty_drafts(std::string_view account_id) const {
  return read([account = std::string(account_id)](Connection& c) { return ops::dirty_drafts(c, account); });
}

Store::Result<DraftAfterPush> Store::mark_draft_pushed(std::string_view local_id, std::string_view server_email_id,
                                                       std::string_view pushed_payload) const {
  return write_tx([id = std::string(local_id), server = std::string(server_email_id),
                   pushed = std::string(pushed_payload)](Connection& tx) {
    return ops::mark_draft_pushed(tx, id, server, pushed);
  });
}

}  // namespace vantle::store
