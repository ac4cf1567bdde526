// Pass steps for testing the account task and the push loop: they record
// each pass (when it began, which kinds it covered) and each draft push, and
// fail or take time when told to. They touch neither the server nor the
// store, so a pass runs within settle().
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <vantle/sync/clock.hpp>
#include <vantle/sync/pass.hpp>

namespace vantle::sync::test {

struct PassRecord {
  Clock::time_point began;
  ObjectTypes types;
  ObjectTypes full_resync;  // the kinds whose step was told to fetch in full
  bool finished = false;
};

struct Recorder {
  std::shared_ptr<Clock> clock;
  std::vector<PassRecord> passes;
  // The outcomes of the next passes, in order; a pass with none left succeeds.
  std::deque<std::optional<SyncError>> outcomes;
  // Each pass waits this long on the clock before it ends.
  Clock::duration pass_takes{};
  // The next passes that end by throwing (a fault no step caught).
  int throw_next = 0;
  std::vector<Clock::time_point> draft_pushes;
  std::vector<Clock::time_point> reexpansions;

  void fail_next(int n) {
    for (int i = 0; i < n; ++i) outcomes.push_back(SyncError::protocol("injected"));
  }
  std::size_t finished() const {
    std::size_t n = 0;
    for (const auto& p : passes) n += p.finished;
    return n;
  }
};

inline StepResult begin_pass(std::shared_ptr<Recorder> rec) {
  const auto began = rec->clock->now();
  rec->passes.push_back({began, {}, {}, false});
  if (rec->pass_takes != Clock::duration{}) co_await rec->clock->sleep_until(began + rec->pass_takes);
  co_return StepOk{};
}

inline StepResult note_kind(std::shared_ptr<Recorder> rec, std::uint8_t bit, bool full_resync) {
  rec->passes.back().types |= ObjectTypes(bit);
  if (full_resync) rec->passes.back().full_resync |= ObjectTypes(bit);
  co_return StepOk{};
}

inline StepResult end_pass(std::shared_ptr<Recorder> rec) {
  rec->passes.back().finished = true;
  if (rec->throw_next > 0) {
    --rec->throw_next;
    throw std::runtime_error("injected fault");
  }
  if (rec->outcomes.empty()) co_return StepOk{};
  auto outcome = std::move(rec->outcomes.front());
  rec->outcomes.pop_front();
  if (outcome) co_return std::unexpected(std::move(*outcome));
  co_return StepOk{};
}

inline StepResult note_draft_push(std::shared_ptr<Recorder> rec) {
  rec->draft_pushes.push_back(rec->clock->now());
  co_return StepOk{};
}

inline StepResult note_reexpansion(std::shared_ptr<Recorder> rec) {
  rec->reexpansions.push_back(rec->clock->now());
  if (rec->reexpansions.size() == 1) co_return std::unexpected(SyncError::protocol("injected"));
  co_return StepOk{};
}

// With `reexpand`, the re-expansion hook is recorded too; its first run fails.
inline std::shared_ptr<const SyncSteps> recording_steps(const std::shared_ptr<Recorder>& rec, bool reexpand = false) {
  SyncSteps steps;
  steps.pass.push_back({.name = "begin", .run = [rec](AccountCtx&, PassChanges&, bool) { return begin_pass(rec); }});
  for (std::uint8_t bit : {ObjectTypes::MAILBOX, ObjectTypes::THREAD, ObjectTypes::EMAIL, ObjectTypes::CONTACT_CARD,
                           ObjectTypes::CALENDAR_EVENT}) {
    steps.pass.push_back(
        {.name = "kind", .kinds = ObjectTypes(bit), .run = [rec, bit](AccountCtx&, PassChanges&, bool full) {
           return note_kind(rec, bit, full);
         }});
  }
  steps.pass.push_back({.name = "end", .run = [rec](AccountCtx&, PassChanges&, bool) { return end_pass(rec); }});
  steps.draft_push = [rec](AccountCtx&) { return note_draft_push(rec); };
  if (reexpand) steps.reexpand = [rec](AccountCtx&) { return note_reexpansion(rec); };
  return std::make_shared<const SyncSteps>(std::move(steps));
}

}  // namespace vantle::sync::test
