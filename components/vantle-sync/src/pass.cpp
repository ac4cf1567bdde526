// The sync pass: its steps in order, the Mailbox step, the closing event.
#include <vantle/sync/pass.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/session.hpp>
#include <vantle/sync/draft_fork.hpp>
#include <vantle/sync/reconcile.hpp>
#include <vantle/sync/reexpand.hpp>
#include <vantle/sync/step_frame.hpp>
#include <vantle/sync/step_helpers.hpp>
#include <vantle/sync/steps_mail.hpp>
#include <vantle/sync/steps_pim.hpp>
#include <vantle/sync/steps_push.hpp>

#include "log.hpp"
#include "step_fail.hpp"
#include "steps_pim_common.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

using detail::fail;

// A step that serves every kind and so never fetches anything in full.
template <StepResult (*Step)(AccountCtx&, PassChanges&)>
StepResult for_every_kind(AccountCtx& ctx, PassChanges& changes, bool) {
  return Step(ctx, changes);
}

// A full fetch of threads rereads them all, so they need no anchor first.
StepResult ensure_threads_unless_full(AccountCtx& ctx, PassChanges& changes, bool full_resync) {
  if (full_resync) co_return StepOk{};
  co_return co_await ensure_threads(ctx, changes);
}

constexpr pim::GetKind kMailboxGet{"Mailbox/get", &jmap::Batch::mailbox_get};

asio::awaitable<std::expected<std::vector<std::string>, SyncError>> list_mailbox_ids(AccountCtx& ctx) {
  std::vector<std::string> ids;
  const pim::IdsSink collect = [&ids](std::vector<std::string> window) -> asio::awaitable<StepOk> {
    std::move(window.begin(), window.end(), std::back_inserter(ids));
    co_return StepOk{};
  };
  if (auto listed = co_await pim::list_every_query_id(
          ctx, "Mailbox/query", &pim::anchored_query<jmap::MailboxQueryArgs, &jmap::Batch::mailbox_query>, collect);
      !listed)
    co_return std::unexpected(std::move(listed.error()));
  co_return ids;
}

// A failure that every later step would meet too.
bool ends_every_pass(const SyncError& error) {
  if (error.kind() == SyncError::Kind::Store) return true;
  const jmap::JmapError* transport = error.jmap();
  return transport &&
         (transport->kind() == jmap::JmapError::Kind::Http || transport->kind() == jmap::JmapError::Kind::Auth);
}

}  // namespace

std::shared_ptr<const SyncSteps> default_sync_steps() {
  // The order of a pass. Queued local changes go first so the server's
  // answers already include them; the fork goes last, after every step that
  // can notice a change of a watched draft copy:
  //   pending-operation push      (always)
  //   mailboxes                   MAILBOX
  //   thread state anchor         THREAD
  //   e-mails                     EMAIL
  //   mail reconciliation         EMAIL, when due (daily)
  //   threads                     THREAD
  //   contact cards               CONTACT_CARD, contacts capability
  //   calendars and events        CALENDAR_EVENT, calendars capability
  //   draft conflict fork         (always)
  static const auto
      steps =
          std::make_shared<const SyncSteps>(
              SyncSteps{
                  .pass =
                      {
                          SyncStep{.name = "pending-operation push", .run = for_every_kind<&push_pending_ops>},
                          SyncStep{
                              .name = "mailboxes", .kinds = ObjectTypes(ObjectTypes::MAILBOX), .run = &sync_mailboxes},
                          SyncStep{.name = "thread anchor",
                                   .kinds = ObjectTypes(ObjectTypes::THREAD),
                                   .run = &ensure_threads_unless_full},
                          SyncStep{.name = "e-mails", .kinds = ObjectTypes(ObjectTypes::EMAIL), .run = &sync_emails},
                          SyncStep{.name = "mail reconciliation",
                                   .kinds = ObjectTypes(ObjectTypes::EMAIL),
                                   .run = &reconcile_mail_when_due},
                          SyncStep{.name = "threads", .kinds = ObjectTypes(ObjectTypes::THREAD), .run = &sync_threads},
                          SyncStep{.name = "contact cards",
                                   .kinds = ObjectTypes(ObjectTypes::CONTACT_CARD),
                                   .capability = std::string(jmap::contacts_capability),
                                   .skip_message = "account lacks the contacts capability; skipping ContactCard sync",
                                   .run = &sync_contacts},
                          SyncStep{.name = "calendars and events",
                                   .kinds = ObjectTypes(ObjectTypes::CALENDAR_EVENT),
                                   .capability = std::string(jmap::calendars_capability),
                                   .skip_message = "account lacks the calendars capability; skipping "
                                                   "Calendar/CalendarEvent sync",
                                   .run = &sync_calendars},
                          SyncStep{.name = "draft conflict fork", .run = for_every_kind<&fork_conflicted_draft>},
                      },
                  .completed = &record_pass_completed,
                  .draft_push = &push_drafts,
                  .reexpand = &reexpand_recurring_events,
              });
  return steps;
}

