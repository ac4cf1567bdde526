// Recurrence expansion: JSCalendar rules of the supported subset become
// RFC 5545 rules for libical's iterator, which works on the local wall clock
// of the event's zone; each local occurrence is then placed on the UTC time
// line with the zone's rules from date/tz (a time in a gap takes the offset
// before it, one in a fold the earlier instant).
#include <vantle/sync/expand.hpp>

#include <libical/ical.h>

#include <date/tz.h>

#include <vantle/base/log.hpp>
#include <vantle/json/record.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "log.hpp"

// A duration in the stored text: whole seconds as a number when it has no
// days (as every duration was written before days were kept nominal, so an
// older text reads as it did), else the JSCalendar text ("P1D", "P2DT3600S").
namespace vantle::json {
template <>
struct Codec<jmap::Duration> {
  static std::string expected() { return "a duration"; }
  static bool read(detail::TextReader& r, jmap::Duration& out) {
    if (r.peek_ws() != '"') return seconds_from(Codec<std::int64_t>::read(r, out.seconds), out);
    std::string text;
    if (!Codec<std::string>::read(r, text)) return false;
    return from_text(text, out) || r.fail_here(invalid(text));
  }
  static bool read(detail::ValueReader& r, Value&& v, jmap::Duration& out) {
    const std::string* text = v.if_string();
    if (!text) return seconds_from(Codec<std::int64_t>::read(r, std::move(v), out.seconds), out);
    return from_text(*text, out) || r.fail(invalid(*text));
  }
  static void write(Writer& w, const jmap::Duration& d) {
    if (const auto text = as_text(d))
      w.string(*text);
    else
      w.i64(d.seconds);
  }
  static Value to_value(const jmap::Duration& d) {
    if (const auto text = as_text(d)) return Value(*text);
    return Value(d.seconds);
  }

 private:
  static bool seconds_from(bool read, jmap::Duration& out) {
    out.days = 0;
    return read;
  }
  static bool from_text(std::string_view text, jmap::Duration& out) {
    const auto d = jmap::parse_duration(text);
    if (d) out = *d;
    return d.has_value();
  }
  static std::string invalid(std::string_view text) {
    detail::Unexpected u;
    u.kind = detail::Unexpected::Kind::string;
    u.text = text;
    return detail::invalid_value(u, "a duration", false);
  }
  // None for a duration without days (written as its seconds) or one no text
  // reads back as (negative parts; never from the reader).
  static std::optional<std::string> as_text(const jmap::Duration& d) {
    if (d.days <= 0 || d.seconds < 0) return std::nullopt;
    std::string text = "P" + std::to_string(d.days) + "D";
    if (d.seconds > 0) text += "T" + std::to_string(d.seconds) + "S";
    return text;
  }
};
}  // namespace vantle::json

namespace vantle::sync {

constexpr auto json_record(std::type_identity<RecurrenceInput>) {
  return json::record("RecurrenceInput", json::field("start", &RecurrenceInput::start),
                      json::field("duration", &RecurrenceInput::duration),
                      json::field("timeZone", &RecurrenceInput::time_zone),
                      json::field("showWithoutTime", &RecurrenceInput::show_without_time, json::defaulted),
                      json::field("recurrenceRules", &RecurrenceInput::recurrence_rules),
                      json::field("recurrenceOverrides", &RecurrenceInput::recurrence_overrides),
                      json::field("excludedRecurrenceRules", &RecurrenceInput::excluded_recurrence_rules));
}

namespace {

constexpr std::int64_t kDay = 86'400;
// Local occurrences are read this far around the window, which covers any
// difference between local and UTC time.
constexpr std::int64_t kMargin = 2 * kDay;

// The calendar range the expansion works in: years 1 to 9999.
constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}
constexpr std::int64_t kMinLocal = days_from_civil(1, 1, 1) * kDay;
constexpr std::int64_t kMaxLocal = days_from_civil(9999, 12, 31) * kDay + kDay - 1;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
};

Civil civil_of(std::int64_t local) {
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = local - days * kDay;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {int(ymd.year()),  unsigned(ymd.month()), unsigned(ymd.day()),
          int(secs / 3600), int(secs / 60 % 60),   int(secs % 60)};
}

std::int64_t local_of(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return days_from_civil(y, m, d) * kDay + hh * 3600 + mm * 60 + ss;
}

// ---- time zones ----

// nullptr stands for UTC.
using Zone = const date::time_zone*;

