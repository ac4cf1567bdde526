// The draft push: each dirty draft copied into the server's Drafts mailbox,
// the previous copy destroyed in the same call.
#include <vantle/sync/steps_push.hpp>

#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/sync/drafts.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "log.hpp"
#include "step_fail.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCreationId = "draft";

using detail::fail;

// An address list that is empty is left out: servers write a header field
// for every list they are given, and an empty "To:" is not a valid one.
void drop_if_empty(std::optional<std::vector<jmap::EmailAddress>>& list) {
  if (list && list->empty()) list.reset();
}

// The copy of a draft that was deleted while its push was in flight: nothing
// refers to it any more, so it goes again. The answer is not looked at; a
// copy left behind is only clutter in the Drafts mailbox.
asio::awaitable<void> destroy_leftover(AccountCtx& ctx, const std::string& server_id) {
  ctx.watched_drafts.take(server_id);
  jmap::Batch batch(*ctx.client);
  jmap::SetArgs args;
  args.account_id = ctx.account_id;
  args.destroy = {server_id};
  batch.email_set(std::move(args));
  if (auto reply = co_await run_batch(ctx, std::move(batch)); !reply)
    task_log.warn("zombie draft cleanup failed", {{"account", ctx.account_id}, {"error", reply.error().message()}});
}

// One draft's turn. Errors end the push; a draft that cannot go now is
// skipped with its warning.
StepResult push_draft(AccountCtx& ctx, const store::DraftRow& row, const std::string& mailbox_id) {
  if (ctx.draft_push_held(row.local_id)) {
    task_log.debug("draft push held until the server's edit of it is settled",
                   {{"account", ctx.account_id}, {"draft", row.local_id}});
    co_return StepOk{};
  }
  auto payload = json::deserialize_record_from_text<store::DraftPayload>(row.payload);
  if (!payload) {
    task_log.warn("unparsable draft payload; skipping push",
                  {{"account", ctx.account_id}, {"draft", row.local_id}, {"error", payload.error().display()}});
    co_return StepOk{};
  }

  jmap::Batch batch(*ctx.client);
  jmap::SetArgs args;
  args.account_id = ctx.account_id;
  args.create.emplace(kCreationId, email_create_from_draft(*payload, mailbox_id));
  if (row.server_email_id) args.destroy = {*row.server_email_id};
  const std::string call = batch.email_set(std::move(args));
  // The server would refuse the request as a whole, on every tick, and the
  // drafts saved after this one would never go.
  const std::uint64_t limit = ctx.client->limits().max_size_request;
  if (auto body = json::write(batch.request_body()); body && body->size() > limit) {
    task_log.warn("draft too large for the server's request limit; staying dirty",
                  {{"account", ctx.account_id}, {"draft", row.local_id}, {"size", body->size()}, {"limit", limit}});
    co_return StepOk{};
  }
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto answer = jmap::read_email_set(*reply, call);
  if (!answer) co_return fail(std::move(answer.error()));

  if (row.server_email_id) {
    if (auto kept = answer->not_destroyed.find(*row.server_email_id); kept != answer->not_destroyed.end())
      task_log.debug("prior draft copy not destroyed",
                     {{"account", ctx.account_id}, {"draft", row.local_id}, {"error_type", kept->second.type}});
  }
  const auto created = jmap::json_object_id(*answer, kCreationId);
  if (!created) {
    auto refused = answer->not_created.find(std::string(kCreationId));
    const std::string error_type = refused == answer->not_created.end() ? "unknown" : refused->second.type;
    task_log.warn("draft create rejected; staying dirty",
                  {{"account", ctx.account_id}, {"draft", row.local_id}, {"error_type", error_type}});
    co_return StepOk{};
  }
  const std::string server_id(*created);

  if (row.server_email_id) ctx.watched_drafts.take(*row.server_email_id);
  ctx.watched_drafts.put(server_id, PushedDraft{row.local_id, draft_content(*payload)});
  // One conditional write: the draft is clean only when its payload is still
  // the one pushed, so a save made while the request was in flight is never
  // lost or marked as on the server.
  auto after = co_await ctx.store.mark_draft_pushed(row.local_id, server_id, row.payload);
  if (!after) co_return fail(std::move(after.error()));
  if (*after == store::DraftAfterPush::gone) co_await destroy_leftover(ctx, server_id);
  co_return StepOk{};
}
}  // namespace

jmap::EmailCreate email_create_from_draft(const store::DraftPayload& payload, const std::string& mailbox_id) {
  // A reference without a blob was never uploaded: the server would refuse
  // the whole draft for it, and keep refusing it on every tick.
  std::vector<store::DraftAttachmentRef> uploaded;
  for (const auto& a : payload.attachments)
    if (!a.blob_id.empty()) uploaded.push_back(a);
  jmap::EmailCreate create = draft_email_create(draft_content(payload), uploaded, mailbox_id);
  drop_if_empty(create.to);
  drop_if_empty(create.cc);
  drop_if_empty(create.bcc);
  return create;
}

StepResult push_drafts(AccountCtx& ctx) {
  auto rows = co_await ctx.store.dirty_drafts(ctx.account_id);
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return StepOk{};
  auto mailbox = co_await load_mailboxes(ctx, jmap::MailboxRole::Drafts);
  if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
  if (!*mailbox) {
    task_log.warn("no drafts-role mailbox; draft push skipped", {{"account", ctx.account_id}});
    co_return StepOk{};
  }
  for (const auto& row : *rows)
    if (auto pushed = co_await push_draft(ctx, row, **mailbox); !pushed) co_return pushed;
  co_return StepOk{};
}

}  // namespace vantle::sync
