// One sync pass of one account: the registered steps in their fixed order
// (queued local changes first, then the server's changes kind by kind, the
// draft conflict fork last), then one SyncEvent::MailChanged naming the
// mailboxes whose contents changed. Also the Mailbox step.
// Runs on the account's task, which lends it the context.
//
// A step is a function of the context, the pass's record of changes and
// whether its kind is to be fetched in full this pass:
//
//   StepResult sync_widgets(AccountCtx& ctx, PassChanges& changes, bool full_resync) {
//     jmap::Batch batch(*ctx.client);
//     const auto call = batch.mailbox_changes(changes_args(ctx, since));
//     auto reply = co_await run_batch(ctx, std::move(batch));
//     if (!reply) co_return std::unexpected(std::move(reply.error()));
//     … read the answers (read_objects), write one store batch per answer …
//     changes.changed_mailbox_ids.insert(…);
//     co_return StepOk{};
//   }
//
// and is registered in default_sync_steps() with the kinds it serves and,
// for contacts and calendars, the capability the account must have.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/sync/context.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync {

using StepOk = std::expected<void, SyncError>;
using StepResult = boost::asio::awaitable<std::expected<void, SyncError>>;

struct SyncStep {
  std::string name{};  // for logs and tests
  // The pass runs the step when it covers any of these kinds; empty: always.
  ObjectTypes kinds{};
  // Non-empty: only for accounts with this capability; others log
  // `skip_message` at debug and go on.
  std::string capability{};
  std::string skip_message{};
  // The function must outlive every pass (plain functions, or closures kept
  // in the SyncSteps that the task holds). `full_resync`: the pass asked for
  // a full fetch of one of the step's kinds (always false for a step that
  // serves every kind).
  std::function<StepResult(AccountCtx&, PassChanges&, bool full_resync)> run{};
};

// What the account task runs: the pass's steps in order, what follows a
// pass that succeeded, the draft push of every tick, and the re-expansion
// of stored recurring events for the moving window at the task's start and
// every `reexpand_interval` (an empty function: nothing at that moment).
struct SyncSteps {
  std::vector<SyncStep> pass{};
  std::function<StepResult(AccountCtx&)> completed{};
  std::function<StepResult(AccountCtx&)> draft_push{};
  std::function<StepResult(AccountCtx&)> reexpand{};
};

// The steps of the application.
std::shared_ptr<const SyncSteps> default_sync_steps();

// Runs the steps that `types` or `full_resync` asks for, in order, each told
// whether its kind is in `full_resync`; the first failure ends the pass with
// its error, except that a step which failed in the previous pass too (and
// not for want of the server or the store) is passed by, so that one step
// failing for good never keeps the later ones from running. When every step
// succeeded, `steps.completed` runs (its failure is logged, not returned).
// Whatever the outcome, the mailboxes that completed steps changed are
// announced, and the watched drafts left unsettled are kept in the context
// for the next pass.
StepResult sync_pass(AccountCtx& ctx, ObjectTypes types, const SyncSteps& steps, ObjectTypes full_resync = {});

// Stores when the account's pass completed (the meta setting
// AccountMeta::pass_completed_at): what the interface shows as the time the
// account was last in step with the server. Errors: Store.
StepResult record_pass_completed(AccountCtx& ctx);

// The Mailbox step: "Mailbox/changes" from the stored state, or a full
// re-read when none is stored, when `full_resync` asks for one, or when the
// server cannot calculate the changes.
StepResult sync_mailboxes(AccountCtx& ctx, PassChanges& changes, bool full_resync);
// The "Mailbox/changes" iterations from `since_state`, one batch and one
// store transaction each, until the server has no more changes.
StepResult mailbox_changes(AccountCtx& ctx, PassChanges& changes, std::string since_state);
// Every mailbox fetched; the stored ones the server no longer lists deleted;
// the state stored; all in one transaction.
StepResult reconcile_mailboxes(AccountCtx& ctx, PassChanges& changes);

// The closing SyncEvent::MailChanged: nothing when nothing changed; every
// stored mailbox when `all_mailboxes_changed`. Errors: Store (the read).
StepResult announce_changes(AccountCtx& ctx, PassChanges& changes);

}  // namespace vantle::sync
