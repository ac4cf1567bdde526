// The core's events as the page receives them: the event name and the
// payload's compact JSON text. The session-changed event has no interface
// form. The event bridge sends them.
#pragma once

#include <optional>
#include <string>

#include <vantle/core/events.hpp>

namespace vantle::desktop {

struct InterfaceEvent {
  std::string name;     // "mail://changed", "sync://progress", "conn://state", …
  std::string payload;  // a JSON object's text
  friend bool operator==(const InterfaceEvent&, const InterfaceEvent&) = default;
};

std::optional<InterfaceEvent> interface_event(const core::CoreEvent& event);

// What a receiver that lost events sends instead of them, so the page reads
// everything again: mail changed for every account and accounts changed.
std::vector<InterfaceEvent> resync_events(const std::vector<std::string>& account_ids);

}  // namespace vantle::desktop