StepResult sync_pass(AccountCtx& ctx, ObjectTypes types, const SyncSteps& steps, ObjectTypes full_resync) {
  types |= full_resync;
  PassChanges changes;
  // A full resync of the threads reads every one whatever the e-mails did.
  changes.thread_changes_follow = types.has(ObjectTypes(ObjectTypes::THREAD)) &&
                                  !full_resync.has(ObjectTypes(ObjectTypes::THREAD));
  changes.remote_updated_drafts = std::exchange(ctx.unsettled_updated_drafts, {});
  changes.remote_destroyed_drafts = std::exchange(ctx.unsettled_destroyed_drafts, {});

  // A failing step ends the pass, and the task tries again after a while.
  // A step that fails again on the retry is failing for a reason of its own
  // (a refusal, an object it cannot read) that would hold back every later
  // step for good: the pass then goes past it, and still reports it. A
  // transport or store failure ends every pass: no later step could get
  // through either.
  StepOk outcome;
  std::set<std::string> failed;
  for (const SyncStep& step : steps.pass) {
    if (!step.kinds.empty() && !types.has(step.kinds)) continue;
    if (!step.capability.empty() && !ctx.has_capability(step.capability)) {
      task_log.debug(step.skip_message, {{"account", ctx.account_id}});
      continue;
    }
    const bool full = !step.kinds.empty() && full_resync.has(step.kinds);
    auto ran = co_await step.run(ctx, changes, full);
    if (ran) continue;
    failed.insert(step.name);
    const bool go_on = ctx.failed_steps.contains(step.name) && !ends_every_pass(ran.error());
    if (go_on)
      task_log.warn("sync step failed again; going on with the later steps",
                    {{"account", ctx.account_id}, {"step", step.name}, {"error", ran.error().message()}});
    if (outcome) outcome = std::move(ran);
    if (!go_on) break;
  }
  ctx.failed_steps = std::move(failed);

  // What the steps noticed but the fork did not settle waits for the next
  // pass; what completed steps stored is announced even when a later step
  // failed, so the interface does not show stale mail until the retry.
  ctx.unsettled_updated_drafts.merge(changes.remote_updated_drafts);
  ctx.unsettled_destroyed_drafts.merge(changes.remote_destroyed_drafts);
  // Only a pass whose every step succeeded: one that failed half-way is no
  // sign that the account is in step with the server. Before the
  // announcement, so that whoever reads the status on it sees the time.
  if (outcome && steps.completed) {
    if (auto recorded = co_await steps.completed(ctx); !recorded)
      task_log.warn("the completed pass was not recorded",
                    {{"account", ctx.account_id}, {"error", recorded.error().message()}});
  }
  auto announced = co_await announce_changes(ctx, changes);
  if (!outcome) co_return outcome;
  co_return announced;
}

StepResult record_pass_completed(AccountCtx& ctx) {
  const std::string key = store::account_meta_key(store::AccountMeta::pass_completed_at, ctx.account_id);
  if (auto put = co_await ctx.store.set_meta(key, std::to_string(ctx.clock->unix_now())); !put)
    co_return fail(std::move(put.error()));
  co_return StepOk{};
}

