// Re-expansion of stored recurring events for the current window: one
// store read of the recurrences, the expansion on the account task, one
// store transaction for the occurrences.
#include <vantle/sync/reexpand.hpp>

#include <vantle/base/log.hpp>
#include <vantle/sync/expand.hpp>

#include "log.hpp"

namespace vantle::sync {

StepResult reexpand_recurring_events(AccountCtx& ctx) {
  auto stored = co_await ctx.store.stored_recurrences(ctx.account_id);
  if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
  if (stored->empty()) co_return StepOk{};

  const OccurrenceWindow window = occurrence_window(ctx.clock->unix_now());
  std::vector<ExpandedEvent> expanded = reexpand_stored_events(*stored, window);
  // The expansion leaves out what does not read and keeps the input order;
  // pair each result with the text it came from.
  std::vector<store::ReexpandedEvent> events;
  events.reserve(expanded.size());
  std::size_t next = 0;
  for (ExpandedEvent& e : expanded) {
    while (next < stored->size() && (*stored)[next].event_id != e.event_id) ++next;
    if (next == stored->size()) break;
    events.push_back(store::ReexpandedEvent{std::move((*stored)[next]), std::move(e.occurrences)});
    ++next;
  }

  auto written = co_await ctx.store.replace_occurrences(ctx.account_id, std::move(events));
  if (!written) co_return std::unexpected(SyncError(std::move(written.error())));
  task_log.debug("recurring events expanded for the current window",
                 {{"account", ctx.account_id}, {"events", *written}, {"window_start", window.start}});
  co_return StepOk{};
}

}  // namespace vantle::sync
