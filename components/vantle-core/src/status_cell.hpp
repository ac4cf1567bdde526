// The live status and the connection watch under one mutex, with the
// number of the live session that may still write them: a forwarder of a
// stopped session (aborted, but finishing its current step) cannot bring
// back the status that stopping reset.
// Any thread; the mutex is held for one update or one read.
#pragma once

#include <cstdint>

#include <vantle/base/clock.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/core/events.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::core::detail {

struct StatusCell {
  mutable base::Mutex mutex;
  LiveStatus status VANTLE_GUARDED_BY(mutex);
  std::uint64_t session VANTLE_GUARDED_BY(mutex) = 0;  // the live session allowed to write
  base::WatchSender<ConnectionState> conn VANTLE_GUARDED_BY(mutex){ConnectionState::offline};

  // A new live session: the ones before it may no longer write.
  std::uint64_t begin_session() {
    base::MutexLock lock(mutex);
    return ++session;
  }

  // The session has stopped: offline, no phase.
  void end_session() {
    base::MutexLock lock(mutex);
    ++session;
    status = LiveStatus{};
    conn.send(ConnectionState::offline);
  }

  // A sync event of `from`: a progress event sets the phase while its done
  // count is below its total and clears it otherwise; a store outcome sets
  // or clears its account's store error; a connection event
  // sets the state (and whether the credentials were refused), stamps the
  // moment push went live (on the wall clock, as the passes' times are),
  // and publishes the state. False (nothing changed) when `from`
  // has ended.
  bool apply(std::uint64_t from, const sync::SyncEvent& event) {
    base::MutexLock lock(mutex);
    if (from != session) return false;
    if (const auto* p = event.as<sync::SyncEvent::Progress>()) {
      if (p->done < p->total)
        status.syncing_phase = p->phase;
      else
        status.syncing_phase.reset();
    } else if (const auto* o = event.as<sync::SyncEvent::StoreOutcome>()) {
      if (o->error)
        status.store_errors.insert_or_assign(o->account_id, *o->error);
      else
        status.store_errors.erase(o->account_id);
    } else if (const auto* c = event.as<sync::SyncEvent::Connection>()) {
      if (c->state != ConnectionState::push)
        status.push_since.reset();
      else if (status.connection != ConnectionState::push)
        status.push_since = base::unix_now();
      status.connection = c->state;
      status.auth_failed = c->auth_failed;
      conn.send(c->state);
    }
    return true;
  }

  // The keychain's words while the signed-in account's keys cannot be
  // read; none once they could.
  void set_keychain_error(std::optional<std::string> error) {
    base::MutexLock lock(mutex);
    status.keychain_error = std::move(error);
  }

  // The connection state from the latest published on.
  base::WatchReceiver<ConnectionState> watch() const {
    base::MutexLock lock(mutex);
    return conn.subscribe();
  }

  LiveStatus read() const {
    base::MutexLock lock(mutex);
    return status;
  }
};

}  // namespace vantle::core::detail
