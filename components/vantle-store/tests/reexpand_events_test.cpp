// The store's side of re-expanding recurring events: the recurrences it
// lists, and occurrences written back only for events whose recurrence is
// still the one expanded.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::ok;
using test::ReaderStore;
using test::run_await;

EventRow event(std::string id, std::optional<std::string> recurrence, std::vector<OccurrenceRow> occurrences) {
  EventRow e;
  e.id = std::move(id);
  e.calendar_id = "cal";
  e.jscalendar = "{}";
  e.title = e.id;
  e.has_recurrence = recurrence.has_value();
  e.recurrence = std::move(recurrence);
  e.occurrences = std::move(occurrences);
  return e;
}

// Event id -> its stored occurrence starts, over all time.
std::map<std::string, std::vector<std::int64_t>> starts(ReaderStore& db, const std::string& account) {
  std::map<std::string, std::vector<std::int64_t>> out;
  for (const auto& e : db.get(db.store().list_events({account}, std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max())))
    out[e.id].push_back(e.start_utc);
  return out;
}

TEST(ReexpandEvents, RecurrencesAreListedByIdForTheAccountOnly) {
  ReaderStore db;
  ok(run_await(db.store().upsert_events(
      "A", {event("b", "R-b", {{10, 20, 10}}), event("once", std::nullopt, {{5, 6, 5}}), event("a", "R-a", {})})));
  ok(run_await(db.store().upsert_events("other", {event("x", "R-x", {{10, 20, 10}})})));
  EXPECT_EQ(db.get(db.store().stored_recurrences("A")), (std::vector<EventRecurrence>{{"a", "R-a"}, {"b", "R-b"}}));
  EXPECT_TRUE(db.get(db.store().stored_recurrences("nobody")).empty());
}

TEST(ReexpandEvents, OnlyEventsStillStoredWithTheTextExpandedGetTheNewOccurrences) {
  ReaderStore db;
  ok(run_await(db.store().upsert_events(
      "A", {event("same", "R1", {{10, 20, 10}}), event("refetched", "R1", {{10, 20, 10}}),
            event("no-longer-recurring", "R1", {{10, 20, 10}}), event("gone", "R1", {{10, 20, 10}})})));
  ok(run_await(db.store().upsert_events("other", {event("same", "R1", {{10, 20, 10}})})));
  // Between the read and the write, the sync stores two of them again.
  ok(run_await(db.store().upsert_events(
      "A", {event("refetched", "R2", {{30, 40, 30}}), event("no-longer-recurring", std::nullopt, {{50, 60, 50}})})));
  SyncBatch removal;
  removal.event_deletes = {"gone"};
  ok(run_await(db.store().apply_batch("A", removal)));

  std::vector<ReexpandedEvent> expanded;
  for (const char* id : {"same", "refetched", "no-longer-recurring", "gone"})
    expanded.push_back({{id, "R1"}, {{100, 110, 100}, {200, 210, 200}, {200, 230, 150}}});
  EXPECT_EQ(db.get(db.store().replace_occurrences("A", expanded)), 1u);

  const auto a = starts(db, "A");
  // Two instances at one start (one moved onto the other's time) are both kept.
  EXPECT_EQ(a.at("same"), (std::vector<std::int64_t>{100, 200, 200}));
  EXPECT_EQ(a.at("refetched"), std::vector<std::int64_t>{30});
  EXPECT_EQ(a.at("no-longer-recurring"), std::vector<std::int64_t>{50});
  EXPECT_FALSE(a.contains("gone"));
  // The other account's event of the same id is not touched.
  EXPECT_EQ(starts(db, "other").at("same"), std::vector<std::int64_t>{10});
}

}  // namespace
}  // namespace vantle::store
