// The start's upgrade of the database, while it lasts: the core is still
// being opened (the store builds its search index anew, minutes for a large
// one), the page shows how far it got, and the commands wait for its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/watch.hpp>
#include <vantle/json/record.hpp>

namespace vantle::desktop {

// The upgrade as the page reads it (get_upgrade_state's answer, the
// app://upgrade event): {"percent": n} while it runs, {"done": true} once
// it has ended.
struct UpgradeProgress {
  std::optional<std::uint32_t> percent;
  std::optional<bool> done;

  static UpgradeProgress at(int percent) { return {static_cast<std::uint32_t>(std::clamp(percent, 0, 100)), {}}; }
  static UpgradeProgress ended() { return {{}, true}; }
};

constexpr auto json_record(std::type_identity<UpgradeProgress>) {
  return json::record("UpgradeProgress", json::field("percent", &UpgradeProgress::percent),
                      json::field("done", &UpgradeProgress::done));
}

class StartupUpgrade {
 public:
  struct State {
    int percent = 0;
    bool done = false;  // the core is open (or could not be)
  };

  // Any thread.
  void progress(int percent) { sender_.send(State{percent, false}); }
  void finish() { sender_.send(State{100, true}); }
  State state() const { return sender_.borrow(); }

  // Returns once finish() was called.
  boost::asio::awaitable<void> finished() const {
    auto receiver = sender_.subscribe();
    while (!receiver.borrow_and_update().done) {
      if (!co_await receiver.changed()) co_return;
    }
  }

 private:
  base::WatchSender<State> sender_{State{}};
};

}  // namespace vantle::desktop
