// The connection state the engine publishes, from two sources: how the push
// loop follows the server (push, or polling while the push channel is down)
// and whether requests get through at all. A request that fails on
// transport, or whose credentials the server refuses, makes the state
// offline (the refusal also sets auth_failed) until a request succeeds
// again: a follower that merely polls is no sign that anything arrives.
// Every change of the published value goes out as SyncEvent::Connection.
// Shared by the engine, its push loop and its account tasks; any thread.
#pragma once


#include <vantle/base/broadcast.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/jmap/errors.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync {

class ConnectionMonitor {
 public:
  explicit ConnectionMonitor(base::Broadcast<SyncEvent> events);

  // The latest value published (polling, not refused, before anything).
  SyncEvent::Connection current() const;

  // How the push loop follows the server: push or polling.
  void set_following(ConnectionState state);
  // Sends the current value whether or not it changed (the push loop's
  // first word, for listeners that came before it).
  void announce();
  // A request got an answer from the server.
  void request_succeeded();
  // A request failed: on transport (no answer: connection, TLS, time-out,
  // broken connection) or by a refused credential; any other failure says
  // nothing about the connection and changes nothing.
  void request_failed(const jmap::JmapError& error);
  void request_failed(const SyncError& error);

  // Whether `error` means that nothing reached the server.
  static bool is_transport_failure(const jmap::JmapError& error);

  // Counts the times requests got through again after failing: the push
  // loop then opens its channel at once instead of waiting out the push
  // client's back-off, which grew while the server was away.
  base::WatchReceiver<std::uint64_t> watch_recoveries() const { return recoveries_.subscribe(); }

 private:
  SyncEvent::Connection value_locked() const VANTLE_REQUIRES(mutex_);
  // Sends the value when it differs from the last one sent (or `always`).
  void publish_locked(bool always) VANTLE_REQUIRES(mutex_);

  mutable base::Mutex mutex_;  // held while sending, so that events go out in order
  base::Broadcast<SyncEvent> events_ VANTLE_GUARDED_BY(mutex_);
  ConnectionState following_ VANTLE_GUARDED_BY(mutex_) = ConnectionState::polling;
  bool unreachable_ VANTLE_GUARDED_BY(mutex_) = false;
  bool refused_ VANTLE_GUARDED_BY(mutex_) = false;
  SyncEvent::Connection sent_ VANTLE_GUARDED_BY(mutex_);
  std::uint64_t recovered_ VANTLE_GUARDED_BY(mutex_) = 0;
  base::WatchSender<std::uint64_t> recoveries_{0};  // sent outside mutex_
};

}  // namespace vantle::sync
