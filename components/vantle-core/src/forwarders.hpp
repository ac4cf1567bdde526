// The tasks that connect the live session to the rest of the client: the
// sync event forwarder (live status, connection watch, core events).
// Each runs as its own task until its channel closes or it is aborted.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/core/error.hpp>
#include <vantle/core/events.hpp>
#include <vantle/sync/types.hpp>

#include "status_cell.hpp"

namespace vantle::core::detail {

// Applies every sync event of live session `session` to the live status
// (and the connection watch), then re-broadcasts it as a core event.
boost::asio::awaitable<void> forward_sync_events(base::BroadcastReceiver<sync::SyncEvent> events,
                                                 std::shared_ptr<StatusCell> status, std::uint64_t session,
                                                 base::Broadcast<CoreEvent> out);

// What the session refresher and the reconcile of a sign-in report when an
// account the session no longer has kept its rows, its sync task not having
// ended.
CoreError kept_revoked_account();

}  // namespace vantle::core::detail
