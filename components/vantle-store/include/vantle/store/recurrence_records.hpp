// What the re-expansion of stored recurring events reads from the store and
// writes back. Plain values; any thread.
#pragma once

#include <string>
#include <vector>

#include <vantle/store/rows.hpp>

namespace vantle::store {

// The stored recurrence of an event, for expanding it again (see
// EventRow::recurrence).
struct EventRecurrence {
  std::string event_id;
  std::string recurrence_json;
  friend bool operator==(const EventRecurrence&, const EventRecurrence&) = default;
};

// An event's occurrences expanded from `source` for a new window.
struct ReexpandedEvent {
  EventRecurrence source;
  std::vector<OccurrenceRow> occurrences;
};

}  // namespace vantle::store
