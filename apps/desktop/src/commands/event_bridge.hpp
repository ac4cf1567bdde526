// The core's events on their way to the page, for both hosts of the page:
// the shell hands them to its window, the test host writes them as a
// server-sent event stream. A receiver that fell behind sends, instead of
// what it lost, what makes the page read everything again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/core/core.hpp>

#include "commands/interface_events.hpp"

namespace vantle::desktop {

// Waits for the core's next event and gives its interface form (nothing for
// an event that has none). When `events` fell behind, logs the number it
// lost and gives mail changed for every stored account, accounts changed and
// every outbox entry as it stands. Gives std::nullopt once the core is gone.
boost::asio::awaitable<std::optional<std::vector<InterfaceEvent>>> next_interface_events(
    std::weak_ptr<core::Core> core, base::BroadcastReceiver<core::CoreEvent>& events);

// Hands one interface event (name, payload JSON) towards the page; any
// thread.
using EventSink = std::function<void(std::string name, std::string payload)>;

// Hands the interface form of the core's events to `sink` in order until the
// core is gone. `events` is subscribed before the task is spawned, so
// nothing sent after setup is missed.
boost::asio::awaitable<void> event_bridge(std::weak_ptr<core::Core> core,
                                          base::BroadcastReceiver<core::CoreEvent> events, EventSink sink);

}  // namespace vantle::desktop
