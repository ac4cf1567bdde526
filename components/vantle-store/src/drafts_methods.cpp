// The Store methods of the drafts: each copies its texts and submits one
// job; a first save makes the draft's local id before it is submitted.
#include <cstdlib>
#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <vantle/base/log.hpp>
#include <vantle/store/store.hpp>

#include "log.hpp"
#include "ops.hpp"
#include "outbox.hpp"

namespace vantle::store {

namespace {

// A fresh version-4 UUID from the system's random source, in its 36-letter
// lower-case form.
std::string new_local_id() {
  try {
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    // Without a random source no id can be trusted to be unique; nothing the
    // caller could do about it would make the draft safe to keep.
    log.error("no random source for a draft id", {{"error", e.what()}});
    std::abort();
  }
}

}  // namespace

Store::Result<std::string> Store::save_draft(DraftRow row) const {
  if (row.local_id.empty()) row.local_id = new_local_id();
  return write_tx([row = std::move(row)](Connection& tx) -> std::expected<std::string, StoreError> {
    if (auto r = ops::upsert_draft(tx, row); !r) return std::unexpected(std::move(r.error()));
    return row.local_id;
  });
}

Store::Result<DraftLock> Store::save_unlocked_draft(DraftRow row) const {
  if (row.local_id.empty()) row.local_id = new_local_id();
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