StepResult announce_changes(AccountCtx& ctx, PassChanges& changes) {
  if (changes.changed_mailbox_ids.empty() && !changes.all_mailboxes_changed) co_return StepOk{};
  if (changes.all_mailboxes_changed) {
    auto stored = co_await ctx.store.list_mailboxes(ctx.account_id);
    if (!stored) co_return fail(std::move(stored.error()));
    for (auto& m : *stored) changes.changed_mailbox_ids.insert(std::move(m.id));
  }
  std::vector<std::string> ids(changes.changed_mailbox_ids.begin(), changes.changed_mailbox_ids.end());
  ctx.events.send(SyncEvent{SyncEvent::MailChanged{ctx.account_id, std::move(ids)}});
  co_return StepOk{};
}

StepResult sync_mailboxes(AccountCtx& ctx, PassChanges& changes, bool full_resync) {
  if (full_resync) co_return co_await reconcile_mailboxes(ctx, changes);
  auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Mailbox);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row || !(*row)->state) co_return co_await reconcile_mailboxes(ctx, changes);
  co_return co_await mailbox_changes(ctx, changes, std::move(*(*row)->state));
}

StepResult mailbox_changes(AccountCtx& ctx, PassChanges& changes, std::string since_state) {
  static constexpr ChangesCalls kCalls{ObjectType::Mailbox, "Mailbox", &jmap::Batch::mailbox_changes,
                                       &changed_gets_mailbox};
  const CycleFill fill = [&ctx, &changes](ChangesRound& round, store::SyncBatch& write) -> SyncResult<void> {
    auto& answer = round.answer;
    auto fetched = co_await changed_mailboxes(ctx, round.reply, round.gets, answer);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    for (auto& mailbox : *fetched) {
      changes.changed_mailbox_ids.insert(mailbox.id);
      write.mailboxes.push_back(jmap::to_mailbox(ctx.account_id, std::move(mailbox)));
    }
    changes.changed_mailbox_ids.insert(answer.destroyed.begin(), answer.destroyed.end());
    if (!answer.destroyed.empty()) {
      // Only for naming them later: a failed read leaves their ids to name them.
      if (auto stored = co_await ctx.store.list_mailboxes(ctx.account_id))
        for (const auto& m : *stored)
          if (std::ranges::find(answer.destroyed, m.id) != answer.destroyed.end())
            ctx.removed_mailbox_names.insert_or_assign(m.id, m.name);
    }
    write.mailbox_deletes = std::move(answer.destroyed);
    co_return std::expected<void, SyncError>{};
  };
  const FullFetch full_fetch = [&ctx, &changes] { return reconcile_mailboxes(ctx, changes); };
  co_return co_await changes_cycles(ctx, kCalls, std::move(since_state), fill, full_fetch);
}

StepResult reconcile_mailboxes(AccountCtx& ctx, PassChanges& changes) {
  auto every = co_await pim::get_every_object(ctx, kMailboxGet, &list_mailbox_ids);
  if (!every) co_return std::unexpected(std::move(every.error()));
  auto got = decode_objects<jmap::JmapMailbox>(std::move(*every), kMailboxGet.method, ctx.account_id);
  auto stored = co_await ctx.store.list_mailboxes(ctx.account_id);
  if (!stored) co_return fail(std::move(stored.error()));

  std::set<std::string> listed(got.skipped_ids.begin(), got.skipped_ids.end());
  store::SyncBatch write;
  std::vector<std::string> touched;
  for (auto& mailbox : got.list) {
    listed.insert(mailbox.id);
    touched.push_back(mailbox.id);
    write.mailboxes.push_back(jmap::to_mailbox(ctx.account_id, std::move(mailbox)));
  }
  // A listed mailbox that did not read may be any stored one: delete
  // nothing rather than a mailbox the server still has.
  if (got.skipped_without_id == 0) {
    for (auto& m : *stored) {
      if (listed.contains(m.id)) continue;
      touched.push_back(m.id);
      ctx.removed_mailbox_names.insert_or_assign(m.id, m.name);
      write.mailbox_deletes.push_back(std::move(m.id));
    }
  }
  write.sync_states.push_back(sync_state_update(ObjectType::Mailbox, std::move(got.state)));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  changes.changed_mailbox_ids.insert(touched.begin(), touched.end());
  co_return StepOk{};
}

}  // namespace vantle::sync
