// Recurrence expansion of calendar events: one JSCalendar event (its start,
// duration, time zone and recurrence rules and overrides) becomes the list of
// its occurrences in a window of UTC instants. A rule outside the supported
// subset, or malformed, falls back to the event's base occurrence with a
// warning, so no event is lost to its recurrence data.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/calendar.hpp>
#include <vantle/json/error.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/recurrence_records.hpp>
#include <vantle/store/rows.hpp>

namespace vantle::sync {

// What the expansion reads of a calendar event (of the reader's
// jmap::CalendarEventFields), and what is stored for re-expansion.
struct RecurrenceInput {
  // The event's start as a local date-time: seconds on the local time line,
  // local midnight of 1970-01-01 being 0.
  std::optional<std::int64_t> start;
  std::optional<jmap::Duration> duration;
  // IANA zone name; absent means floating time, placed in the user's zone
  // (the `floating_zone` of the calls below).
  std::optional<std::string> time_zone;
  bool show_without_time = false;  // an all-day event
  std::optional<json::Value> recurrence_rules;
  std::optional<json::Value> recurrence_overrides;
  std::optional<json::Value> excluded_recurrence_rules;

  friend bool operator==(const RecurrenceInput&, const RecurrenceInput&) = default;
};

RecurrenceInput recurrence_input(const jmap::CalendarEventFields& event);

using store::OccurrenceRow;

// Occurrences are kept for this window around the present: 90 days back and
// 400 days ahead.
struct OccurrenceWindow {
  std::int64_t start;
  std::int64_t end;
};
inline constexpr std::int64_t kWindowBack = 7'776'000;
inline constexpr std::int64_t kWindowAhead = 34'560'000;
constexpr OccurrenceWindow occurrence_window(std::int64_t now) { return {now - kWindowBack, now + kWindowAhead}; }

// Per rule: occurrences kept in the window, and steps of the rule iterator
// (each yields one date, inside or outside the window).
inline constexpr std::size_t kMaxOccurrencesPerRule = 1000;
inline constexpr std::size_t kMaxExpansionSteps = 100'000;

// The zone floating events are shown in: the machine's own, as the rest of
// the desktop shows times (TZ when it names a zone of the database, else
// /etc/localtime; UTC when neither can be read). Read once per process.
const std::string& system_time_zone();

// The event's occurrences that start in [window_start, window_end] (both
// included), ascending by start, one per instance (two instances moved onto
// one time are two occurrences); the base occurrence alone, whatever the
// window, when there are no rules or they cannot be used. Excluded rules
// then remove dates, and overrides exclude, move or add occurrences. Each
// ends its duration after its start: days on the local wall clock, the rest
// exact; an all-day event without one at the next local midnight. A
// floating event is placed in `floating_zone`. Never fails; problems are
// logged (target vantle_sync::expand).
std::vector<OccurrenceRow> expand_occurrences(const RecurrenceInput& event, std::int64_t window_start,
                                              std::int64_t window_end,
                                              std::string_view floating_zone = system_time_zone());

// The event's own start as a UTC instant (midnight for an all-day event),
// or none when it has no start.
std::optional<std::int64_t> event_start_utc(const RecurrenceInput& event,
                                            std::string_view floating_zone = system_time_zone());

// ---- re-expansion of stored events ----
//
// An event's occurrences are stored for the window of the day it was
// fetched; an unchanged event is not fetched again, so the sync engine
// re-expands stored events for the current window at start and daily. What
// that needs is kept with the event as JSON text (docs/recurrence.md).

std::expected<std::string, json::JsonError> recurrence_to_stored_json(const RecurrenceInput& input);
std::expected<RecurrenceInput, json::JsonError> recurrence_from_stored_json(std::string_view text);

// An event id with its recurrence as written by recurrence_to_stored_json.
using StoredRecurrence = store::EventRecurrence;

struct ExpandedEvent {
  std::string event_id;
  std::vector<OccurrenceRow> occurrences;
};

// The occurrences of each stored event in the window, in input order. An
// event whose stored text cannot be read is left out (its stored occurrences
// stay as they are) with a warning.
std::vector<ExpandedEvent> reexpand_stored_events(std::span<const StoredRecurrence> events, OccurrenceWindow window,
                                                  std::string_view floating_zone = system_time_zone());

}  // namespace vantle::sync
