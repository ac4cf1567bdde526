// The calendar step: the calendars (Calendar/changes, or one read of all),
// then their events (CalendarEvent/changes, or a paged full fetch), each
// with its occurrences in the window around now.
#include <set>

#include <vantle/base/log.hpp>
#include <vantle/jmap/calendar.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/expand.hpp>
#include <vantle/sync/steps_pim.hpp>

#include "log.hpp"
#include "steps_pim_common.hpp"

namespace vantle::sync {

namespace asio = boost::asio;
using pim::fail;

namespace {

store::CalendarRow calendar_row(jmap::JmapCalendar calendar) {
  return store::CalendarRow{.id = std::move(calendar.id),
                            .name = std::move(calendar.name),
                            .color = std::move(calendar.color),
                            .is_visible = calendar.is_visible};
}

void fill_calendars(AccountCtx& ctx, pim::Objects calendars, std::vector<std::string> destroyed,
                    store::SyncBatch& write) {
  for (std::size_t i = 0; i < calendars.size(); ++i) {
    std::optional<std::string> id = detail::object_id(calendars[i]);
    auto calendar = json::deserialize_record_from_value<jmap::JmapCalendar>(std::move(calendars[i]));
    if (!calendar) {
      detail::log_skipped_object(ctx.account_id, "Calendar/get", i, id, calendar.error());
      continue;
    }
    write.calendars.push_back(calendar_row(std::move(*calendar)));
  }
  write.calendar_deletes = std::move(destroyed);
}

// Each conversion takes the window around its own moment.
OccurrenceWindow window_now(const AccountCtx& ctx) { return occurrence_window(ctx.clock->unix_now()); }

void fill_events(AccountCtx& ctx, pim::Objects events, std::vector<std::string> destroyed, store::SyncBatch& write) {
  const OccurrenceWindow window = window_now(ctx);
  write.events = event_rows(events, window.start, window.end);
  write.event_deletes = std::move(destroyed);
}

StepResult calendars_full_fetch(AccountCtx& ctx) { return reconcile_calendars(ctx); }
StepResult events_full_fetch(AccountCtx& ctx) { return reconcile_calendar_events(ctx); }

constexpr pim::ChangesKind kCalendars{
    .type = ObjectType::Calendar,
    .type_name = "Calendar",
    .get = {"Calendar/get", &jmap::Batch::calendar_get},
    .add_changes = &jmap::Batch::calendar_changes,
    .changed_gets = &changed_gets_calendar,
    .fill = &fill_calendars,
    .full_fetch = &calendars_full_fetch,
};

constexpr pim::GetKind kEventGet{"CalendarEvent/get", &jmap::Batch::calendar_event_get};

constexpr pim::ListedKind kEventListing{
    .query_method = "CalendarEvent/query",
    .add_query = &pim::anchored_query<jmap::CalendarEventQueryArgs, &jmap::Batch::calendar_event_query>,
    .get = kEventGet,
};

constexpr pim::ChangesKind kEvents{
    .type = ObjectType::CalendarEvent,
    .type_name = "CalendarEvent",
    .get = kEventGet,
    .add_changes = &jmap::Batch::calendar_event_changes,
    .changed_gets = &changed_gets_calendar_event,
    .fill = &fill_events,
    .full_fetch = &events_full_fetch,
};

// The stored state of `type`, none when the type needs a full fetch.
asio::awaitable<std::expected<std::optional<std::string>, SyncError>> stored_state(AccountCtx& ctx, ObjectType type,
                                                                                   bool full_resync) {
  if (full_resync) co_return std::nullopt;
  auto row = co_await ctx.store.sync_state(ctx.account_id, type);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  co_return std::move((*row)->state);
}

}  // namespace

StepResult sync_calendars(AccountCtx& ctx, PassChanges&, bool full_resync) {
  auto calendars = co_await stored_state(ctx, ObjectType::Calendar, full_resync);
  if (!calendars) co_return std::unexpected(std::move(calendars.error()));
  StepOk done;
  if (*calendars)
    done = co_await calendar_changes(ctx, std::move(**calendars));
  else
    done = co_await reconcile_calendars(ctx);
  if (!done) co_return done;

  // Read only now: each half follows its own stored state.
  auto events = co_await stored_state(ctx, ObjectType::CalendarEvent, full_resync);
  if (!events) co_return std::unexpected(std::move(events.error()));
  if (!*events) co_return co_await reconcile_calendar_events(ctx);
  co_return co_await calendar_event_changes(ctx, std::move(**events), true);
}

StepResult calendar_changes(AccountCtx& ctx, std::string since_state) {
  // The calendar fetch is a single read that ends the half, so a fall-back
  // cannot come round again.
  return pim::run_changes(ctx, kCalendars, std::move(since_state), true);
}

StepResult reconcile_calendars(AccountCtx& ctx) {
  // Calendars have no query method: a server that will not list them all
  // at once names them in its changes from the empty state.
  const pim::IdLister list_ids = [](AccountCtx& c) {
    return pim::list_ids_by_changes(c, kCalendars.type_name, kCalendars.add_changes);
  };
  auto every = co_await pim::get_every_object(ctx, kCalendars.get, list_ids);
  if (!every) co_return std::unexpected(std::move(every.error()));
  auto got = decode_objects<jmap::JmapCalendar>(std::move(*every), kCalendars.get.method, ctx.account_id);
  auto stored = co_await store::stored_calendar_ids(ctx.store, ctx.account_id);
  if (!stored) co_return fail(std::move(stored.error()));

  std::set<std::string> listed(got.skipped_ids.begin(), got.skipped_ids.end());
  store::SyncBatch write;
  for (auto& calendar : got.list) {
    listed.insert(calendar.id);
    write.calendars.push_back(calendar_row(std::move(calendar)));
  }
  // A listed calendar that did not read may be any stored one: delete
  // nothing rather than one the server still has.
  if (got.skipped_without_id == 0)
    for (auto& id : *stored)
      if (!listed.contains(id)) write.calendar_deletes.push_back(std::move(id));
  write.sync_states.push_back(sync_state_update(ObjectType::Calendar, std::move(got.state)));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return StepOk{};
}

StepResult calendar_event_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back) {
  return pim::run_changes(ctx, kEvents, std::move(since_state), may_fall_back);
}

