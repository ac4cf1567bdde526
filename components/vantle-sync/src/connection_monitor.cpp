// The published connection state: the push loop's view with failed
// requests laid over it.
#include <vantle/sync/connection_monitor.hpp>

#include <vantle/base/log.hpp>

#include "log.hpp"

namespace vantle::sync {

// Lays two failure flags over the state the push loop reports and sends an event when the combined
// value changes. A failed request raises a flag, the next success clears both, and refused
// credentials outrank an unreachable server. Flags, last sent value and event sends share one
// mutex, so events leave in the order of the changes.
ConnectionMonitor::ConnectionMonitor(base::Broadcast<SyncEvent> events) : events_(std::move(events)) {
  sent_ = value_locked();
}

SyncEvent::Connection ConnectionMonitor::current() const {
  base::MutexLock lock(mutex_);
  return sent_;
}

void ConnectionMonitor::set_following(ConnectionState state) {
  base::MutexLock lock(mutex_);
  // Kept even while a failure flag hides it: a move from polling to push during an outage sends
  // nothing, and the next successful request publishes push.
  following_ = state;
  publish_locked(false);
}

void ConnectionMonitor::announce() {
  base::MutexLock lock(mutex_);
  publish_locked(true);
}

void ConnectionMonitor::request_succeeded() {
  std::uint64_t recovered = 0;
  {
    base::MutexLock lock(mutex_);
    // Ordinary successes end here, so the recovery count rises only when an outage ends.
    if (!unreachable_ && !refused_) return;
    unreachable_ = refused_ = false;
    engine_log.info("the server answers again",
                    {{"connection", following_ == ConnectionState::push ? "push" : "polling"}});
    publish_locked(false);
    recovered = ++recovered_;
  }
  // Sent after the lock is released, so a receiver that calls current() does not find the mutex
  // held by this call.
  recoveries_.send(recovered);
}

bool ConnectionMonitor::is_transport_failure(const jmap::JmapError& error) {
  const http::Error* e = error.http_error();
  if (!e) return false;
  switch (e->kind) {
    case http::Error::Kind::connect:
    case http::Error::Kind::tls:
    case http::Error::Kind::timeout:
    case http::Error::Kind::io: return true;
    default: return false;
  }
}

void ConnectionMonitor::request_failed(const jmap::JmapError& error) {
  const bool refused = error.kind() == jmap::JmapError::Kind::Auth;
  if (!refused && !is_transport_failure(error)) return;
  base::MutexLock lock(mutex_);
  // Each flag warns once per outage. A refusal after a lost connection still publishes, because
  // auth_failed turns true; a lost connection after a refusal is logged but leaves the value
  // unchanged.
  if (refused ? refused_ : unreachable_) return;
  (refused ? refused_ : unreachable_) = true;
  engine_log.warn(refused ? "the server refuses the credentials; offline until a request succeeds"
                          : "the server cannot be reached; offline until a request succeeds",
                  {{"error", error.message()}});
  publish_locked(false);
}

void ConnectionMonitor::request_failed(const SyncError& error) {
  if (const jmap::JmapError* transport = error.jmap()) request_failed(*transport);
}

SyncEvent::Connection ConnectionMonitor::value_locked() const {
  if (refused_) return {.state = ConnectionState::offline, .auth_failed = true};
  if (unreachable_) return {.state = ConnectionState::offline, .auth_failed = false};
  return {.state = following_, .auth_failed = false};
}

void ConnectionMonitor::publish_locked(bool always) {
  const SyncEvent::Connection now = value_locked();
  if (!always && now == sent_) return;
  sent_ = now;
  events_.send(SyncEvent{now});
}

}  // namespace vantle::sync
