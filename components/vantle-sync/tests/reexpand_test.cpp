// The re-expansion of stored recurring events against a real store: the
// occurrences follow the window of the context's clock, and what cannot or
// need not be expanded keeps what it has.
#include <gtest/gtest.h>

#include <vantle/sync/expand.hpp>
#include <vantle/sync/reexpand.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

constexpr std::int64_t kDay = 86'400;
// 2023-01-01T09:00:00, long before the manual clock's start.
constexpr std::int64_t kSeriesStart = 1'672'563'600;

RecurrenceInput daily_series() {
  RecurrenceInput input;
  input.start = kSeriesStart;
  input.duration = jmap::Duration{0, 3600};
  input.time_zone = "Etc/UTC";
  input.recurrence_rules = *json::parse(R"([{"frequency":"daily"}])");
  return input;
}

// An event as the calendar step stores it, with the occurrences of the
// window of the day it was fetched: here only the series' first one.
store::EventRow stored_event(std::string id, std::optional<std::string> recurrence) {
  store::EventRow row;
  row.id = std::move(id);
  row.calendar_id = "c1";
  row.jscalendar = "{}";
  row.title = "Stand-up";
  row.start_utc = kSeriesStart;
  row.has_recurrence = recurrence.has_value();
  row.recurrence = std::move(recurrence);
  row.occurrences = {{kSeriesStart, kSeriesStart + 3600, kSeriesStart}};
  return row;
}

class ReexpandTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    server_options.no_event_source = true;
    start_server();
  }

  void store_events(const std::string& account, std::vector<store::EventRow> rows) {
    ASSERT_TRUE(await(store->upsert_events(account, std::move(rows))));
  }

  // The stored occurrence starts of one event, over all time.
  std::vector<std::int64_t> starts(const std::string& account, const std::string& event_id) {
    auto listed = await(store->list_events({account}, 0, std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::int64_t> out;
    if (listed)
      for (const auto& e : *listed)
        if (e.id == event_id) out.push_back(e.start_utc);
    return out;
  }

  std::vector<std::int64_t> expected_starts(std::int64_t now) {
    const OccurrenceWindow window = occurrence_window(now);
    std::vector<std::int64_t> out;
    for (const auto& o : expand_occurrences(daily_series(), window.start, window.end)) out.push_back(o.start_utc);
    return out;
  }
};

TEST_F(ReexpandTest, StoredSeriesGetTheOccurrencesOfTheCurrentWindow) {
  const std::string recurrence = *recurrence_to_stored_json(daily_series());
  store_events(kAccount, {stored_event("daily", recurrence), stored_event("once", std::nullopt),
                          stored_event("broken", "{not json")});
  store_events("bob@example.test", {stored_event("daily", recurrence)});

  auto ctx = make_ctx();
  ASSERT_TRUE(await(reexpand_recurring_events(*ctx)));

  const std::int64_t now = clock->unix_now();
  const auto daily = starts(kAccount, "daily");
  EXPECT_EQ(daily, expected_starts(now));
  ASSERT_FALSE(daily.empty());
  EXPECT_GE(daily.front(), now - kWindowBack);  // the first occurrence of 2023 is gone
  EXPECT_GT(daily.back(), now + kWindowAhead - kDay);

  struct Kept {
    const char* name;
    std::string account;
    std::string event;
  } kept[] = {{"an event without a series", kAccount, "once"},
              {"a series whose text does not read", kAccount, "broken"},
              {"another account's series", "bob@example.test", "daily"}};
  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(starts(k.account, k.event), std::vector<std::int64_t>{kSeriesStart});
  }
  EXPECT_EQ(logs.count({"stored recurrence unreadable; occurrences kept", "broken"}), 1u);

  // A day later the window has moved by a day.
  clock->advance(std::chrono::hours(24));
  ASSERT_TRUE(await(reexpand_recurring_events(*ctx)));
  EXPECT_EQ(starts(kAccount, "daily"), expected_starts(now + kDay));
  EXPECT_EQ(starts(kAccount, "daily").front(), daily.front() + kDay);
}

StepResult count_tick(std::shared_ptr<int> ticks) {
  ++*ticks;
  co_return StepOk{};
}

TEST_F(ReexpandTest, TheAccountTaskExpandsAtItsStartAndOnceADay) {
  store_events(kAccount, {stored_event("daily", *recurrence_to_stored_json(daily_series()))});
  // The task's ticks, seen by a draft push that only counts them.
  auto ticks = std::make_shared<int>(0);
  auto steps = std::make_shared<const SyncSteps>(SyncSteps{
      .draft_push = [ticks](AccountCtx&) { return count_tick(ticks); }, .reexpand = &reexpand_recurring_events});
  SyncConfig config;
  config.poll_interval = std::chrono::hours(1000);
  const std::int64_t now = clock->unix_now();
  auto engine = start_engine(steps, config);
  ASSERT_TRUE(run_until([&] { return starts(kAccount, "daily") == expected_starts(now); }));

  // The task serves what is due one thing at a time: once it has served the
  // tick the move made due and then the next one, a re-expansion the move
  // had made due would have run to its end.
  clock->advance(std::chrono::hours(23));
  ASSERT_TRUE(run_until([&] { return *ticks == 1; }));
  clock->advance(config.tick_interval);
  ASSERT_TRUE(run_until([&] { return *ticks == 2; }));
  EXPECT_EQ(starts(kAccount, "daily"), expected_starts(now));
  clock->advance(std::chrono::hours(1) - config.tick_interval);
  EXPECT_TRUE(run_until([&] { return starts(kAccount, "daily") == expected_starts(now + kDay); }));
  engine.reset();
}

}  // namespace
}  // namespace vantle::sync::test