StepResult reconcile_calendar_events(AccountCtx& ctx) {
  // The state comes first: what changes while the pages are read is
  // caught by the changes that follow from it.
  auto state = co_await pim::current_state(ctx, kEventGet);
  if (!state) co_return std::unexpected(std::move(state.error()));
  const OccurrenceWindow window = window_now(ctx);

  const pim::PageWriter write_page = [&](pim::Objects events) -> pim::Written {
    std::vector<store::EventRow> rows = event_rows(events, window.start, window.end);
    std::vector<std::string> ids = pim::ids_of(rows);
    if (auto stored = co_await ctx.store.upsert_events(ctx.account_id, std::move(rows)); !stored)
      co_return fail(std::move(stored.error()));
    co_return ids;
  };
  auto seen = co_await pim::fetch_every_object(ctx, kEventListing, write_page);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  // What was listed is stored; what was not may still be on the server.
  if (!seen->complete) {
    task_log.warn("calendar events listed only in part; nothing deleted and no state stored",
                  {{"account", ctx.account_id}});
    co_return StepOk{};
  }

  // Every stored event, also one whose occurrences all fell outside the
  // window: the agenda read would not show it, but the server may be rid of it.
  auto stored = co_await store::stored_event_ids(ctx.store, ctx.account_id);
  if (!stored) co_return fail(std::move(stored.error()));
  store::SyncBatch write;
  for (auto& id : *stored)
    if (!seen->kept.contains(id)) write.event_deletes.push_back(std::move(id));
  write.sync_states.push_back(sync_state_update(ObjectType::CalendarEvent, *state));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await calendar_event_changes(ctx, std::move(*state), false);
}

}  // namespace vantle::sync