// The zone of that exact name, or none.
std::optional<Zone> find_zone(std::string_view name) {
  // "localtime" is the machine's own zone in the system database, not a name
  // of the IANA database.
  if (name.empty() || name == "localtime") return std::nullopt;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Zone zone_named(const std::string& name) {
  if (const auto zone = find_zone(name)) return *zone;
  expand_log.warn("unknown IANA timeZone; treating as UTC", {{"zone", name}});
  return nullptr;
}

// A floating event has no zone of its own and is shown in the user's.
Zone floating(std::string_view floating_zone) { return find_zone(floating_zone).value_or(nullptr); }

Zone resolve_time_zone(const RecurrenceInput& event, std::string_view floating_zone) {
  if (!event.time_zone) return floating(floating_zone);
  return zone_named(*event.time_zone);
}

// The instant whose local time in `zone` is `local`: the earlier one in a
// fold; in a gap, the one of the offset before the gap, so 02:30 on a night
// that jumps from 02:00 to 03:00 is 03:30 (as iCalendar places such times);
// `local` read as UTC when the zone data cannot say.
std::int64_t localize_in_zone(std::int64_t local, Zone zone) {
  if (!zone) return local;
  try {
    const date::local_info info = zone->get_info(date::local_seconds{std::chrono::seconds{local}});
    return local - info.first.offset.count();
  } catch (const std::exception&) {
    return local;
  }
}

std::int64_t local_time_of(std::int64_t utc, Zone zone) {
  if (!zone) return utc;
  try {
    return utc + zone->get_info(date::sys_seconds{std::chrono::seconds{utc}}).offset.count();
  } catch (const std::exception&) {
    return utc;
  }
}

// The event's start on its local time line (midnight for an all-day event),
// when it lies in the calendar range.
std::optional<std::int64_t> local_start(const RecurrenceInput& event) {
  if (!event.start) return std::nullopt;
  std::int64_t s = *event.start;
  if (event.show_without_time) s = floor_div(s, kDay) * kDay;
  if (s < kMinLocal || s > kMaxLocal) return std::nullopt;
  return s;
}

// An all-day event without a duration lasts its day, to the next local
// midnight; any other event without one is a moment.
jmap::Duration effective_duration(const RecurrenceInput& event) {
  if (event.duration) return *event.duration;
  return event.show_without_time ? jmap::Duration{1, 0} : jmap::Duration{};
}

// The end of an instance that starts at `local` on the wall clock of `zone`,
// the instant `start`: the duration's days go on the wall clock (a day
// across a change of the clocks is 23 or 25 hours; a time in a gap or a
// fold is placed as a start is), then its seconds on the time line.
std::int64_t end_of(std::int64_t local, std::int64_t start, Zone zone, const jmap::Duration& duration) {
  std::int64_t end = start;
  if (duration.days != 0) {
    std::int64_t days = 0, local_end = 0;
    if (__builtin_mul_overflow(duration.days, kDay, &days)) {
      end = duration.days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    } else if (__builtin_add_overflow(local, days, &local_end) || local_end < kMinLocal || local_end > kMaxLocal) {
      end = saturating_add(start, days);  // beyond the calendar's range: no zone to follow
    } else {
      end = localize_in_zone(local_end, zone);
    }
  }
  return saturating_add(end, duration.seconds);
}

// ---- rules ----

struct NDay {
  int nth;      // 0: every such weekday of the period
  int weekday;  // libical's numbering, Sunday = 1
  auto operator<=>(const NDay&) const = default;
};

struct Rule {
  icalrecurrencetype_frequency frequency;
  int interval = 1;
  int week_start = 2;  // libical's numbering: Monday
  std::set<NDay> by_day;
  std::set<int> by_month_day;
  std::set<int> by_year_day;
  std::set<int> by_week_no;
  std::set<int> by_month;
  std::set<int> by_set_position;
  std::optional<std::uint64_t> count;
  std::optional<std::int64_t> until_utc;
};

// A JSON integer in [lo, hi]; numbers with a fraction or exponent are none.
std::optional<std::int64_t> integer_in(const json::Value& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t n;
  if (const auto* u = v.if_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(*u);
  } else if (const auto* i = v.if_i64()) {
    n = *i;
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<int> plain_month(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  int m = 0;
  if (s.size() > 2 || std::from_chars(s.data(), s.data() + s.size(), m).ec != std::errc{}) return std::nullopt;
  if (m < 1 || m > 12) return std::nullopt;
  return m;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

// libical's numbering of a JSCalendar day name, Sunday = 1.
std::optional<int> weekday_named(std::string_view name) {
  static constexpr std::string_view kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  const auto it = std::find(std::begin(kDays), std::end(kDays), name);
  if (it == std::end(kDays)) return std::nullopt;
  return static_cast<int>(it - std::begin(kDays)) + 1;
}

std::expected<NDay, std::string> convert_nday(const json::Value& entry) {
  const json::Object* o = entry.if_object();
  if (!o) return std::unexpected("byDay entry is not an object");
  for (const json::Member& m : *o)
    if (m.key != "day" && m.key != "nthOfPeriod" && m.key != "@type")
      return std::unexpected("unsupported byDay property " + backquoted(m.key));
  const json::Value* day = o->find("day");
  const std::string* name = day ? day->if_string() : nullptr;
  if (!name) return std::unexpected("byDay entry has no day");
  const auto weekday = weekday_named(*name);
  if (!weekday) return std::unexpected("unknown byDay day " + backquoted(*name));
  NDay out{0, *weekday};
  if (const json::Value* nth = o->find("nthOfPeriod")) {
    const auto n = integer_in(*nth, -53, 53);
    if (!n || *n == 0) return std::unexpected("nthOfPeriod out of range");
    out.nth = static_cast<int>(*n);
  }
  return out;
}

// The member `key`, when present, as a set of integers in [-limit, limit]
// without 0.
std::optional<std::string> read_numbers(const json::Object& o, std::string_view key, int limit, std::set<int>& out) {
  const json::Value* v = o.find(key);
  if (!v) return std::nullopt;
  const json::Array* a = v->if_array();
  if (!a) return std::string(key) + " is not an array";
  for (const json::Value& e : *a) {
    const auto n = integer_in(e, -limit, limit);
    if (!n || *n == 0) return std::string(key) + " entry out of range";
    out.insert(static_cast<int>(*n));
  }
  return std::nullopt;
}

// A JSCalendar rule as a rule of the supported subset, or why it is not one.
std::expected<Rule, std::string> convert_rule(const json::Value& value, Zone zone) {
  const json::Object* o = value.if_object();
  if (!o) return std::unexpected("rule is not an object");
  static constexpr std::string_view kKnown[] = {"@type",   "frequency",     "interval",  "firstDayOfWeek",
                                                "byDay",   "byMonthDay",    "byYearDay", "byWeekNo",
                                                "byMonth", "bySetPosition", "count",     "until"};
  for (const json::Member& m : *o)  // members come in ascending byte order
    if (std::find(std::begin(kKnown), std::end(kKnown), m.key) == std::end(kKnown))
      return std::unexpected("unsupported rule property " + backquoted(m.key));

  Rule rule;
  const json::Value* frequency = o->find("frequency");
  const std::string* f = frequency ? frequency->if_string() : nullptr;
  if (!f) return std::unexpected("missing frequency");
  if (*f == "yearly")
    rule.frequency = ICAL_YEARLY_RECURRENCE;
  else if (*f == "monthly")
    rule.frequency = ICAL_MONTHLY_RECURRENCE;
  else if (*f == "weekly")
    rule.frequency = ICAL_WEEKLY_RECURRENCE;
  else if (*f == "daily")
    rule.frequency = ICAL_DAILY_RECURRENCE;
  else
    return std::unexpected("unsupported frequency " + backquoted(*f));

  if (const json::Value* v = o->find("interval")) {
    const auto n = integer_in(*v, 1, 65535);
    if (!n) return std::unexpected("interval out of range");
    rule.interval = static_cast<int>(*n);
  }
  if (const json::Value* v = o->find("firstDayOfWeek")) {
    const std::string* name = v->if_string();
    const auto weekday = name ? weekday_named(*name) : std::nullopt;
    if (!weekday) return std::unexpected("firstDayOfWeek is not a day");
    rule.week_start = *weekday;
  }
  if (const json::Value* v = o->find("byDay")) {
    const json::Array* a = v->if_array();
    if (!a) return std::unexpected("byDay is not an array");
    for (const json::Value& e : *a) {
      auto d = convert_nday(e);
      if (!d) return std::unexpected(std::move(d.error()));
      rule.by_day.insert(*d);
    }
  }
  if (auto problem = read_numbers(*o, "byMonthDay", 31, rule.by_month_day)) return std::unexpected(std::move(*problem));
  if (auto problem = read_numbers(*o, "byYearDay", 366, rule.by_year_day)) return std::unexpected(std::move(*problem));
  if (auto problem = read_numbers(*o, "byWeekNo", 53, rule.by_week_no)) return std::unexpected(std::move(*problem));
  if (const json::Value* v = o->find("byMonth")) {
    const json::Array* a = v->if_array();
    if (!a) return std::unexpected("byMonth is not an array");
    for (const json::Value& e : *a) {
      const std::string* s = e.if_string();
      const auto m = s ? plain_month(*s) : std::nullopt;
      if (!m) return std::unexpected("byMonth entry is not a plain month number");
      rule.by_month.insert(*m);
    }
  }
  if (auto problem = read_numbers(*o, "bySetPosition", 366, rule.by_set_position))
    return std::unexpected(std::move(*problem));
  if (const json::Value* v = o->find("count")) {
    const auto n = integer_in(*v, 0, 4'294'967'295);
    if (!n) return std::unexpected("count out of range");
    rule.count = static_cast<std::uint64_t>(*n);
  }
  if (const json::Value* v = o->find("until")) {
    const std::string* s = v->if_string();
    const auto until = s ? jmap::parse_local_date_time(*s) : std::nullopt;
    if (!until) return std::unexpected("until is not a LocalDateTime");
    rule.until_utc = localize_in_zone(*until, zone);
  }
  return rule;
}

// A yearly rule with month days but no months means those days of every
// month, as most calendars read it; libical would give only the start's
// month, so it is handed the twelve months.
bool yearly_month_days_of_every_month(const Rule& rule) {
  return rule.frequency == ICAL_YEARLY_RECURRENCE && rule.by_month.empty() && !rule.by_month_day.empty() &&
         rule.by_year_day.empty() && rule.by_week_no.empty();
}

bool month_day_wanted(const std::set<int>& days, int day, int month_length) {
  return days.empty() || days.contains(day) || days.contains(day - month_length - 1);
}

int weekday_of(std::int64_t day_number) {  // libical's numbering, Sunday = 1
  return static_cast<int>(date::weekday{date::sys_days{date::days{day_number}}}.c_encoding()) + 1;
}

int year_length(int y) { return date::year{y}.is_leap() ? 366 : 365; }

// Where week 1 of year `y` begins, as a day of that year counted from 0 (at
// most three days before 1 January): the first week, starting on
// `week_start`, with at least four days in the year.
int first_week_begins(int y, int week_start) {
  const int offset = (weekday_of(days_from_civil(y, 1, 1)) - week_start + 7) % 7;
  return offset <= 3 ? -offset : 7 - offset;
}

int weeks_in_year(int y, int week_start) {
  return (year_length(y) - first_week_begins(y, week_start) + first_week_begins(y + 1, week_start)) / 7;
}

// Whether any date at all passes the rule's filters, and for a rule with
// set positions, whether some period has that many dates. The Gregorian
// calendar repeats every 400 years, so one cycle decides it. libical would
// otherwise search up to the year 2582 (over a second per rule) before
// refusing a rule such as the sixth Monday of a month.
bool matches_some_date(Rule rule, std::int64_t dtstart_local) {
  // The parts RFC 5545 takes from the start when the rule names none: the
  // start's day of the month (and month, for a yearly rule without months),
  // the start's weekday for a weekly rule.
  const Civil start = civil_of(dtstart_local);
  const bool no_days = rule.by_day.empty() && rule.by_month_day.empty() && rule.by_year_day.empty() &&
                       rule.by_week_no.empty();
  if (rule.frequency == ICAL_MONTHLY_RECURRENCE && no_days) rule.by_month_day.insert(static_cast<int>(start.day));
  if (rule.frequency == ICAL_YEARLY_RECURRENCE && no_days) {
    rule.by_month_day.insert(static_cast<int>(start.day));
    if (rule.by_month.empty()) rule.by_month.insert(static_cast<int>(start.month));
  }
  if (rule.frequency == ICAL_WEEKLY_RECURRENCE && rule.by_day.empty())
    rule.by_day.insert({0, weekday_of(floor_div(dtstart_local, kDay))});
  const bool yearly_ordinals = rule.frequency == ICAL_YEARLY_RECURRENCE && rule.by_month.empty();
  // Per weekday: every one counts, or the ordinals (1..53 and -1..-53) that do.
  struct Wanted {
    bool any = false;
    std::uint64_t from_start = 0, from_end = 0;
  };
  Wanted wanted[8];
  for (const NDay& d : rule.by_day) {
    Wanted& w = wanted[d.weekday];
    if (d.nth == 0)
      w.any = true;
    else if (d.nth > 0)
      w.from_start |= std::uint64_t{1} << d.nth;
    else
      w.from_end |= std::uint64_t{1} << -d.nth;
  }
  auto day_wanted = [&](int weekday, int index, int index_from_end) {
    if (rule.by_day.empty()) return true;
    const Wanted& w = wanted[weekday];
    return w.any || ((w.from_start >> index) & 1) || ((w.from_end >> index_from_end) & 1);
  };
  auto number_wanted = [](const std::set<int>& set, int n, int of) {
    return set.empty() || set.contains(n) || set.contains(n - of - 1);
  };
  std::size_t smallest_position = std::numeric_limits<std::size_t>::max();
  for (int p : rule.by_set_position) smallest_position = std::min<std::size_t>(smallest_position, std::abs(p));
  std::size_t in_period = 0, largest_period = 0;
  int weekday = 7;  // 2000-01-01 was a Saturday (Sunday is 1)
  for (int y = 2000; y < 2400; ++y) {
    const int length_of_year = year_length(y);
    const int week1 = first_week_begins(y, rule.week_start), weeks = weeks_in_year(y, rule.week_start);
    int day_of_year = 0;
    for (unsigned m = 1; m <= 12; ++m) {
      const int length = static_cast<int>(
          unsigned(date::year_month_day_last{date::year{y}, date::month_day_last{date::month{m}}}.day()));
      const bool month_wanted = rule.by_month.empty() || rule.by_month.contains(static_cast<int>(m));
      for (int d = 1; d <= length; ++d, ++day_of_year, weekday = weekday % 7 + 1) {
        const bool new_period = rule.frequency == ICAL_DAILY_RECURRENCE ||
                                (rule.frequency == ICAL_WEEKLY_RECURRENCE && weekday == rule.week_start) ||
                                (rule.frequency == ICAL_MONTHLY_RECURRENCE && d == 1) ||
                                (rule.frequency == ICAL_YEARLY_RECURRENCE && day_of_year == 0);
        if (new_period) in_period = 0;
        if (!month_wanted || !month_day_wanted(rule.by_month_day, d, length) ||
            !number_wanted(rule.by_year_day, day_of_year + 1, length_of_year))
          continue;
        if (!rule.by_week_no.empty()) {
          int week, of;
          if (day_of_year < week1) {
            week = weeks_in_year(y - 1, rule.week_start), of = week;
          } else if ((day_of_year - week1) / 7 >= weeks) {
            week = 1, of = weeks_in_year(y + 1, rule.week_start);
          } else {
            week = (day_of_year - week1) / 7 + 1, of = weeks;
          }
          if (!number_wanted(rule.by_week_no, week, of)) continue;
        }
        const bool ok = yearly_ordinals
                            ? day_wanted(weekday, day_of_year / 7 + 1, (length_of_year - 1 - day_of_year) / 7 + 1)
                            : day_wanted(weekday, (d - 1) / 7 + 1, (length - d) / 7 + 1);
        if (!ok) continue;
        if (rule.by_set_position.empty()) return true;
        largest_period = std::max(largest_period, ++in_period);
        if (largest_period >= smallest_position) return true;
      }
    }
  }
  return false;
}

// RFC 5545 constraints that libical does not check itself, the forms this
// expander leaves alone, and rules that match no date.
std::optional<std::string> check_rule(const Rule& rule, std::int64_t dtstart_local) {
  if (rule.count && *rule.count == 0) return "COUNT must be at least 1";
  if (rule.count && rule.until_utc) return "COUNT and UNTIL cannot both be given";
  const bool period_with_ordinals = rule.frequency == ICAL_MONTHLY_RECURRENCE ||
                                    rule.frequency == ICAL_YEARLY_RECURRENCE;
  const bool ordinals = std::any_of(rule.by_day.begin(), rule.by_day.end(), [](const NDay& d) { return d.nth; });
  if (!period_with_ordinals && ordinals) return "BYDAY with an ordinal needs a monthly or yearly frequency";
  if (rule.frequency == ICAL_WEEKLY_RECURRENCE && !rule.by_month_day.empty())
    return "BYMONTHDAY cannot be used with a weekly frequency";
  if (rule.frequency != ICAL_YEARLY_RECURRENCE && !rule.by_year_day.empty())
    return "BYYEARDAY needs a yearly frequency";
  if (rule.frequency != ICAL_YEARLY_RECURRENCE && !rule.by_week_no.empty()) return "BYWEEKNO needs a yearly frequency";
  if (ordinals && !rule.by_week_no.empty()) return "BYDAY with an ordinal cannot be used with BYWEEKNO";
  // Weeks 2 to 51 lie inside their year whatever the week start; libical 3.0
  // gives wrong days for the others, which can reach into the next or the
  // previous year.
  if (std::any_of(rule.by_week_no.begin(), rule.by_week_no.end(), [](int w) { return w < 2 || w > 51; }))
    return "BYWEEKNO of a week that can cross the end of a year is not supported";
  // In a yearly rule an ordinal day counts within the year, so the months
  // that stand in for "every month" would change its meaning.
  if (ordinals && yearly_month_days_of_every_month(rule))
    return "BYDAY with an ordinal and BYMONTHDAY need BYMONTH in a yearly rule";
  if (!rule.by_set_position.empty() && rule.by_day.empty() && rule.by_month_day.empty() && rule.by_year_day.empty() &&
      rule.by_week_no.empty() && rule.by_month.empty())
    return "BYSETPOS needs another BYxxx rule part";
  // libical 3.0 applies set positions to monthly and yearly rules alone.
  if (!rule.by_set_position.empty() && !period_with_ordinals) return "BYSETPOS needs a monthly or yearly frequency";
  // libical 3.0 then gives no date at all where it should give some.
  if (!rule.by_set_position.empty() &&
      (yearly_month_days_of_every_month(rule) ||
       std::any_of(rule.by_month_day.begin(), rule.by_month_day.end(), [](int d) { return d < 0; })))
    return "BYSETPOS with a negative BYMONTHDAY, or with BYMONTHDAY and no BYMONTH in a yearly rule, is not supported";
  if (rule.interval > std::numeric_limits<short>::max()) return "interval beyond 32767";  // libical holds a short
  if (rule.by_day.size() >= ICAL_BY_DAY_SIZE) return "too many byDay entries";
  if (rule.by_month_day.size() >= ICAL_BY_MONTHDAY_SIZE) return "too many byMonthDay entries";
  if (rule.by_year_day.size() >= ICAL_BY_YEARDAY_SIZE) return "too many byYearDay entries";
  if (rule.by_week_no.size() >= ICAL_BY_WEEKNO_SIZE) return "too many byWeekNo entries";
  if (rule.by_set_position.size() >= ICAL_BY_SETPOS_SIZE) return "too many bySetPosition entries";
  if (!matches_some_date(rule, dtstart_local)) return "the rule matches no date";
  return std::nullopt;
}

icaltimetype ical_time(std::int64_t local) {
  const Civil c = civil_of(local);
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = static_cast<int>(c.month);
  t.day = static_cast<int>(c.day);
  t.hour = c.hour;
  t.minute = c.minute;
  t.second = c.second;
  t.is_date = 0;
  return t;
}

std::int64_t local_of(const icaltimetype& t) {
  return local_of(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), t.hour, t.minute, t.second);
}

struct IteratorFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};
using Iterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// The rule handed to libical. COUNT is counted here instead, so that UNTIL
// can always stop libical at the window's end: without it a rule that never
// matches (daily on April 31) makes libical search up to the year 2582.
icalrecurrencetype ical_rule(const Rule& rule, std::int64_t until_local) {
  icalrecurrencetype r;
  icalrecurrencetype_clear(&r);
  r.freq = rule.frequency;
  r.interval = static_cast<short>(rule.interval);
  r.week_start = static_cast<icalrecurrencetype_weekday>(rule.week_start);
  r.until = ical_time(until_local);
  // The days in the order libical's own parser leaves them, from the week
  // start on: its iterators walk them in the order given (weekly rules,
  // where Sunday-first days of a Monday week landed in the wrong weeks, are
  // walked by WeeklyWalk now).
  std::vector<NDay> days(rule.by_day.begin(), rule.by_day.end());
  // Week numbers without days mean every day of those weeks (RFC 5545
  // expands BYWEEKNO in a yearly rule); libical would give other dates.
  if (rule.frequency == ICAL_YEARLY_RECURRENCE && !rule.by_week_no.empty() && days.empty())
    for (int weekday = 1; weekday <= 7; ++weekday) days.push_back({0, weekday});
  std::stable_sort(days.begin(), days.end(), [&](const NDay& a, const NDay& b) {
    return (a.weekday - rule.week_start + 7) % 7 < (b.weekday - rule.week_start + 7) % 7;
  });
  std::size_t i = 0;
  for (const NDay& d : days) {
    const int code = (std::abs(d.nth) * 8 + d.weekday) * (d.nth < 0 ? -1 : 1);
    r.by_day[i++] = static_cast<short>(code);
  }
  // A daily rule's month days are filtered here (see daily_month_days):
  // libical 3.0 never matches a negative one there.
  if (rule.frequency != ICAL_DAILY_RECURRENCE) {
    i = 0;
    for (int d : rule.by_month_day) r.by_month_day[i++] = static_cast<short>(d);
  }
  i = 0;
  for (int d : rule.by_year_day) r.by_year_day[i++] = static_cast<short>(d);
  i = 0;
  for (int w : rule.by_week_no) r.by_week_no[i++] = static_cast<short>(w);
  i = 0;
  if (yearly_month_days_of_every_month(rule)) {
    for (short m = 1; m <= 12; ++m) r.by_month[i++] = m;
  } else {
    for (int m : rule.by_month) r.by_month[i++] = static_cast<short>(m);
  }
  i = 0;
  for (int p : rule.by_set_position) r.by_set_pos[i++] = static_cast<short>(p);
  return r;
}

// Whether a local date passes the month days of a daily rule.
bool daily_month_days(const Rule& rule, std::int64_t local) {
  if (rule.frequency != ICAL_DAILY_RECURRENCE || rule.by_month_day.empty()) return true;
  const Civil c = civil_of(local);
  const int length = static_cast<int>(
      unsigned(date::year_month_day_last{date::year{c.year}, date::month_day_last{date::month{c.month}}}.day()));
  return month_day_wanted(rule.by_month_day, static_cast<int>(c.day), length);
}

// A weekly rule walked here rather than by libical, whose weekly iterator
// misplaces weeks for some week starts and intervals (every fourth week on
// Monday, weeks starting on Tuesday, from a Tuesday). The rule is simple:
// its days (the start's weekday when it names none) in every `interval`th
// week from the start's week, weeks beginning on `week_start`, at the
// start's time of day, in the rule's months if it names any.
class WeeklyWalk {
 public:
  WeeklyWalk(const Rule& rule, std::int64_t dtstart_local, std::int64_t until_local, std::int64_t from_local)
      : months_(rule.by_month),
        until_(until_local),
        time_of_day_(dtstart_local - floor_div(dtstart_local, kDay) * kDay) {
    const std::int64_t start_day = floor_div(dtstart_local, kDay);
    for (const NDay& d : rule.by_day) offsets_.push_back((d.weekday - rule.week_start + 7) % 7);
    if (offsets_.empty()) offsets_.push_back((weekday_of(start_day) - rule.week_start + 7) % 7);
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
    week_ = start_day - (weekday_of(start_day) - rule.week_start + 7) % 7;
    const std::int64_t period = 7 * std::int64_t{rule.interval};
    // Whole periods up to the week of `from_local`, keeping the phase.
    const std::int64_t from_day = floor_div(from_local, kDay);
    if (from_day - week_ >= period) week_ += (from_day - week_) / period * period;
    period_ = period;
  }

  // The next local date-time of the rule (before the start too, which the
  // caller drops), or none past `until_local`.
  std::optional<std::int64_t> next() {
    for (;;) {
      if (index_ == offsets_.size()) {
        index_ = 0;
        week_ += period_;
      }
      const std::int64_t local = (week_ + offsets_[index_++]) * kDay + time_of_day_;
      if (local > until_) return std::nullopt;
      if (!months_.empty() && !months_.contains(static_cast<int>(civil_of(local).month))) continue;
      return local;
    }
  }

 private:
  std::vector<int> offsets_;  // days from the week start, ascending
  std::set<int> months_;
  std::int64_t until_, time_of_day_;
  std::int64_t week_ = 0, period_ = 7;  // day number of the current week's first day
  std::size_t index_ = 0;
};

struct Window {
  std::int64_t start, end;              // UTC
  std::int64_t local_start, local_end;  // the same in the event's zone
};

std::int64_t clamp_instant(std::int64_t t) { return std::clamp(t, kMinLocal + kMargin, kMaxLocal - kMargin); }

// How a rule's COUNT treats the event's start: a rule of the event counts
// it as its first occurrence even when the rule's parts do not give it
// (RFC 5545); an excluded rule counts only the dates its parts give.
enum class StartCounts : bool { no, yes };

// A date the rules give: its wall-clock time in the event's zone and its
// instant.
struct Instance {
  std::int64_t local;
  std::int64_t utc;
};

// The occurrences of one rule in the window, or none after logging why the
// rule cannot be used.
std::optional<std::vector<Instance>> expand_rule(const json::Value& value, std::int64_t dtstart_local, Zone zone,
                                                 const Window& window, StartCounts start_counts) {
  auto rule = convert_rule(value, zone);
  if (!rule) {
    expand_log.warn("unsupported recurrence rule; falling back to the base occurrence", {{"reason", rule.error()}});
    return std::nullopt;
  }
  if (const auto problem = check_rule(*rule, dtstart_local)) {
    expand_log.warn("recurrence rule failed rrule validation; falling back to the base occurrence",
                    {{"error", *problem}});
    return std::nullopt;
  }
  std::int64_t until_local = window.local_end + kMargin;
  if (rule->until_utc) until_local = std::min(until_local, local_time_of(*rule->until_utc, zone));
  until_local = std::clamp(until_local, kMinLocal, kMaxLocal);

  // Without COUNT nothing before the window matters: start just before it
  // instead of walking from a start that may lie centuries back.
  const std::int64_t skip_to = rule->count ? dtstart_local : std::max(dtstart_local, window.local_start - kMargin);
  Iterator it;
  std::optional<WeeklyWalk> weekly;
  if (rule->frequency == ICAL_WEEKLY_RECURRENCE) {
    weekly.emplace(*rule, dtstart_local, until_local, skip_to);
  } else {
    icalerror_clear_errno();
    it.reset(icalrecur_iterator_new(ical_rule(*rule, until_local), ical_time(dtstart_local)));
    if (!it) {
      expand_log.warn("recurrence rule failed rrule validation; falling back to the base occurrence",
                      {{"error", std::string("rejected by the rule iterator: ") + icalerror_strerror(icalerrno)}});
      return std::nullopt;
    }
    if (skip_to > dtstart_local) icalrecur_iterator_set_start(it.get(), ical_time(skip_to));
  }

  std::vector<Instance> out;
  std::uint64_t yielded = 0;
  bool first = true;
  for (std::size_t steps = 0;; ++steps) {
    if (steps == kMaxExpansionSteps) {
      expand_log.warn("recurrence expansion hit the step cap; series truncated", {{"cap", kMaxExpansionSteps}});
      break;
    }
    std::int64_t local;
    if (weekly) {
      const auto next = weekly->next();
      if (!next) break;
      local = *next;
    } else {
      const icaltimetype next = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(next)) break;
      local = local_of(next);
    }
    if (local > window.local_end + kMargin) break;
    if (local < dtstart_local || !daily_month_days(*rule, local)) continue;
    // The start, when the rule's parts do not give it, is the first of the
    // count: the rule then gives COUNT-1 more.
    if (first && local != dtstart_local && start_counts == StartCounts::yes) ++yielded;
    first = false;
    if (rule->count && ++yielded > *rule->count) break;
    const std::int64_t t = localize_in_zone(local, zone);
    if (t < window.start || t > window.end) continue;
    out.push_back({local, t});
    if (out.size() == kMaxOccurrencesPerRule) {
      expand_log.warn("recurrence expansion hit the occurrence cap; series truncated",
                      {{"cap", kMaxOccurrencesPerRule}});
      break;
    }
  }
  return out;
}

const char* json_type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "bool";
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  return "unknown";
}

// The dates of every rule in `rules` (a JSON array, else a warning naming
// `member`), or none when one of them cannot be used.
std::optional<std::vector<Instance>> expand_rules(const json::Value& rules, std::string_view member,
                                                  std::int64_t dtstart, Zone zone, const Window& window,
                                                  StartCounts start_counts) {
  const json::Array* list = rules.if_array();
  if (!list) {
    expand_log.warn(std::string(member) + " is not an array; falling back to the base occurrence",
                    {{"shape", json_type_name(rules)}});
    return std::nullopt;
  }
  std::vector<Instance> starts;
  for (const json::Value& rule : *list) {
    auto found = expand_rule(rule, dtstart, zone, window, start_counts);
    if (!found) return std::nullopt;
    starts.insert(starts.end(), found->begin(), found->end());
  }
  return starts;
}

// The instances of an event by their recurrence ids (the instants the
// rules gave them), so that an instance moved onto another's time stays an
// instance of its own.
using Instances = std::map<std::int64_t, OccurrenceRow>;

// Overrides by their keys, the recurrence ids as the event's local
// date-times: `excluded` removes an instance; otherwise the patch's
// `start`, `timeZone` and `duration` place it, whatever else the patch
// changes. A key the rules do not give (or gave outside the window) adds an
// instance when it lands in the window. An instance moved out of the window
// goes, as the rules' dates outside it do; one left where it was stays (the
// base occurrence of an event without usable rules, whatever the window).
void apply_overrides(const json::Value& overrides, Zone zone, std::string_view floating_zone,
                     const jmap::Duration& duration, std::int64_t window_start, std::int64_t window_end,
                     Instances& occurrences) {
  const json::Object* members = overrides.if_object();
  if (!members) return;
  for (const json::Member& m : *members) {  // ascending byte order of the keys
    const auto key = jmap::parse_local_date_time(m.key);
    if (!key) {
      expand_log.warn("recurrenceOverrides key is not a LocalDateTime; ignored");
      continue;
    }
    const std::int64_t instance = localize_in_zone(*key, zone);
    const auto it = occurrences.find(instance);
    const json::Object* patch = m.value.if_object();
    if (!patch) continue;
    if (const json::Value* excluded = patch->find("excluded");
        excluded && excluded->if_bool() && *excluded->if_bool()) {
      if (it != occurrences.end()) occurrences.erase(it);
      continue;
    }
    std::int64_t local = *key;
    if (const json::Value* start = patch->find("start")) {
      const std::string* text = start->if_string();
      if (!text) continue;
      const auto moved = jmap::parse_local_date_time(*text);
      if (!moved) {
        expand_log.warn("override start is not a LocalDateTime; base occurrence kept");
        continue;
      }
      local = *moved;
    }
    Zone instance_zone = zone;
    if (const json::Value* z = patch->find("timeZone")) {
      if (const std::string* name = z->if_string())
        instance_zone = zone_named(*name);
      else if (z->is_null())
        instance_zone = floating(floating_zone);
    }
    jmap::Duration length = duration;
    if (const json::Value* d = patch->find("duration"))
      if (const std::string* text = d->if_string())
        if (const auto parsed = jmap::parse_duration(*text)) length = *parsed;
    const std::int64_t n = localize_in_zone(local, instance_zone);
    const bool inside = window_start <= n && n <= window_end;
    if (it != occurrences.end()) {
      if (!inside && n != it->second.start_utc) {
        occurrences.erase(it);
        continue;
      }
    } else if (!inside) {
      continue;
    }
    occurrences.insert_or_assign(instance, OccurrenceRow{n, end_of(local, n, instance_zone, length), instance});
  }
}

}  // namespace

