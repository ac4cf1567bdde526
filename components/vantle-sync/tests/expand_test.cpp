/*
 * Checks how a calendar event's start, zone, rules and overrides become concrete UTC occurrences
 * inside a window, and how that input is stored as JSON and expanded again later. Most tests build
 * an Event from short string literals, turn it into a RecurrenceInput with input(), and compare
 * the expanded rows with hand-written instants. A LogCapture beside the call checks the warnings
 * too, since an unusable rule is reported through the log and not through the returned rows.
 * Floating events, which have no zone of their own, depend on TZ being UTC before the first
 * expansion, unless a test passes a zone.
 */
#include <vantle/json/text.hpp>
#include <vantle/sync/expand.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/test/log_capture.hpp>

namespace vantle::sync {
namespace {

using vantle::test::LogCapture;

// Floating events are placed in the machine's zone, read once per process
// from TZ: make it UTC, as ctest does, for runs of the binary by hand too.
[[maybe_unused]] const bool kFloatingInUtc = setenv("TZ", "UTC", 1) == 0;

// A LocalDateTime read as UTC: the instant of that wall-clock time at Z.
std::int64_t at(const char* text) {
  // The check is EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
  // returns a value. A mistyped literal therefore fails the test but carries on with 0, the epoch.
  const auto t = jmap::parse_local_date_time(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(0);
}

// An instant as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_text(std::int64_t t) {
  const std::time_t time = t;
  std::tm tm{};
  // gmtime_r does not look at TZ, so the text is UTC on every machine. A four-digit year gives 20
  // characters and a terminator, well within the buffer.
  gmtime_r(&time, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Malformed JSON marks the test as failed and yields a default-constructed value, so the caller
// still gets something to expand. The source text is printed because the failure would otherwise
// point only at this helper.
json::Value parsed(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The tables fill this struct by position, so the order of the members is part of how the rows are
// read: start, zone, rules, overrides. A null pointer means the property is absent from the event.
// A row that says nothing about duration gets one hour, given as zero days and 3600 seconds.
struct Event {
  const char* start = nullptr;
  const char* zone = nullptr;
  const char* rules = nullptr;
  const char* overrides = nullptr;
  std::optional<jmap::Duration> duration = jmap::Duration{0, 3600};
  bool all_day = false;

  // Sets only what the row gave and leaves the rest at the defaults of RecurrenceInput. Each call
  // parses the JSON texts afresh, so an Event can be changed and converted again, as the all-day
  // test does.
  RecurrenceInput input() const {
    RecurrenceInput e;
    // The start is a wall-clock time stored as if it were UTC; the zone is applied during
    // expansion. 09:00 in New York on 2024-03-04 is stored as 09:00Z and comes out as 14:00Z.
    if (start) e.start = at(start);
    e.duration = duration;
    // The test is for null and not for emptiness, so a zone of "" is passed on as a zone name. The
    // unknown-zone test relies on this.
    if (zone) e.time_zone = zone;
    e.show_without_time = all_day;
    if (rules) e.recurrence_rules = parsed(rules);
    if (overrides) e.recurrence_overrides = parsed(overrides);
    return e;
  }
};

// Keeps the order and any duplicates of the rows, so comparing the result with a list also checks
// the sorting and that equal instants were merged.
std::vector<std::int64_t> starts(const std::vector<OccurrenceRow>& occurrences) {
  std::vector<std::int64_t> out;
  for (const OccurrenceRow& o : occurrences) out.push_back(o.start_utc);
  return out;
}

// Goes through at(), so a typing error in an expected time is reported as a bad literal and not
// only as a mismatch.
std::vector<std::int64_t> instants(std::initializer_list<const char*> texts) {
  std::vector<std::int64_t> out;
  for (const char* t : texts) out.push_back(at(t));
  return out;
}

// The two bounds span the leap year 2024 up to its last second. They are computed through at()
// during static initialisation, before any test body runs.
const std::int64_t kYear2024Start = at("2024-01-01T00:00:00");
const std::int64_t kYear2024End = at("2024-12-31T23:59:59");

// Runs each rule shape through a full expansion and compares the exact list of starts. The
// expected lists show two facts together: which dates the rule yields, and whether the event's own
// start is listed beside them.
TEST(ExpandOccurrences, FrequenciesAndDayRules) {
  struct Row {
    const char* name;
    // These rows leave the zone null, which makes the events floating. With TZ set to UTC the
    // expected instants can be written with the same clock time as the start.
    Event event;
    std::int64_t window_start, window_end;
    std::vector<std::int64_t> expected;
  };
  // A start that does not match its rule still counts as an occurrence: with second Tuesdays,
  // Monday 1 January is listed before 9 January. That added start must lie before the window end,
  // while rule dates may equal it. Missing dates are skipped, not moved: every third month from 31
  // January passes over April and goes on to 31 July. Months "+3" and "03" both mean March and
  // give one date. For the 53rd Monday, 2024 begins on a Monday, so the 53rd is day 1 + 52 * 7 =
  // 365, which is 30 December in a leap year.
  const Row rows[] = {
      {"daily, every third day",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","interval":3}])"},
       at("2024-01-01T00:00:00"),
       at("2024-01-12T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-04T09:00:00", "2024-01-07T09:00:00", "2024-01-10T09:00:00"})},
      {"weekly, every other week",
       {"2024-01-01T09:00:00", nullptr, R"([{"@type":"RecurrenceRule","frequency":"weekly","interval":2}])"},
       at("2024-01-01T00:00:00"),
       at("2024-02-12T09:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-15T09:00:00", "2024-01-29T09:00:00", "2024-02-12T09:00:00"})},
      {"weekly on two days",
       {"2024-01-01T09:00:00", nullptr,
        R"([{"frequency":"weekly","byDay":[{"@type":"NDay","day":"mo"},{"day":"th"}]}])"},
       at("2024-01-01T00:00:00"),
       at("2024-01-12T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-04T09:00:00", "2024-01-08T09:00:00", "2024-01-11T09:00:00"})},
      {"monthly every third month skips the 31st where there is none",
       {"2024-01-31T09:00:00", nullptr, R"([{"frequency":"monthly","interval":3}])"},
       kYear2024Start,
       kYear2024End,
       instants({"2024-01-31T09:00:00", "2024-07-31T09:00:00", "2024-10-31T09:00:00"})},
      {"monthly on the second Tuesday",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"monthly","byDay":[{"day":"tu","nthOfPeriod":2}]}])"},
       kYear2024Start,
       at("2024-04-30T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-09T09:00:00", "2024-02-13T09:00:00", "2024-03-12T09:00:00",
                 "2024-04-09T09:00:00"})},
      {"monthly on the last Friday",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"monthly","byDay":[{"day":"fr","nthOfPeriod":-1}]}])"},
       kYear2024Start,
       at("2024-04-30T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-26T09:00:00", "2024-02-23T09:00:00", "2024-03-29T09:00:00",
                 "2024-04-26T09:00:00"})},
      {"monthly on the last day",
       {"2024-01-15T09:00:00", nullptr, R"([{"frequency":"monthly","byMonthDay":[-1]}])"},
       kYear2024Start,
       at("2024-04-30T23:00:00"),
       instants({"2024-01-15T09:00:00", "2024-01-31T09:00:00", "2024-02-29T09:00:00", "2024-03-31T09:00:00",
                 "2024-04-30T09:00:00"})},
      {"yearly on February 29",
       {"2024-02-29T09:00:00", nullptr, R"([{"frequency":"yearly"}])"},
       kYear2024Start,
       at("2033-12-31T00:00:00"),
       instants({"2024-02-29T09:00:00", "2028-02-29T09:00:00", "2032-02-29T09:00:00"})},
      {"rare but possible: February 29 on a Monday",
       {"2024-01-01T09:00:00", nullptr,
        R"([{"frequency":"yearly","byMonth":["2"],"byMonthDay":[29],"byDay":[{"day":"mo"}]}])"},
       kYear2024Start,
       at("2060-12-31T00:00:00"),
       instants({"2024-01-01T09:00:00", "2044-02-29T09:00:00"})},
      {"the 53rd Monday of the year",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"yearly","byDay":[{"day":"mo","nthOfPeriod":53}]}])"},
       kYear2024Start,
       at("2030-01-01T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-12-30T09:00:00", "2029-12-31T09:00:00"})},
      {"yearly in chosen months",
       {"2024-01-10T09:00:00", nullptr, R"([{"frequency":"yearly","byMonth":["+3","03","12"],"byMonthDay":[10]}])"},
       kYear2024Start,
       at("2025-03-31T00:00:00"),
       instants({"2024-01-10T09:00:00", "2024-03-10T09:00:00", "2024-12-10T09:00:00", "2025-03-10T09:00:00"})},
      {"count",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","count":3}])"},
       kYear2024Start,
       kYear2024End,
       instants({"2024-01-01T09:00:00", "2024-01-02T09:00:00", "2024-01-03T09:00:00"})},
      {"count runs from the start, not from the window",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","count":5}])"},
       at("2024-01-04T00:00:00"),
       kYear2024End,
       instants({"2024-01-04T09:00:00", "2024-01-05T09:00:00"})},
      {"until is included",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","until":"2024-01-03T09:00:00"}])"},
       kYear2024Start,
       kYear2024End,
       instants({"2024-01-01T09:00:00", "2024-01-02T09:00:00", "2024-01-03T09:00:00"})},
      {"both window ends are included for rule dates",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily"}])"},
       at("2024-01-02T09:00:00"),
       at("2024-01-04T09:00:00"),
       instants({"2024-01-02T09:00:00", "2024-01-03T09:00:00", "2024-01-04T09:00:00"})},
      {"the start at the window end is not added beside the rule",
       {"2024-01-04T09:00:00", nullptr, R"([{"frequency":"weekly","byDay":[{"day":"mo"}]}])"},
       at("2024-01-01T00:00:00"),
       at("2024-01-04T09:00:00"),
       {}},
      {"two rules giving the same instant give one occurrence",
       {"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","count":2},{"frequency":"weekly","count":2}])"},
       kYear2024Start,
       kYear2024End,
       instants({"2024-01-01T09:00:00", "2024-01-02T09:00:00", "2024-01-08T09:00:00"})},
      {"weekly from 100 days before the window",
       {"2023-09-25T09:00:00", nullptr, R"([{"frequency":"weekly"}])"},
       at("2024-01-03T00:00:00"),
       at("2024-01-24T00:00:00"),
       instants({"2024-01-08T09:00:00", "2024-01-15T09:00:00", "2024-01-22T09:00:00"})},
      {"no rules: the one occurrence, even outside the window",
       {"2022-01-01T09:00:00"},
       kYear2024Start,
       kYear2024End,
       instants({"2022-01-01T09:00:00"})},
      {"empty rule list: the one occurrence",
       {"2022-01-01T09:00:00", nullptr, "[]"},
       kYear2024Start,
       kYear2024End,
       instants({"2022-01-01T09:00:00"})},
      {"daily from year 1 skips to the window",
       {"0001-01-01T09:00:00", nullptr, R"([{"frequency":"daily"}])"},
       at("2024-01-01T00:00:00"),
       at("2024-01-03T00:00:00"),
       instants({"2024-01-01T09:00:00", "2024-01-02T09:00:00"})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, so a warning is charged to the row that caused it and lines from
    // earlier rows cannot hide or add to it.
    LogCapture logs;
    const auto out = expand_occurrences(r.event.input(), r.window_start, r.window_end);
    EXPECT_EQ(starts(out), r.expected);
    // Every row keeps the default duration of one hour, and without a zone change each occurrence
    // must end exactly 3600 seconds after it begins.
    for (const OccurrenceRow& o : out) EXPECT_EQ(o.end_utc, o.start_utc + 3600);
    // The streamed front() is evaluated only when the check fails, which is when there is at least
    // one line to show.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

// The table of tests/data/recurrence_table.json: events in JSCalendar form
// and the occurrences python-dateutil gave for them (tests/recurrence_table.py
// wrote it; re-run it after changing a case).
TEST(ExpandOccurrences, AgreeWithAnIndependentEngine) {
  // The macro has to expand to a string literal, because it is joined to the file name at compile
  // time.
  std::ifstream file(VANTLE_SYNC_TEST_DATA "/recurrence_table.json");
  ASSERT_TRUE(file) << VANTLE_SYNC_TEST_DATA;
  std::stringstream text;
  text << file.rdbuf();
  const auto table = json::parse(text.str());
  // Both conditions are fatal, since the loop below dereferences the table and its array without
  // asking again.
  ASSERT_TRUE(table && table->if_array());
  // Turns a window bound such as "2024-01-01T00:00:00Z" into an instant. The final Z is cut off
  // first because at() takes a LocalDateTime, which has no zone designator.
  auto utc = [](const json::Value* v) {
    const std::string* t = v ? v->if_string() : nullptr;
    EXPECT_TRUE(t && t->ends_with("Z"));
    return t ? at(t->substr(0, t->size() - 1).c_str()) : 0;
  };
  std::size_t cases = 0;
  for (const json::Value& row : *table->if_array()) {
    // Every row must have a name, an event with a start, a window of two instants and a list of
    // expected occurrences; these are read without a check. The other members are optional and are
    // looked up with find first.
    const std::string& name = *row.find("name")->if_string();
    SCOPED_TRACE(name);
    const json::Value& event = *row.find("event");
    RecurrenceInput input;
    input.start = at(event.find("start")->if_string()->c_str());
    if (const json::Value* all_day = event.find("showWithoutTime")) input.show_without_time = *all_day->if_bool();
    // Has to follow the reading of showWithoutTime. A timed event without a duration gets one
    // hour, while an all-day event is left without one so that expansion applies its own default.
    // A duration in the table then replaces either.
    if (!input.show_without_time) input.duration = jmap::Duration{0, 3600};
    if (const json::Value* d = event.find("duration")) input.duration = jmap::parse_duration(*d->if_string());
    if (const json::Value* z = event.find("timeZone")) input.time_zone = *z->if_string();
    if (const json::Value* v = event.find("recurrenceRules")) input.recurrence_rules = *v;
    if (const json::Value* v = event.find("excludedRecurrenceRules")) input.excluded_recurrence_rules = *v;
    if (const json::Value* v = event.find("recurrenceOverrides")) input.recurrence_overrides = *v;
    const json::Value* user = row.find("userZone");
    // Passing the floating zone explicitly, with UTC when the row names none, keeps the comparison
    // independent of the machine's zone.
    const std::string floating_zone = user ? *user->if_string() : "UTC";
    const json::Array& window = *row.find("window")->if_array();
    // Compared as text, so that a failure shows the dates.
    std::vector<std::string> expected, got;
    // An expected entry is a pair of start text and length in seconds, joined into one string such
    // as "2024-01-01T09:00:00Z 3600". The loop over the results must build its strings in the same
    // form.
    for (const json::Value& e : *row.find("expected")->if_array())
      expected.push_back(*e.if_array()->at(0).if_string() + " " + std::to_string(*e.if_array()->at(1).if_u64()));
    LogCapture logs;
    // The length is printed instead of the end, so a day that is shorter or longer because of a
    // clock change shows up directly as a different number of seconds.
    for (const OccurrenceRow& o : expand_occurrences(input, utc(&window[0]), utc(&window[1]), floating_zone))
      got.push_back(utc_text(o.start_utc) + " " + std::to_string(o.end_utc - o.start_utc));
    EXPECT_EQ(got, expected);
    if (const json::Value* warning = row.find("warning")) {
      // Must be fatal because the next line indexes the first entry. It ends the whole test, so
      // the rows after a failing one are not run.
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_NE(logs.lines()[0].find(*warning->if_string()), std::string::npos) << logs.lines()[0];
    } else {
      EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    }
    ++cases;
  }
  // Guards against passing on an empty or shortened table, where the loop would find nothing to
  // disagree with. Lower the bound only when cases are removed on purpose.
  EXPECT_GE(cases, 120u);
}

// Shows that a rule steps in wall-clock time and that each date is converted to UTC afterwards
// with the offset of that date. Adding a fixed number of seconds per step would fail the rows that
// cross a clock change.
TEST(ExpandOccurrences, TimeZones) {
  struct Row {
    const char* name;
    Event event;
    // Rows without rules use 0 and 0 here, because an event with no rules yields its one
    // occurrence whatever the window is.
    std::int64_t window_start, window_end;
    std::vector<std::int64_t> expected;
  };
  const char* weekly = R"([{"frequency":"weekly"}])";
  const char* daily = R"([{"frequency":"daily"}])";
  // New York is at -05:00 on 4 March, so 09:00 is 14:00Z, and at -04:00 on 11 March, so it is
  // 13:00Z. In the gap, 02:30 at -05:00 gives 07:30Z. In the fold, 01:30 exists twice and the
  // earlier one, at -04:00, gives 05:30Z and not 06:30Z. For Apia, 10:00 on the missing 30th at
  // the old -10:00 and 10:00 on the 31st at +14:00 are both 2011-12-30T20:00Z, so the two dates
  // give one occurrence.
  const Row rows[] = {
      {"weekly 09:00 New York keeps its wall-clock time across both changes",
       {"2024-03-04T09:00:00", "America/New_York", weekly},
       at("2024-03-04T00:00:00"),
       at("2024-03-19T00:00:00"),
       instants({"2024-03-04T14:00:00", "2024-03-11T13:00:00", "2024-03-18T13:00:00"})},
      {"... and back in November",
       {"2024-10-28T09:00:00", "America/New_York", weekly},
       at("2024-10-28T00:00:00"),
       at("2024-11-12T00:00:00"),
       instants({"2024-10-28T13:00:00", "2024-11-04T14:00:00", "2024-11-11T14:00:00"})},
      {"a link name is the zone it links to",
       {"2024-03-04T09:00:00", "US/Eastern", weekly},
       at("2024-03-04T00:00:00"),
       at("2024-03-12T00:00:00"),
       instants({"2024-03-04T14:00:00", "2024-03-11T13:00:00"})},
      {"a start in the gap takes the offset before the gap: 02:30 EST is 03:30 EDT",
       {"2024-03-10T02:30:00", "America/New_York"},
       0,
       0,
       instants({"2024-03-10T07:30:00"})},
      {"a start in the fold takes the first (summer-time) instant",
       {"2024-11-03T01:30:00", "America/New_York"},
       0,
       0,
       instants({"2024-11-03T05:30:00"})},
      {"Lord Howe's half-hour change",
       {"2024-04-05T09:00:00", "Australia/Lord_Howe", daily},
       at("2024-04-04T00:00:00"),
       at("2024-04-08T00:00:00"),
       instants({"2024-04-04T22:00:00", "2024-04-05T22:00:00", "2024-04-06T22:30:00", "2024-04-07T22:30:00"})},
      {"Lord Howe's half-hour gap: 02:15 at +10:30 is 02:45 at +11:00",
       {"2024-10-06T02:15:00", "Australia/Lord_Howe"},
       0,
       0,
       instants({"2024-10-05T15:45:00"})},
      {"Apia skipped 2011-12-30: its 10:00 at the old offset is the 31st's 10:00",
       {"2011-12-28T10:00:00", "Pacific/Apia", daily},
       at("2011-12-28T00:00:00"),
       at("2011-12-31T00:00:00"),
       instants({"2011-12-28T20:00:00", "2011-12-29T20:00:00", "2011-12-30T20:00:00"})},
      {"UTC by name", {"2024-01-01T09:00:00", "Etc/UTC"}, 0, 0, instants({"2024-01-01T09:00:00"})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    const RecurrenceInput input = r.event.input();
    EXPECT_EQ(starts(expand_occurrences(input, r.window_start, r.window_end)), r.expected);
    EXPECT_TRUE(logs.lines().empty());
    // Without rules the single occurrence is the start itself, so the two functions must agree,
    // also in a gap or a fold. With rules the first entry depends on the window, so those rows are
    // left out.
    if (!r.event.rules) {
      EXPECT_EQ(event_start_utc(input), r.expected.front());
    }
  }
}

// An event whose zone cannot be resolved is still shown, with its wall-clock time taken as UTC.
// The lower-case name is in the list because zone names are matched with their case.
TEST(ExpandOccurrences, UnknownZonesAreReadAsUtcWithAWarningPerCall) {
  for (const char* zone : {"Mars/Olympus", "", "america/new_york", "localtime"}) {
    SCOPED_TRACE(zone);
    LogCapture logs;
    const RecurrenceInput input = Event{"2024-01-01T09:00:00", zone}.input();
    EXPECT_EQ(event_start_utc(input), at("2024-01-01T09:00:00"));
    EXPECT_EQ(starts(expand_occurrences(input, 0, 0)), instants({"2024-01-01T09:00:00"}));
    // An empty value is logged as a pair of quotes, so the line still shows that a zone was given
    // and was empty.
    const std::string field = *zone ? std::string("zone=") + zone : std::string("zone=\"\"");
    // Two lines are expected because two functions were called above, event_start_utc and
    // expand_occurrences, and each resolves the zone and warns for itself.
    EXPECT_EQ(logs.count("vantle_sync::expand: unknown IANA timeZone; treating as UTC " + field), 2u);
  }
}

// Covers the defaults for a missing duration: one whole day for an all-day event and zero length
// for a timed one. It also shows that an all-day event drops the clock time of its start.
TEST(ExpandOccurrences, AllDayEvents) {
  LogCapture logs;
  Event e{"2024-05-01T13:45:00", nullptr, R"([{"frequency":"daily","count":2}])"};
  e.all_day = true;
  e.duration = std::nullopt;
  const auto out = expand_occurrences(e.input(), kYear2024Start, kYear2024End);
  ASSERT_EQ(out.size(), 2u);
  // 1714521600 is 2024-05-01T00:00:00Z: the 13:45 of the start is gone. The three values are the
  // start, the end and the start of the instance that the row stands for, which are equal at both
  // ends unless an override moves it.
  EXPECT_EQ(out[0], (OccurrenceRow{1714521600, 1714521600 + 86400, 1714521600}));
  EXPECT_EQ(out[1], (OccurrenceRow{1714521600 + 86400, 1714521600 + 2 * 86400, 1714521600 + 86400}));
  EXPECT_EQ(event_start_utc(e.input()), 1714521600);
  e.zone = "Europe/Berlin";
  // The day begins at local midnight of the event's zone. Berlin is at +02:00 on 1 May, so the day
  // begins at 22:00Z on 30 April.
  EXPECT_EQ(event_start_utc(e.input()), at("2024-04-30T22:00:00"));
  Event timed{"2024-05-01T13:45:00"};
  timed.duration = std::nullopt;
  EXPECT_EQ(
      expand_occurrences(timed.input(), 0, 0),
      (std::vector<OccurrenceRow>{{at("2024-05-01T13:45:00"), at("2024-05-01T13:45:00"), at("2024-05-01T13:45:00")}}));
}

// A start that is absent or cannot be represented gives an empty list and no start instant.
// Neither input has rules, and a usable start would then be returned whatever the window, so the
// empty results come from the start alone.
TEST(ExpandOccurrences, NoUsableStartGivesNothing) {
  RecurrenceInput none;
  EXPECT_TRUE(expand_occurrences(none, 0, 1'000'000'000).empty());
  EXPECT_EQ(event_start_utc(none), std::nullopt);
  RecurrenceInput far;
  // That many seconds is more than 12,000 years after 1970, past the last four-digit year.
  far.start = std::int64_t{400'000'000'000};  // beyond the year 9999
  EXPECT_TRUE(expand_occurrences(far, 0, 1'000'000'000).empty());
  EXPECT_EQ(event_start_utc(far), std::nullopt);
}

// A list of rules is used whole or not at all: if one rule cannot be used, the event shows its
// start alone and logs one line with the reason. The pair of daily and secondly shows this, since
// the valid daily rule adds no dates either.
TEST(ExpandOccurrences, RejectedRulesFallBackToTheBaseOccurrenceRow) {
  struct Row {
    const char* rules;
    const char* warning;  // the whole log line after the target
  };
  // Reasons come from two stages, and the order of the checks decides which is reported. An hourly
  // rule with interval 0 is refused for its frequency, and an unknown member such as zzz is passed
  // over until byHour is refused. Interval 65536 fails while the rule is converted, but 32768
  // passes that and fails the later validation; a count of 0 does so as well. Impossible
  // combinations are found without a long search: the second Monday of a month falls on the 8th to
  // the 14th, so it can never be the 1st, and no month has six Mondays.
  const Row rows[] = {
      {R"(["daily"])",
       "unsupported recurrence rule; falling back to the base occurrence reason=\"rule is not an object\""},
      {R"([{"frequency":"daily","rscale":"gregorian"}])", "reason=\"unsupported rule property `rscale`\""},
      {R"([{"frequency":"weekly","firstDayOfWeek":"SU"}])", "reason=\"firstDayOfWeek is not a day\""},
      {R"([{"frequency":"daily","skip":"omit"}])", "reason=\"unsupported rule property `skip`\""},
      {R"([{"frequency":"yearly","byYearDay":[367]}])", "reason=\"byYearDay entry out of range\""},
      {R"([{"frequency":"yearly","byWeekNo":[0]}])", "reason=\"byWeekNo entry out of range\""},
      {R"([{"frequency":"monthly","bySetPosition":"1"}])", "reason=\"bySetPosition is not an array\""},
      {R"([{"frequency":"daily","bySecond":[1]}])", "reason=\"unsupported rule property `bySecond`\""},
      {R"([{"frequency":"daily","byMinute":[1]}])", "reason=\"unsupported rule property `byMinute`\""},
      {R"([{"zzz":1,"frequency":"daily","byHour":[9]}])", "reason=\"unsupported rule property `byHour`\""},
      {R"([{"interval":2}])", "reason=\"missing frequency\""},
      {R"([{"frequency":1}])", "reason=\"missing frequency\""},
      {R"([{"frequency":"hourly","interval":0}])", "reason=\"unsupported frequency `hourly`\""},
      {R"([{"frequency":"Daily"}])", "reason=\"unsupported frequency `Daily`\""},
      {R"([{"frequency":"daily","interval":0}])", "reason=\"interval out of range\""},
      {R"([{"frequency":"daily","interval":65536}])", "reason=\"interval out of range\""},
      {R"([{"frequency":"daily","interval":2.0}])", "reason=\"interval out of range\""},
      {R"([{"frequency":"daily","interval":"2"}])", "reason=\"interval out of range\""},
      {R"([{"frequency":"weekly","byDay":"mo"}])", "reason=\"byDay is not an array\""},
      {R"([{"frequency":"weekly","byDay":["mo"]}])", "reason=\"byDay entry is not an object\""},
      {R"([{"frequency":"weekly","byDay":[{"day":"MO","zz":1}]}])", "reason=\"unsupported byDay property `zz`\""},
      {R"([{"frequency":"weekly","byDay":[{"nthOfPeriod":1}]}])", "reason=\"byDay entry has no day\""},
      {R"([{"frequency":"weekly","byDay":[{"day":"MO"}]}])", "reason=\"unknown byDay day `MO`\""},
      {R"([{"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":0}]}])", "reason=\"nthOfPeriod out of range\""},
      {R"([{"frequency":"yearly","byDay":[{"day":"mo","nthOfPeriod":54}]}])", "reason=\"nthOfPeriod out of range\""},
      {R"([{"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":1.0}]}])", "reason=\"nthOfPeriod out of range\""},
      {R"([{"frequency":"monthly","byMonthDay":1}])", "reason=\"byMonthDay is not an array\""},
      {R"([{"frequency":"monthly","byMonthDay":[0]}])", "reason=\"byMonthDay entry out of range\""},
      {R"([{"frequency":"monthly","byMonthDay":[-32]}])", "reason=\"byMonthDay entry out of range\""},
      {R"([{"frequency":"yearly","byMonth":3}])", "reason=\"byMonth is not an array\""},
      {R"([{"frequency":"yearly","byMonth":["3L"]}])", "reason=\"byMonth entry is not a plain month number\""},
      {R"([{"frequency":"yearly","byMonth":["0"]}])", "reason=\"byMonth entry is not a plain month number\""},
      {R"([{"frequency":"yearly","byMonth":[3]}])", "reason=\"byMonth entry is not a plain month number\""},
      {R"([{"frequency":"yearly","byMonth":["13"]}])", "reason=\"byMonth entry is not a plain month number\""},
      {R"([{"frequency":"daily","count":-1}])", "reason=\"count out of range\""},
      {R"([{"frequency":"daily","count":4294967296}])", "reason=\"count out of range\""},
      {R"([{"frequency":"daily","until":"2024-02-01T00:00:00Z"}])", "reason=\"until is not a LocalDateTime\""},
      {R"([{"frequency":"daily"},{"frequency":"secondly"}])", "reason=\"unsupported frequency `secondly`\""},
      // Converted, then refused by the validation against the start.
      {R"([{"frequency":"daily","count":0}])",
       "recurrence rule failed rrule validation; falling back to the base occurrence error=\"COUNT must be at least "
       "1\""},
      {R"([{"frequency":"daily","count":2,"until":"2024-02-01T00:00:00"}])",
       "error=\"COUNT and UNTIL cannot both be given\""},
      {R"([{"frequency":"weekly","byDay":[{"day":"mo","nthOfPeriod":1}]}])",
       "error=\"BYDAY with an ordinal needs a monthly or yearly frequency\""},
      {R"([{"frequency":"weekly","byMonthDay":[3]}])", "error=\"BYMONTHDAY cannot be used with a weekly frequency\""},
      {R"([{"frequency":"monthly","byYearDay":[3]}])", "error=\"BYYEARDAY needs a yearly frequency\""},
      {R"([{"frequency":"weekly","byWeekNo":[3]}])", "error=\"BYWEEKNO needs a yearly frequency\""},
      {R"([{"frequency":"yearly","byWeekNo":[3],"byDay":[{"day":"mo","nthOfPeriod":1}]}])",
       "error=\"BYDAY with an ordinal cannot be used with BYWEEKNO\""},
      {R"([{"frequency":"yearly","byMonthDay":[3],"byDay":[{"day":"mo","nthOfPeriod":1}]}])",
       "error=\"BYDAY with an ordinal and BYMONTHDAY need BYMONTH in a yearly rule\""},
      {R"([{"frequency":"monthly","bySetPosition":[1]}])", "error=\"BYSETPOS needs another BYxxx rule part\""},
      {R"([{"frequency":"monthly","byDay":[{"day":"mo"}],"bySetPosition":[6,-6]}])",
       "error=\"the rule matches no date\""},
      {R"([{"frequency":"weekly","byDay":[{"day":"mo"},{"day":"tu"}],"bySetPosition":[1]}])",
       "error=\"BYSETPOS needs a monthly or yearly frequency\""},
      {R"([{"frequency":"yearly","byMonth":["2"],"byDay":[{"day":"mo"}],"bySetPosition":[6]}])",
       "error=\"the rule matches no date\""},
      {R"([{"frequency":"yearly","byYearDay":[366],"byMonth":["1"]}])", "error=\"the rule matches no date\""},
      {R"([{"frequency":"yearly","byWeekNo":[20],"byMonth":["1"]}])", "error=\"the rule matches no date\""},
      // Rules that no date can satisfy, which libical would search for up
      // to the year 2582 before refusing them.
      {R"([{"frequency":"yearly","byMonth":["2"],"byMonthDay":[30]}])", "error=\"the rule matches no date\""},
      {R"([{"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":6}]}])", "error=\"the rule matches no date\""},
      {R"([{"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":2}],"byMonthDay":[1]}])",
       "error=\"the rule matches no date\""},
      {R"([{"frequency":"yearly","byMonth":["1"],"byDay":[{"day":"mo","nthOfPeriod":6}],"byMonthDay":[1]}])",
       "error=\"the rule matches no date\""},
      {R"([{"frequency":"monthly","byMonth":["4","6"],"byMonthDay":[31]}])", "error=\"the rule matches no date\""},
      {R"([{"frequency":"daily","interval":32768}])", "error=\"interval beyond 32767\""},
      // Not an array at all.
      {R"({"frequency":"daily"})", "recurrenceRules is not an array; falling back to the base occurrence shape=object"},
      {"true", "shape=bool"},
      {"3", "shape=number"},
      {R"("FREQ=DAILY")", "shape=string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rules);
    LogCapture logs;
    // The start lies two years before the window on purpose. Had a daily or weekly rule been
    // applied, the result would hold dates in 2024; only the fallback can return the 2022 start.
    const auto out = expand_occurrences(Event{"2022-01-03T09:00:00", nullptr, r.rules}.input(), kYear2024Start,
                                        kYear2024End);
    EXPECT_EQ(starts(out), instants({"2022-01-03T09:00:00"}));
    // Exactly one line per expansion, so a refused rule is not reported by both stages. It is
    // fatal because the checks below read the first line.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("vantle_sync::expand: "), std::string::npos);
    // Searches for the text anywhere in the line, so most rows give just the reason, while the
    // first row of each kind also spells out the message before it.
    EXPECT_NE(logs.lines()[0].find(r.warning), std::string::npos) << logs.lines()[0];
  }
}

// A rule that names no day takes it from the event's start, so whether it can match at all depends
// on both. The same rule is refused for one start and accepted for another.
TEST(ExpandOccurrences, DaysTakenFromTheStartCountForRulesThatMatchNothing) {
  // Monthly in June from a start on the 31st: June has no 31st, and libical
  // would search up to the year 2582 for one.
  LogCapture logs;
  EXPECT_EQ(starts(expand_occurrences(
                Event{"2023-12-31T09:00:00", nullptr, R"([{"frequency":"monthly","byMonth":["6"]}])"}.input(),
                kYear2024Start, kYear2024End)),
            instants({"2023-12-31T09:00:00"}));
  // One capture serves the three expansions. This count covers the first, and the total at the end
  // of the test proves that the other two logged nothing.
  EXPECT_EQ(logs.count("error=\"the rule matches no date\""), 1u);
  // From the 30th it is June 30th; weekly in June from a Monday is every Monday of June.
  EXPECT_EQ(starts(expand_occurrences(
                Event{"2023-12-30T09:00:00", nullptr, R"([{"frequency":"monthly","byMonth":["6"]}])"}.input(),
                kYear2024Start, kYear2024End)),
            instants({"2024-06-30T09:00:00"}));
  // Five is the start on 1 January, which the rule itself does not give, plus the four Mondays of
  // June 2024: the 3rd, 10th, 17th and 24th.
  EXPECT_EQ(
      expand_occurrences(Event{"2024-01-01T09:00:00", nullptr, R"([{"frequency":"weekly","byMonth":["6"]}])"}.input(),
                         kYear2024Start, kYear2024End)
          .size(),
      5u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

// This rule converts and has possible dates, but the iterator does not accept it with a start two
// days before the end of the year 9999. The start itself is still usable, so the event falls back
// to it instead of vanishing.
TEST(ExpandOccurrences, RulesTheIteratorRefusesFallBackToo) {
  LogCapture logs;
  const auto out = expand_occurrences(Event{"9999-12-30T09:00:00", nullptr, R"([{"frequency":"daily"}])"}.input(),
                                      kYear2024Start, kYear2024End);
  EXPECT_EQ(starts(out), instants({"9999-12-30T09:00:00"}));
  // The text stops before the closing quote, so whatever the library appends to its error name
  // does not matter here.
  EXPECT_EQ(logs.count("recurrence rule failed rrule validation; falling back to the base occurrence "
                       "error=\"rejected by the rule iterator: MALFORMEDDATA"),
            1u);
}

// Override keys name instances by their original local start. The test applies one set of patches
// at a time to a series of four Mondays and compares complete rows, so the end and the instance
// are checked as well as the start.
TEST(ExpandOccurrences, Overrides) {
  const char* weekly = R"([{"frequency":"weekly","count":4}])";  // Mondays 1, 8, 15, 22 January
  struct Row {
    const char* name;
    const char* overrides;
    std::vector<OccurrenceRow> expected;
    // Null means that the patch must be handled without any log line, also where it is ignored, as
    // with a start that is a number.
    const char* warning = nullptr;
  };
  // An occurrence of the instance `of` (its start unless moved).
  auto occ = [](const char* start, const char* end, const char* of = nullptr) {
    return OccurrenceRow{at(start), at(end), at(of ? of : start)};
  };
  const OccurrenceRow jan1 = occ("2024-01-01T09:00:00", "2024-01-01T10:00:00");
  const OccurrenceRow jan8 = occ("2024-01-08T09:00:00", "2024-01-08T10:00:00");
  const OccurrenceRow jan15 = occ("2024-01-15T09:00:00", "2024-01-15T10:00:00");
  const OccurrenceRow jan22 = occ("2024-01-22T09:00:00", "2024-01-22T10:00:00");
  const char* jan8_id = "2024-01-08T09:00:00";
  // A moved occurrence takes its length along: 8 January moved to 14:00 on the 9th ends at 15:00.
  // The window is applied to the new time, so a move to 2025 removes it. A key matching no
  // instance adds an occurrence, unless it is an exclusion or falls outside the window. With the
  // 8th moved to the 10th, a key for the 10th does not touch it, because its instance is still the
  // 8th. Patches that cannot be understood leave the base occurrence as it was.
  const Row rows[] = {
      {"excluded", R"({"2024-01-08T09:00:00":{"excluded":true}})", {jan1, jan15, jan22}},
      {"excluded false is another patch", R"({"2024-01-08T09:00:00":{"excluded":false}})", {jan1, jan8, jan15, jan22}},
      {"moved, keeping the duration",
       R"({"2024-01-08T09:00:00":{"start":"2024-01-09T14:00:00"}})",
       {jan1, occ("2024-01-09T14:00:00", "2024-01-09T15:00:00", jan8_id), jan15, jan22}},
      {"start with other members moves it too",
       R"({"2024-01-08T09:00:00":{"start":"2024-01-09T14:00:00","title":"x"}})",
       {jan1, occ("2024-01-09T14:00:00", "2024-01-09T15:00:00", jan8_id), jan15, jan22}},
      {"moved onto another instance's time, both stay",
       R"({"2024-01-08T09:00:00":{"start":"2024-01-15T09:00:00"}})",
       {jan1, occ("2024-01-15T09:00:00", "2024-01-15T10:00:00", jan8_id), jan15, jan22}},
      {"moved out of the window, it goes",
       R"({"2024-01-08T09:00:00":{"start":"2025-01-09T14:00:00"}})",
       {jan1, jan15, jan22}},
      {"a duration in the patch",
       R"({"2024-01-08T09:00:00":{"duration":"PT2H","title":"x"}})",
       {jan1, occ("2024-01-08T09:00:00", "2024-01-08T11:00:00"), jan15, jan22}},
      {"excluding a date that is no occurrence",
       R"({"2024-01-09T09:00:00":{"excluded":true}})",
       {jan1, jan8, jan15, jan22}},
      {"a date that is no occurrence is an extra one",
       R"({"2024-01-09T09:00:00":{"title":"x"}})",
       {jan1, jan8, occ("2024-01-09T09:00:00", "2024-01-09T10:00:00"), jan15, jan22}},
      {"an extra date outside the window", R"({"2023-01-09T09:00:00":{}})", {jan1, jan8, jan15, jan22}},
      {"a patch that is not an object", R"({"2024-01-08T09:00:00":true})", {jan1, jan8, jan15, jan22}},
      {"a start that is not text", R"({"2024-01-08T09:00:00":{"start":5}})", {jan1, jan8, jan15, jan22}},
      {"a key is an instance, not the time another was moved to",
       R"({"2024-01-08T09:00:00":{"start":"2024-01-10T09:00:00"},"2024-01-10T09:00:00":{"excluded":true}})",
       {jan1, occ("2024-01-10T09:00:00", "2024-01-10T10:00:00", jan8_id), jan15, jan22}},
      {"a key with a zone designator",
       R"({"2024-01-08T09:00:00Z":{"excluded":true}})",
       {jan1, jan8, jan15, jan22},
       "recurrenceOverrides key is not a LocalDateTime; ignored"},
      {"a start that is no LocalDateTime",
       R"({"2024-01-08T09:00:00":{"start":"next tuesday"}})",
       {jan1, jan8, jan15, jan22},
       "override start is not a LocalDateTime; base occurrence kept"},
      {"overrides that are not an object", R"(["2024-01-08T09:00:00"])", {jan1, jan8, jan15, jan22}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    EXPECT_EQ(expand_occurrences(Event{"2024-01-01T09:00:00", nullptr, weekly, r.overrides}.input(), kYear2024Start,
                                 kYear2024End),
              r.expected);
    if (r.warning) {
      EXPECT_EQ(logs.count(std::string("vantle_sync::expand: ") + r.warning), 1u);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  // Overrides apply to the base occurrence of a fallback too.
  LogCapture logs;
  // The rule list is refused, which leaves the start as the only occurrence, and the override then
  // excludes it. The overrides must therefore be applied after the fallback is chosen, or the
  // deleted occurrence would appear again.
  EXPECT_TRUE(
      expand_occurrences(
          Event{"2024-01-01T09:00:00", nullptr, "[\"bad\"]", R"({"2024-01-01T09:00:00":{"excluded":true}})"}.input(),
          kYear2024Start, kYear2024End)
          .empty());
}

// Two limits stop a rule: one on the occurrences it yields and one on the dates it walks over.
// Both cut the series short with a warning and keep what was found, unlike a refused rule, which
// goes back to the start alone.
TEST(ExpandOccurrences, CapsBoundEachRule) {
  {
    LogCapture logs;
    // The window is 5 * 366 = 1830 days long, so a daily rule has more dates in it than the cap of
    // 1000 allows.
    const auto out = expand_occurrences(Event{"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily"}])"}.input(),
                                        kYear2024Start, kYear2024Start + 5 * 366 * 86400);
    EXPECT_EQ(out.size(), kMaxOccurrencesPerRule);
    // The series is cut at its far end: counting the start as the first, the 1000th daily
    // occurrence lies 999 days after it.
    EXPECT_EQ(out.back().start_utc, at("2024-01-01T09:00:00") + 999 * 86400);
    EXPECT_EQ(logs.count("recurrence expansion hit the occurrence cap; series truncated cap=1000"), 1u);
  }
  {
    // A count rule is walked from its start; from year 1 the steps run out
    // long before the window.
    LogCapture logs;
    // A count cannot be applied without passing every earlier date, so this rule may not jump to
    // the window as the daily rule without a count does. 100000 daily steps cover about 273 years
    // and end in the third century. The count of 4000000000 is below 4294967296, the first value
    // refused as out of range.
    const auto out = expand_occurrences(
        Event{"0001-01-01T09:00:00", nullptr, R"([{"frequency":"daily","count":4000000000}])"}.input(), kYear2024Start,
        kYear2024End);
    // The start is not put in its place, since the rule was valid and simply produced nothing in
    // the window.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(logs.count("recurrence expansion hit the step cap; series truncated cap=100000"), 1u);
  }
}

// Fixes the exact stored text, not only the round trip, because stored texts must stay readable by
// later code. A change of key order or number form fails here first.
TEST(StoredRecurrence, RoundTripAndFormat) {
  const RecurrenceInput input = Event{"2024-01-01T09:00:00", "Europe/Berlin", R"([{"frequency":"weekly"}])",
                                      R"({"2024-01-08T09:00:00":{"excluded":true}})"}
                                    .input();
  const auto text = recurrence_to_stored_json(input);
  ASSERT_TRUE(text);
  // The start is written as the wall-clock number, 1704099600 for 09:00 read as UTC, although the
  // zone is Berlin; the zone stands beside it and is applied on expansion. The key for excluded
  // rules is left out when there are none.
  EXPECT_EQ(
      *text,
      R"({"start":1704099600,"duration":3600,"timeZone":"Europe/Berlin","showWithoutTime":false,)"
      R"("recurrenceRules":[{"frequency":"weekly"}],"recurrenceOverrides":{"2024-01-08T09:00:00":{"excluded":true}}})");
  EXPECT_EQ(recurrence_from_stored_json(*text), input);
  // Every key may be absent, and an empty object reads as a default input. A key with a value of
  // the wrong type makes the whole text unreadable instead of being ignored.
  EXPECT_EQ(recurrence_from_stored_json("{}"), RecurrenceInput{});
  EXPECT_FALSE(recurrence_from_stored_json("{\"start\":\"x\"}"));

  // Days stay nominal in the stored text; a duration without days is its
  // seconds, as every one was written before.
  for (const auto& [duration, written] : std::initializer_list<std::pair<jmap::Duration, const char*>>{
           {{1, 0}, R"("duration":"P1D")"}, {{9, 11045}, R"("duration":"P9DT11045S")"}, {{0, 0}, R"("duration":0)"}}) {
    SCOPED_TRACE(written);
    RecurrenceInput days = input;
    days.duration = duration;
    const auto stored = recurrence_to_stored_json(days);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(written), std::string::npos) << *stored;
    EXPECT_EQ(recurrence_from_stored_json(*stored), days);
  }
  // 86400 seconds must not be turned into one day on reading. The two are different durations, and
  // a day in a zone with a clock change need not last 86400 seconds.
  EXPECT_EQ(recurrence_from_stored_json(R"({"duration":86400})")->duration, (jmap::Duration{0, 86400}));
  // A month has no fixed number of days or seconds, so the pair of days and seconds cannot hold it
  // and the text is refused.
  EXPECT_FALSE(recurrence_from_stored_json(R"({"duration":"P1M"})"));
}

// Takes excluded rules through storage and expansion in one go, so a loss of the key on the way
// would show up as extra dates at the end.
TEST(StoredRecurrence, ExcludedRulesAreKeptAndStillRemoveTheirDates) {
  RecurrenceInput input = Event{"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily","count":7}])"}.input();
  input.excluded_recurrence_rules = parsed(R"([{"frequency":"weekly","byDay":[{"day":"sa"},{"day":"su"}]}])");
  const auto text = recurrence_to_stored_json(input);
  ASSERT_TRUE(text);
  // The key comes last in the text. Inside the rule, byDay stands before frequency although the
  // input had them the other way round, so the written order does not depend on the order of the
  // input.
  EXPECT_TRUE(
      text->ends_with(R"(,"excludedRecurrenceRules":[{"byDay":[{"day":"sa"},{"day":"su"}],"frequency":"weekly"}]})"))
      << *text;
  const std::vector<StoredRecurrence> stored = {{"e1", *text}};
  const auto out = reexpand_stored_events(stored, {kYear2024Start, kYear2024End}, "UTC");
  ASSERT_EQ(out.size(), 1u);
  // The daily rule with count 7 gives 1 to 7 January, and the 6th and 7th are a Saturday and a
  // Sunday. Five dates remain: excluded dates use up the count, and the series is not extended to
  // make up for them.
  EXPECT_EQ(starts(out[0].occurrences), instants({"2024-01-01T09:00:00", "2024-01-02T09:00:00", "2024-01-03T09:00:00",
                                                  "2024-01-04T09:00:00", "2024-01-05T09:00:00"}));
  // A text written before the key existed reads as an event without them.
  EXPECT_EQ(recurrence_from_stored_json(R"({"start":1704099600})")->excluded_recurrence_rules, std::nullopt);
}

TEST(ExpandOccurrences, UnusableExcludedRulesFallBackToTheBaseOccurrence) {
  // Dates an exclusion would remove must not be shown, so the event shows
  // its start alone, as for a rule of its own that cannot be used.
  for (const auto& [excluded, warning] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"([{"frequency":"hourly"}])", "reason=\"unsupported frequency `hourly`\""},
           {R"({"frequency":"daily"})", "excludedRecurrenceRules is not an array; falling back to the base occurrence"},
       }) {
    SCOPED_TRACE(excluded);
    RecurrenceInput input = Event{"2024-01-01T09:00:00", nullptr, R"([{"frequency":"daily"}])"}.input();
    input.excluded_recurrence_rules = parsed(excluded);
    LogCapture logs;
    // The daily rule is valid and would fill the window, so a single start can come only from the
    // fallback caused by the excluded rules.
    EXPECT_EQ(starts(expand_occurrences(input, kYear2024Start, kYear2024End, "UTC")),
              instants({"2024-01-01T09:00:00"}));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(warning), std::string::npos) << logs.lines()[0];
  }
}

// The zone passed as the last argument applies only to events without a zone of their own. Berlin
// in July is at +02:00, so 09:00 becomes 07:00Z, and New York at -04:00 makes it 13:00Z.
TEST(ExpandOccurrences, FloatingEventsFollowTheGivenZoneAndAnUnknownOneIsUtc) {
  const RecurrenceInput input = Event{"2024-07-01T09:00:00", nullptr, R"([{"frequency":"daily","count":2}])"}.input();
  EXPECT_EQ(starts(expand_occurrences(input, kYear2024Start, kYear2024End, "Europe/Berlin")),
            instants({"2024-07-01T07:00:00", "2024-07-02T07:00:00"}));
  EXPECT_EQ(event_start_utc(input, "America/New_York"), at("2024-07-01T13:00:00"));
  LogCapture logs;
  EXPECT_EQ(event_start_utc(input, "Nowhere/Special"), at("2024-07-01T09:00:00"));
  // Unlike an unknown zone on the event itself, an unknown floating zone is taken as UTC without a
  // warning, because it is not a fault in the event's data.
  EXPECT_TRUE(logs.lines().empty());
  // The default is the machine's zone, a name the zone database knows.
  EXPECT_FALSE(system_time_zone().empty());
  // Leaving the argument out must be the same as passing the machine's zone, which ties the
  // default to system_time_zone().
  EXPECT_EQ(event_start_utc(input), event_start_utc(input, system_time_zone()));
}

TEST(StoredRecurrence, ReexpansionFollowsTheWindow) {
  // Converted once, an unchanged weekly event must still have occurrences a
  // year and a half later.
  const RecurrenceInput input = Event{"2024-01-01T09:00:00", nullptr, R"([{"frequency":"weekly"}])"}.input();
  // One repeating event, one unreadable text and one event without rules. The unreadable entry
  // stands in the middle so that the test shows the loop going on past it.
  const std::vector<StoredRecurrence> stored = {
      {"e1", *recurrence_to_stored_json(input)},
      {"bad", "{not json"},
      {"e2", *recurrence_to_stored_json(Event{"2024-01-03T12:00:00"}.input())},
  };
  LogCapture logs;
  const std::int64_t later = at("2025-07-01T00:00:00");
  const auto out = reexpand_stored_events(stored, occurrence_window(later));
  // The unreadable event has no entry at all, so a caller can tell it from an event that was
  // expanded and has no occurrences. The others keep the order of the input.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event_id, "e1");
  // Expanding the stored text must give the same rows as expanding the original input over the
  // same bounds, so storage loses nothing that expansion needs.
  EXPECT_EQ(out[0].occurrences, expand_occurrences(input, later - kWindowBack, later + kWindowAhead));
  EXPECT_FALSE(out[0].occurrences.empty());
  EXPECT_GE(out[0].occurrences.front().start_utc, later - kWindowBack);
  EXPECT_EQ(out[1].event_id, "e2");
  // This event has no rules, so it returns its one occurrence from January 2024 even for a window
  // around July 2025.
  EXPECT_EQ(starts(out[1].occurrences), instants({"2024-01-03T12:00:00"}));
  EXPECT_EQ(logs.count("stored recurrence unreadable; occurrences kept event_id=bad"), 1u);
}

}  // namespace
}  // namespace vantle::sync
