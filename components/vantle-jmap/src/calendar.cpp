// The calendar event reader and the two JSCalendar texts it reads: local
// date-times and durations.
#include <vantle/jmap/calendar.hpp>

#include <chrono>

#include "first_entry.hpp"

namespace vantle::jmap {
namespace {

// Reads a calendar event's JSON into plain fields, taking what it can and leaving the rest at
// their defaults. read_calendar_event looks at each property separately, so one of the wrong type
// or with an unreadable text does not spoil the others. The start goes through
// parse_local_date_time, which applies no time zone, and the duration through parse_duration,
// which keeps nominal days apart from exact seconds.
bool digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `pos`, or -1.
int fixed_number(std::string_view text, std::size_t pos, std::size_t n) {
  // Does not check the length: the caller must make sure that pos + n lies within the text.
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// One part of a duration: a run of <digits><unit>. A unit of `units` is
// `seconds` long, `days` of them nominal days (0 for an exact unit); each
// component adds to `out` and its length in seconds to `total`, which bounds
// the whole.
bool add_components(std::string_view part, std::string_view units, const std::int64_t* seconds,
                    const std::int64_t* days, Duration& out, std::int64_t& total) {
  std::size_t i = 0;
  while (i < part.size()) {
    std::int64_t n = 0;
    std::size_t begin = i;
    for (; i < part.size() && digit(part[i]); ++i) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, part[i] - '0', &n)) return false;
    }
    // Refuses a unit without digits and digits without a unit. An empty part never enters the loop
    // and succeeds.
    if (i == begin || i == part.size()) return false;
    // The position found in units also indexes seconds and days, so all three must list the units
    // in the same order.
    std::size_t unit = units.find(part[i++]);
    if (unit == std::string_view::npos) return false;
    std::int64_t add = 0;
    if (__builtin_mul_overflow(n, seconds[unit], &add) || __builtin_add_overflow(total, add, &total)) return false;
    // Both within `total`, so neither overflows.
    if (days[unit] != 0)
      out.days += n * days[unit];
    else
      out.seconds += add;
  }
  return true;
}

// Null for a missing key and for a value that is not a string, so callers treat both alike.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->if_string() : nullptr;
}

// An explicit null counts as absent; any other value is copied whatever its type.
std::optional<json::Value> copy_unless_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

// Counts seconds from 1970-01-01T00:00:00 on the local clock, with no zone applied:
// 1970-01-02T01:00:00 gives 86400 + 3600 = 90000.
std::optional<std::int64_t> parse_local_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then either nothing or a dot and at least one digit.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // The fraction is checked for form but does not enter the result, so 10:00:00.5 reads as
  // 10:00:00.
  std::string_view fraction = text.substr(19);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction[0] != '.') return std::nullopt;
    for (char c : fraction.substr(1)) {
      if (!digit(c)) return std::nullopt;
    }
  }
  const int y = fixed_number(text, 0, 4), mo = fixed_number(text, 5, 2), d = fixed_number(text, 8, 2);
  const int h = fixed_number(text, 11, 2), mi = fixed_number(text, 14, 2), s = fixed_number(text, 17, 2);
  // The tests for negative values also keep a -1 from being cast to unsigned below.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses dates such as 30 February. This must precede sys_days, which would carry the surplus
  // days into the next month.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// P1W2DT3H gives days = 7 + 2 = 9 and seconds = 10800. total runs on through both halves, so their
// sum must fit 64 bits too.
std::optional<Duration> parse_duration(std::string_view text) {
  static constexpr std::int64_t date_seconds[] = {604800, 86400}, date_days[] = {7, 1};
  static constexpr std::int64_t time_seconds[] = {3600, 60, 1}, time_days[] = {0, 0, 0};
  if (text.empty() || text[0] != 'P') return std::nullopt;
  std::string_view rest = text.substr(1);
  std::string_view date = rest, time;
  // Only what follows the T may use H, M and S, so M means minutes; P1M, a month, is refused.
  if (std::size_t t = rest.find('T'); t != std::string_view::npos) {
    date = rest.substr(0, t);
    time = rest.substr(t + 1);
  }
  // P and PT hold no component and are refused, while one empty half is fine, as in PT1H.
  if (date.empty() && time.empty()) return std::nullopt;
  Duration out;
  std::int64_t total = 0;
  if (!add_components(date, "WD", date_seconds, date_days, out, total) ||
      !add_components(time, "HMS", time_seconds, time_days, out, total)) {
    return std::nullopt;
  }
  return out;
}

CalendarEventFields read_calendar_event(const json::Value& event) {
  CalendarEventFields out;
  const json::Object* object = event.if_object();
  if (!object || object->empty()) return out;
  if (const std::string* title = string_member(event, "title")) out.title = *title;
  if (const std::string* start = string_member(event, "start")) out.start = parse_local_date_time(*start);
  if (const std::string* duration = string_member(event, "duration")) out.duration = parse_duration(*duration);
  if (const std::string* zone = string_member(event, "timeZone")) out.timeZone = *zone;
  if (const json::Value* all_day = event.find("showWithoutTime"); all_day && all_day->if_bool()) {
    out.showWithoutTime = *all_day->if_bool();
  }
  out.location = first_entry_name(*object, "locations");
  // The recurrence properties are kept as JSON and not interpreted here.
  out.recurrenceRules = copy_unless_null(event, "recurrenceRules");
  out.recurrenceOverrides = copy_unless_null(event, "recurrenceOverrides");
  out.excludedRecurrenceRules = copy_unless_null(event, "excludedRecurrenceRules");
  return out;
}

}  // namespace vantle::jmap