const std::string& system_time_zone() {
  static const std::string name = [] {
    // TZ as the C library reads it: a zone name, possibly after a colon.
    if (const char* tz = std::getenv("TZ")) {
      std::string_view text(tz);
      if (!text.empty() && text.front() == ':') text.remove_prefix(1);
      if (const auto zone = find_zone(text)) return std::string((*zone)->name());
    }
    try {
      return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
      return std::string("UTC");
    }
  }();
  return name;
}

RecurrenceInput recurrence_input(const jmap::CalendarEventFields& event) {
  return {event.start,
          event.duration,
          event.timeZone,
          event.showWithoutTime,
          event.recurrenceRules,
          event.recurrenceOverrides,
          event.excludedRecurrenceRules};
}

std::optional<std::int64_t> event_start_utc(const RecurrenceInput& event, std::string_view floating_zone) {
  const auto start = local_start(event);
  if (!start) return std::nullopt;
  return localize_in_zone(*start, resolve_time_zone(event, floating_zone));
}

std::vector<OccurrenceRow> expand_occurrences(const RecurrenceInput& event, std::int64_t window_start,
                                              std::int64_t window_end, std::string_view floating_zone) {
  const auto start = local_start(event);
  if (!start) return {};
  const Zone zone = resolve_time_zone(event, floating_zone);
  const std::int64_t base = localize_in_zone(*start, zone);
  const jmap::Duration duration = effective_duration(event);
  auto occurrence = [&](const Instance& t) {
    return OccurrenceRow{t.utc, end_of(t.local, t.utc, zone, duration), t.utc};
  };

  Instances occurrences;
  bool expanded = false;
  const json::Array* list = event.recurrence_rules ? event.recurrence_rules->if_array() : nullptr;
  if (event.recurrence_rules && (!list || !list->empty())) {
    const std::int64_t ws = clamp_instant(window_start), we = clamp_instant(window_end);
    const Window window{ws, we, local_time_of(ws, zone), local_time_of(we, zone)};
    // The rules run on the start's own wall-clock time, also when it falls
    // in a gap: a daily 02:30 that begins on the night the clocks skip it
    // is 02:30 on the days after, not the 03:30 the start became.
    const std::int64_t dtstart = *start;
    auto starts = expand_rules(*event.recurrence_rules, "recurrenceRules", dtstart, zone, window, StartCounts::yes);
    std::optional<std::vector<Instance>> removed = std::vector<Instance>{};
    if (starts && event.excluded_recurrence_rules)
      removed = expand_rules(*event.excluded_recurrence_rules, "excludedRecurrenceRules", dtstart, zone, window,
                             StartCounts::no);
    if (starts && removed) {
      expanded = true;
      if (window_start <= base && base < window_end) occurrences.emplace(base, occurrence({*start, base}));
      for (const Instance& t : *starts) occurrences.insert_or_assign(t.utc, occurrence(t));
      for (const Instance& t : *removed) occurrences.erase(t.utc);
    }
  }
  if (!expanded) occurrences.emplace(base, occurrence({*start, base}));
  if (event.recurrence_overrides)
    apply_overrides(*event.recurrence_overrides, zone, floating_zone, duration, window_start, window_end, occurrences);

  std::vector<OccurrenceRow> out;
  out.reserve(occurrences.size());
  for (const auto& [instance, o] : occurrences) out.push_back(o);
  std::sort(out.begin(), out.end(), [](const OccurrenceRow& a, const OccurrenceRow& b) {
    return std::tie(a.start_utc, a.end_utc, a.instance_utc) < std::tie(b.start_utc, b.end_utc, b.instance_utc);
  });
  return out;
}

std::expected<std::string, json::JsonError> recurrence_to_stored_json(const RecurrenceInput& input) {
  return json::serialize_record_to_text(input);
}

std::expected<RecurrenceInput, json::JsonError> recurrence_from_stored_json(std::string_view text) {
  return json::deserialize_record_from_text<RecurrenceInput>(text);
}

std::vector<ExpandedEvent> reexpand_stored_events(std::span<const StoredRecurrence> events, OccurrenceWindow window,
                                                  std::string_view floating_zone) {
  std::vector<ExpandedEvent> out;
  out.reserve(events.size());
  for (const StoredRecurrence& e : events) {
    auto input = recurrence_from_stored_json(e.recurrence_json);
    if (!input) {
      expand_log.warn("stored recurrence unreadable; occurrences kept",
                      {{"event_id", e.event_id}, {"error", input.error().display()}});
      continue;
    }
    out.push_back({e.event_id, expand_occurrences(*input, window.start, window.end, floating_zone)});
  }
  return out;
}

}  // namespace vantle::sync
