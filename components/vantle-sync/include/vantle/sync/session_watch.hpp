// Notices when the server's JMAP session state moves on and tells the core
// (SyncEvent::SessionChanged), at most once per interval, so that it reads
// the session again and starts or stops account tasks.
// Shared by the engine, every account task and the push loop; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync {

class SessionWatch {
 public:
  // `state`: the session state the client was built with.
  SessionWatch(std::string state, base::Broadcast<SyncEvent> events, milliseconds interval,
               std::shared_ptr<Clock> clock);

  // The session state of a JMAP answer or a session probe; a state other
  // than the one last set signals. An absent state does nothing. The state
  // kept is not changed, so a server that stays ahead keeps asking, one
  // signal per interval.
  void observe(const std::optional<std::string>& state);
  // SessionChanged, unless one went out less than the interval ago.
  void signal();
  // The state the core has just read the session at; the next difference
  // signals at once.
  void set_state(std::string state);

 private:
  void signal_locked() VANTLE_REQUIRES(mutex_);

  const milliseconds interval_;
  const std::shared_ptr<Clock> clock_;
  base::Mutex mutex_;
  base::Broadcast<SyncEvent> events_ VANTLE_GUARDED_BY(mutex_);
  std::string last_state_ VANTLE_GUARDED_BY(mutex_);
  std::optional<Clock::time_point> last_signal_ VANTLE_GUARDED_BY(mutex_);
};

}  // namespace vantle::sync
