// The engine's push loop: follows the server's push channel, turns each
// state change into sync requests for the kinds whose stored state is
// behind, reports push or polling, polls every account while push is down,
// subscribes again when the push task ends, and re-reads the session each
// time the channel opens. One per engine; runs until aborted.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/random.hpp>
#include <vantle/sync/connection_monitor.hpp>
#include <vantle/sync/session_watch.hpp>
#include <vantle/sync/types.hpp>

#include "registry.hpp"

namespace vantle::sync::detail {

struct PushLoopEnv {
  boost::asio::any_io_executor executor;  // where session probes run
  SyncConfig config;
  std::shared_ptr<jmap::JmapClient> client;
  store::Store store;
  std::shared_ptr<AccountRegistry> accounts;
  base::Broadcast<SyncEvent> events;
  // Told how the loop follows the server, and of every request it makes.
  std::shared_ptr<ConnectionMonitor> connection;
  std::shared_ptr<SessionWatch> session_watch;
  std::shared_ptr<Clock> clock;
  RandomSource random;
};

boost::asio::awaitable<void> push_loop(PushLoopEnv env);

// Fetches the session and hands its state to the watch (if the watch is
// still there) and its outcome to the monitor. A failure is logged at
// debug; nothing is retried.
boost::asio::awaitable<void> session_probe(std::shared_ptr<jmap::JmapClient> client,
                                           std::weak_ptr<SessionWatch> session_watch,
                                           std::weak_ptr<ConnectionMonitor> connection = {});

}  // namespace vantle::sync::detail
