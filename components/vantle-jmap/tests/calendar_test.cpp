// Calendars, address books and the calendar event reader with its local
// date-times and durations.
#include <gtest/gtest.h>

#include <vantle/jmap/calendar.hpp>
#include <vantle/jmap/get.hpp>
#include <vantle/jmap/responses.hpp>

#include "object_test_support.hpp"

namespace vantle::jmap {
namespace {

using testing::error_of;
using testing::fixture;
using testing::from_tree;
using testing::tree;

// Missing and null are different things here: a flag or sort order left out takes its default,
// while null in its place is an error. Keys the record does not know are skipped whatever their
// type.
TEST(JmapCalendar, Reads) {
  const testing::ReadCase cases[] = {
      {"no name", R"({"id":"c1"})", "missing field `name`"},
      {"neither id nor name", R"({"color":"red"})", "missing field `id`"},
      {"visible null", R"({"id":"c1","name":"n","isVisible":null})", "invalid type: null, expected a boolean"},
      {"subscribed a string", R"({"id":"c1","name":"n","isSubscribed":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"color a number", R"({"id":"c1","name":"n","color":5})", "invalid type: integer `5`, expected a string"},
      {"color null", R"({"id":"c1","name":"n","color":null})", ""},
      {"sort order negative", R"({"id":"c1","name":"n","sortOrder":-1})", "invalid value: integer `-1`, expected u32"},
      {"sort order float", R"({"id":"c1","name":"n","sortOrder":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"sort order null", R"({"id":"c1","name":"n","sortOrder":null})", "invalid type: null, expected u32"},
      {"default null", R"({"id":"c1","name":"n","isDefault":null})", "invalid type: null, expected a boolean"},
      {"standard keys it lacks", R"({"id":"c1","name":"n","description":{},"myRights":null,"shareWith":7})", ""},
      {"one element", R"(["c1"])", "invalid length 1, expected struct JmapCalendar with 7 elements"},
      {"eight elements", R"(["c1","n",null,0,false,true,true,1])",
       "invalid length 8, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct JmapCalendar"},
  };
  testing::expect_reads<JmapCalendar>(cases);
  // The defaults of a calendar that gives just id and name: no color, sort order 0, not the
  // default calendar, visible and subscribed.
  const JmapCalendar minimal{"c1", "n", std::nullopt, 0, false, true, true};
  EXPECT_EQ(*from_tree<JmapCalendar>(R"({"id":"c1","name":"n"})"), minimal);
  // A record can also be read from an array in member order. Members missing at the end take their
  // defaults, but id and name are required, so one element is too few, and an eighth is too many.
  EXPECT_EQ(*from_tree<JmapCalendar>(R"(["c1","n"])"), minimal);
  // 4294967295 is the largest u32, so this pins the upper edge of the accepted range.
  EXPECT_EQ(*from_tree<JmapCalendar>(
                R"({"id":"c1","name":"n","isVisible":false,"isSubscribed":false,"sortOrder":4294967295})"),
            (JmapCalendar{"c1", "n", std::nullopt, 4294967295u, false, false, false}));
}

// The same rules with five members. In the nested list the inner list stands where the id belongs,
// hence the complaint about a string.
TEST(JmapAddressBook, Reads) {
  const testing::ReadCase cases[] = {
      {"no name", R"({"id":"a1"})", "missing field `name`"},
      {"subscribed null", R"({"id":"a1","name":"n","isSubscribed":null})", "invalid type: null, expected a boolean"},
      {"sort order a string", R"({"id":"a1","name":"n","sortOrder":"2"})", R"(invalid type: string "2", expected u32)"},
      {"one element", R"(["a1"])", "invalid length 1, expected struct JmapAddressBook with 5 elements"},
      {"a list", "[[]]", "invalid type: sequence, expected a string"},
  };
  testing::expect_reads<JmapAddressBook>(cases);
  EXPECT_EQ(*from_tree<JmapAddressBook>(R"({"id":"a1","name":"n"})"), (JmapAddressBook{"a1", "n", 0, false, true}));
  EXPECT_EQ(*from_tree<JmapAddressBook>(R"(["a1","n",3,true,false])"), (JmapAddressBook{"a1", "n", 3, true, false}));
}

// Containers as the calendars and contacts extensions define them, with the
// members the records do not keep, and sort orders beyond 32 bits.
TEST(JmapCalendar, ReadsGetReplies) {
  auto calendars = json::deserialize_record_from_text<BatchResponse>(fixture("jmap-calendar-get.response.json"))
                       ->get<JmapCalendar>("c0", "Calendar/get");
  ASSERT_TRUE(calendars.has_value()) << calendars.error().message();
  // The sort order of the second calendar comes out as the largest u32 instead of failing the
  // whole reply.
  EXPECT_EQ(calendars->list,
            (std::vector<JmapCalendar>{{"cal1", "Personal", "#3a87ad", 0, true, true, true},
                                       {"cal2", "Holidays", std::nullopt, 4294967295u, false, false, false},
                                       {"cal3", "Shared with me", std::nullopt, 0, false, true, true}}));

  auto books = json::deserialize_record_from_text<BatchResponse>(fixture("jmap-addressbook-get.response.json"))
                   ->get<JmapAddressBook>("c0", "AddressBook/get");
  ASSERT_TRUE(books.has_value()) << books.error().message();
  EXPECT_EQ(books->list, (std::vector<JmapAddressBook>{{"ab1", "Personal", 0, true, true},
                                                       {"ab2", "Work", 4294967295u, false, false}}));
}

// The result is the seconds since 1970-01-01 with the clock time taken as if it were UTC. A
// fraction is dropped, not rounded: 1969-12-31T23:59:59.999 stays at -1 and does not become 0. A
// trailing Z or offset is refused, since a local time has no zone.
TEST(LocalDateTime, Table) {
  struct Case {
    const char* text;
    // Needs 64 bits: year 1 lies at -62135596800, far outside the range of a 32-bit integer.
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"1970-01-02T00:00:00", 86400},
      {"1970-01-02T00:00:00.750", 86400},
      {"1969-12-31T23:59:59", -1},
      {"1969-12-31T23:59:59.999", -1},
      {"2024-02-29T12:00:00", 1709208000},
      {"0001-01-01T00:00:00", -62135596800},
      {"9999-12-31T23:59:59", 253402300799},
      {"2024-02-30T00:00:00", std::nullopt},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2024-13-01T00:00:00", std::nullopt},
      {"2024-01-01T24:00:00", std::nullopt},
      {"2024-01-01T23:60:00", std::nullopt},
      {"2024-01-01T23:59:60", std::nullopt},
      {"2024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+01:00", std::nullopt},
      {"2024-01-01T00:00:00.", std::nullopt},
      {"2024-01-01T00:00:00.5Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01 00:00:00", std::nullopt},
      {"2024-1-01T00:00:00", std::nullopt},
      {"+2024-01-01T00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_local_date_time(c.text), c.seconds);
  }
}

// Days and weeks stay nominal days (a day across a change of the clocks
// is 23 or 25 hours); the rest is exact seconds.
TEST(Duration, Table) {
  using D = Duration;
  // Units of one kind add up and may come in any order within their part: P1D1D is two days, and
  // PT30M1H equals PT1H30M. At least one number with a unit is required, so P1DT passes but PT
  // does not. Years, months, fractions, signs and small letters are refused.
  struct Case {
    const char* text;
    std::optional<Duration> duration;
  };
  // P1W2DT3H4M5S gives 7 + 2 = 9 days and 10800 + 240 + 5 = 11045 seconds. For weeks the bound is
  // tighter than the day count itself: 15250284452471 weeks are 106751991167297 days, whose
  // seconds still fit a signed 64-bit integer, while one week more would not. Sums are checked
  // too, so adding 1S to the largest second count fails.
  const Case cases[] = {
      {"PT1H30M", D{0, 5400}},
      {"P1D", D{1, 0}},
      {"P1W2DT3H4M5S", D{9, 11045}},
      {"PT30M1H", D{0, 5400}},
      {"P1DT", D{1, 0}},
      {"PT0S", D{0, 0}},
      {"P1D1D", D{2, 0}},
      {"PT1H", D{0, 3600}},
      {"P2W", D{14, 0}},
      {"PT9223372036854775807S", D{0, 9223372036854775807}},
      {"P15250284452471W", D{106751991167297, 0}},
      {"P", std::nullopt},
      {"PT", std::nullopt},
      {"P1M", std::nullopt},
      {"P1Y", std::nullopt},
      {"PT1D", std::nullopt},
      {"P1H", std::nullopt},
      {"PT1.5H", std::nullopt},
      {"PT1,5H", std::nullopt},
      {"PT1H ", std::nullopt},
      {" PT1H", std::nullopt},
      {"PT1", std::nullopt},
      {"PTH", std::nullopt},
      {"pt1h", std::nullopt},
      {"PT1h", std::nullopt},
      {"1H", std::nullopt},
      {"-PT1H", std::nullopt},
      {"P-1D", std::nullopt},
      {"PT+1H", std::nullopt},
      {"P1DT1HT1M", std::nullopt},
      {"PT9223372036854775808S", std::nullopt},
      {"P15250284452472W", std::nullopt},
      {"PT9223372036854775807S1S", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.duration);
  }
}

// The reader reports no error; whatever it cannot use leaves the fields at their defaults. An
// event wrapped in a list is not unwrapped.
TEST(CalendarEvent, NothingUsable) {
  for (const char* text : {"[]", R"("event")", "null", "{}", "7", R"([{"title":"x"}])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_calendar_event(tree(text)), CalendarEventFields{});
  }
}

TEST(CalendarEvent, EachFieldFallsBackByItself) {
  // The parsed tree is a temporary that ends with this call, so the returned fields must own their
  // data and not point into it.
  auto read = [](const char* text) { return read_calendar_event(tree(text)); };
  // A bad start or duration leaves the other fields alone.
  auto e = read(R"({"title":"T","start":"2024-01-01T00:00:00Z","duration":"1H","timeZone":"Europe/Paris",
                    "showWithoutTime":true,"locations":{"a":{"name":"Room"}}})");
  // The start is refused for its Z and the duration for its missing P.
  EXPECT_EQ(e.title, "T");
  EXPECT_FALSE(e.start.has_value());
  EXPECT_FALSE(e.duration.has_value());
  EXPECT_EQ(e.timeZone, std::optional<std::string>("Europe/Paris"));
  EXPECT_TRUE(e.showWithoutTime);
  EXPECT_EQ(e.location, std::optional<std::string>("Room"));

  EXPECT_EQ(read(R"({"title":5})").title, "");
  EXPECT_EQ(read(R"({"start":86400})").start, std::nullopt);
  EXPECT_EQ(read(R"({"start":"1970-01-02T00:00:00"})").start, 86400);
  EXPECT_EQ(read(R"({"duration":3600})").duration, std::nullopt);
  EXPECT_EQ(read(R"({"timeZone":""})").timeZone, std::optional<std::string>(""));
  // The zone name is kept as written, blanks included, and is not checked against known zones.
  EXPECT_EQ(read(R"({"timeZone":" Europe/Paris"})").timeZone, std::optional<std::string>(" Europe/Paris"));
  EXPECT_EQ(read(R"({"timeZone":null})").timeZone, std::nullopt);
  // Only the boolean true counts; the text "true" and the number 1 both read as false.
  EXPECT_FALSE(read(R"({"showWithoutTime":"true"})").showWithoutTime);
  EXPECT_FALSE(read(R"({"showWithoutTime":1})").showWithoutTime);
  EXPECT_FALSE(read(R"({"showWithoutTime":false})").showWithoutTime);

  // Only the first location by key counts, whatever the order of the text.
  EXPECT_EQ(read(R"({"locations":{"b":{"name":"Second"},"a":{"rel":"start"}}})").location, std::nullopt);
  EXPECT_EQ(read(R"({"locations":{"b":{"name":"Second"},"a":{"name":""}}})").location, std::nullopt);
  // Key a comes before b although the text lists b first. The name keeps its blanks.
  EXPECT_EQ(read(R"({"locations":{"b":{"name":"Second"},"a":{"name":" First "}}})").location,
            std::optional<std::string>(" First "));
  // Locations must be an object whose entries are objects themselves; a list, or a bare string as
  // an entry, gives no location.
  EXPECT_EQ(read(R"({"locations":[{"name":"Room"}]})").location, std::nullopt);
  EXPECT_EQ(read(R"({"locations":{"a":"Room"}})").location, std::nullopt);

  // Null counts as absent, but an empty list or object is kept as a value. The rules are not
  // checked, so even a plain string comes through unchanged.
  EXPECT_EQ(read(R"({"recurrenceRules":null})").recurrenceRules, std::nullopt);
  EXPECT_EQ(read(R"({"recurrenceRules":[]})").recurrenceRules, std::optional<json::Value>(json::Array{}));
  EXPECT_EQ(read(R"({"recurrenceOverrides":{}})").recurrenceOverrides, std::optional<json::Value>(json::Object{}));
  EXPECT_EQ(read(R"({"recurrenceRules":"FREQ=DAILY"})").recurrenceRules, std::optional<json::Value>("FREQ=DAILY"));
  EXPECT_EQ(read(R"({"excludedRecurrenceRules":null})").excludedRecurrenceRules, std::nullopt);
  EXPECT_EQ(read(R"({"excludedRecurrenceRules":[{"frequency":"weekly"}]})").excludedRecurrenceRules,
            tree(R"([{"frequency":"weekly"}])"));
}

TEST(CalendarEvent, ExamplesOfTheCalendarStandard) {
  // The fixture maps example names to events. The lookup result is dereferenced unchecked, so a
  // name used below must match its key exactly.
  json::Value events = tree(fixture("rfc8984-events.json"));
  auto read = [&](const char* name) { return read_calendar_event(*events.find(name)); };

  auto simple = read("simple event");
  EXPECT_EQ(simple.title, "Some event");
  // This is 13:00 on 15 January 2020 counted as if in UTC. The New York offset is not applied; the
  // zone stays in its own field for the caller to combine.
  EXPECT_EQ(simple.start, 1579093200);
  EXPECT_EQ(simple.duration, (Duration{0, 3600}));
  EXPECT_EQ(simple.timeZone, std::optional<std::string>("America/New_York"));
  EXPECT_FALSE(simple.showWithoutTime || simple.location || simple.recurrenceRules || simple.recurrenceOverrides);

  auto all_day = read("all-day event");
  EXPECT_TRUE(all_day.showWithoutTime);
  // 1 April 1900 at midnight, negative because it lies before 1970. The length is one nominal day,
  // not 86400 seconds.
  EXPECT_EQ(all_day.start, -2201212800);
  EXPECT_EQ(all_day.duration, (Duration{1, 0}));
  EXPECT_FALSE(all_day.timeZone.has_value());
  EXPECT_EQ(all_day.recurrenceRules, tree(R"([{"@type":"RecurrenceRule","frequency":"yearly"}])"));

  auto flight = read("event with end time zone");
  // Ten and a half hours: 10 × 3600 + 1800.
  EXPECT_EQ(flight.duration, (Duration{0, 37800}));
  EXPECT_EQ(flight.location, std::optional<std::string>("Frankfurt Airport (FRA)"));

  auto yoga = read("floating-time event");
  // 07:00 on 1 January 2018. With no zone given, the same clock time holds wherever the event is
  // viewed.
  EXPECT_EQ(yoga.start, 1514790000);
  EXPECT_EQ(yoga.duration, (Duration{0, 1800}));
  EXPECT_FALSE(yoga.timeZone.has_value());

  auto concert = read("multiple locations and localization");
  EXPECT_EQ(concert.location, std::optional<std::string>("The Music Bowl"));
  EXPECT_EQ(concert.duration, (Duration{0, 10800}));

  // This example's location carries a `title`, not a `name`: no location.
  auto calculus = read("recurring event with overrides");
  EXPECT_EQ(calculus.start, 1578474000);
  EXPECT_EQ(calculus.duration, (Duration{0, 5400}));
  EXPECT_FALSE(calculus.location.has_value());
  ASSERT_TRUE(calculus.recurrenceOverrides.has_value());
  EXPECT_EQ(calculus.recurrenceOverrides->if_object()->size(), 3u);
  // Overrides are passed on as found, compared here with the source tree itself; the reader does
  // not apply them to the event.
  EXPECT_EQ(*calculus.recurrenceOverrides, *events.find("recurring event with overrides")->find("recurrenceOverrides"));

  auto task = read("simple task");
  EXPECT_EQ(task.title, "Do something");
  // A task goes through the same reader: its title is read, and the start it lacks stays unset.
  EXPECT_FALSE(task.start.has_value());
}

}  // namespace
}  // namespace vantle::jmap
