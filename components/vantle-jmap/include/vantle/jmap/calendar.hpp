// Calendars and address books (the containers of the JMAP calendars and
// contacts capabilities) as their /get calls return them, and the reader
// that takes the few fields the client keeps out of a JSCalendar event
// (RFC 8984). Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <vantle/jmap/sort_order.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

struct JmapCalendar {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // as sent, not checked
  SortOrder sort_order;
  bool is_default = false;
  bool is_subscribed = true;
  bool is_visible = true;
  friend bool operator==(const JmapCalendar&, const JmapCalendar&) = default;
};

constexpr auto json_record(std::type_identity<JmapCalendar>) {
  using C = JmapCalendar;
  using json::defaulted;
  using json::field;
  return json::record("JmapCalendar", field("id", &C::id), field("name", &C::name), field("color", &C::color),
                      field("sortOrder", &C::sort_order, defaulted), field("isDefault", &C::is_default, defaulted),
                      field("isSubscribed", &C::is_subscribed, json::default_to(true)),
                      field("isVisible", &C::is_visible, json::default_to(true)));
}

struct JmapAddressBook {
  std::string id;
  std::string name;
  SortOrder sort_order;
  bool is_default = false;
  bool is_subscribed = true;
  friend bool operator==(const JmapAddressBook&, const JmapAddressBook&) = default;
};

constexpr auto json_record(std::type_identity<JmapAddressBook>) {
  using A = JmapAddressBook;
  using json::defaulted;
  using json::field;
  return json::record("JmapAddressBook", field("id", &A::id), field("name", &A::name),
                      field("sortOrder", &A::sort_order, defaulted), field("isDefault", &A::is_default, defaulted),
                      field("isSubscribed", &A::is_subscribed, json::default_to(true)));
}

// A JSCalendar Duration. Weeks and days are nominal: a day ends at the same
// local time on the next day, 23 or 25 hours later when the clocks change
// between (RFC 5545 section 3.3.6); hours, minutes and seconds are exact.
// Weeks are kept as seven days. Added to a local start, the days go first,
// then the seconds.
struct Duration {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// What the client keeps of a calendar event; the caller reads `id` and
// `calendarIds` itself. The member names are the JSCalendar keys.
struct CalendarEventFields {
  std::string title;
  // Local start: seconds from 1970-01-01T00:00:00 of the same wall clock,
  // as if it were UTC; the caller applies `timeZone`.
  std::optional<std::int64_t> start;
  std::optional<Duration> duration;
  std::optional<std::string> timeZone;  // IANA name exactly as sent
  std::optional<std::string> location;  // name of the first location by key
  bool showWithoutTime = false;         // an all-day event
  std::optional<json::Value> recurrenceRules;
  std::optional<json::Value> recurrenceOverrides;
  std::optional<json::Value> excludedRecurrenceRules;
  friend bool operator==(const CalendarEventFields&, const CalendarEventFields&) = default;
};

// Never fails: a member that is missing or of no use gives its field's
// default, each field by itself. Does not log.
CalendarEventFields read_calendar_event(const json::Value& event);

// A JSCalendar LocalDateTime, "YYYY-MM-DDTHH:MM:SS" with an optional
// fraction of a second (dropped), as seconds on the local time line where
// 1970-01-01T00:00:00 is 0. None for any other text or a date and time that
// does not exist.
std::optional<std::int64_t> parse_local_date_time(std::string_view text);

// A JSCalendar Duration without sign ("P1W2DT3H4M5S": weeks and days, then
// after T hours, minutes and seconds, in any order and repeatable). None for
// any other text, or when the whole, with a day counted as 86,400 seconds,
// lies beyond 64 bits of seconds.
std::optional<Duration> parse_duration(std::string_view text);

}  // namespace vantle::jmap
