// The draft conflict fork.
#include <vantle/sync/draft_fork.hpp>

#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/sync/drafts.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "log.hpp"
#include "step_fail.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

// Settles drafts whose watched server copy was destroyed or updated remotely, working from the id
// sets in PassChanges. fork_conflicted_draft empties each set and handles destroyed copies before
// updated ones. An updated copy is fetched and compared with the content last recorded in
// ctx.watched_drafts; if it differs, a clean draft takes over the server's content, while a dirty
// one has the server's version saved as a separate email. Ids that fail or have to wait go back
// into their set, so they are still there for a later run.
constexpr std::string_view kCreationId = "draft";
// textBody lists the parts and bodyValues holds their text, so first_text_value needs both. A
// content property missing here would reach draft_payload_from_email as absent and make an
// unchanged copy look edited.
constexpr std::string_view kServerCopyProperties[] = {"id",         "blobId",   "threadId",   "receivedAt", "keywords",
                                                      "mailboxIds", "subject",  "from",       "to",         "cc",
                                                      "bcc",        "textBody", "bodyValues", "attachments"};

// done finishes with the id; later is no error, but sends the id back into the set while the loop
// goes on with the others.
enum class Settled : std::uint8_t { done, later };
using SettleResult = asio::awaitable<std::expected<Settled, SyncError>>;

using detail::fail;

// Emptying the set up front lets the caller put ids back into it while it walks the returned list.
std::vector<std::string> take_all(std::set<std::string>& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  ids.clear();
  return out;
}

// The copy is gone on the server: a clean draft goes too; a dirty one keeps
// its edits and forgets the copy, so the next push creates a new one.
SettleResult settle_destroyed(AccountCtx& ctx, const std::string& server_id) {
  // take removes the entry before the store is asked, so each failure path below has to put it
  // back, or the retry would find nothing watched and report done.
  auto watched = ctx.watched_drafts.take(server_id);
  if (!watched) co_return Settled::done;
  auto row = co_await ctx.store.get_draft(watched->local_id);
  if (!row) {
    ctx.watched_drafts.put(server_id, std::move(*watched));  // for the retry
    co_return fail(std::move(row.error()));
  }
  // The local draft no longer exists, so the entry stays removed.
  if (!*row) co_return Settled::done;
  store::DraftRow draft = std::move(**row);
  if (draft.dirty) {
    draft.server_email_id.reset();
    if (auto saved = co_await ctx.store.save_draft(std::move(draft)); !saved) {
      ctx.watched_drafts.put(server_id, std::move(*watched));
      co_return fail(std::move(saved.error()));
    }
  } else if (auto deleted = co_await ctx.store.delete_draft(draft.local_id); !deleted) {
    ctx.watched_drafts.put(server_id, std::move(*watched));
    co_return fail(std::move(deleted.error()));
  }
  co_return Settled::done;
}

// Has three outcomes: an error, an empty optional when the server returns no such email, or the
// email itself. Callers must check both layers before they use it.
asio::awaitable<std::expected<std::optional<jmap::JmapEmail>, SyncError>> fetch_server_copy(
    AccountCtx& ctx, const std::string& server_id) {
  jmap::Batch batch(*ctx.client);
  jmap::EmailGetArgs args;
  args.account_id = ctx.account_id;
  args.ids = std::vector<std::string>{server_id};
  args.properties = std::vector<std::string>(std::begin(kServerCopyProperties), std::end(kServerCopyProperties));
  args.fetch_text_body_values = true;
  // This limit is why a body value can come back truncated, which text_body_incomplete reports
  // later.
  args.max_body_value_bytes = ctx.config.max_body_value_bytes;
  // The call id picks this answer out of the reply and must be taken before the batch is moved
  // into run_batch.
  const std::string call = batch.email_get(std::move(args));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto got = read_objects<jmap::JmapEmail>(*reply, call, "Email/get", ctx.account_id);
  if (!got) co_return fail(std::move(got.error()));
  if (got->list.empty()) co_return std::optional<jmap::JmapEmail>();
  co_return std::optional<jmap::JmapEmail>(std::move(got->list.front()));
}

// A clean draft follows the server. A server copy without its whole text
// (cut at maxBodyValueBytes, or with none) must not empty or cut the local
// draft, which keeps its own text then.
SettleResult refresh_clean_draft(AccountCtx& ctx, const std::string& server_id, store::DraftRow draft,
                                 const jmap::JmapEmail& email, DraftContent server) {
  // Two versions are kept apart from here: merged goes into the local payload, while server stays
  // exactly as fetched for the watched entry.
  DraftContent merged = server;
  if (text_body_incomplete(email) || server.text_body.empty()) {
    merged.text_body = stored_text_body(draft.payload);
    if (!merged.text_body.empty())
      task_log.warn("server copy of a draft lacks its full text; local text kept",
                    {{"account", ctx.account_id}, {"draft", draft.local_id}});
  }
  auto text = refresh_draft_payload(draft.payload, merged);
  if (!text) co_return std::unexpected(SyncError::protocol("cannot refresh draft payload: " + text.error().display()));
  draft.payload = std::move(*text);
  draft.server_email_id = server_id;
  draft.dirty = false;
  // Saving comes before set_content: if it fails, the watched content is still the old one, so a
  // retry sees the difference again and repeats the refresh.
  if (auto saved = co_await ctx.store.save_draft(std::move(draft)); !saved) co_return fail(std::move(saved.error()));
  // Records the server's content, not merged, because settle_updated compares the next fetch with
  // it. With local text "Hello world" and a copy cut to "Hello", the payload keeps "Hello world"
  // and "Hello" is recorded; recording merged would make the same copy look changed on every
  // fetch.
  ctx.watched_drafts.set_content(server_id, std::move(server));
  co_return Settled::done;
}

// Both sides changed: the server's version is kept as a conflicted copy in
// the Drafts mailbox; the local edits replace the watched copy at the next
// push. Until the copy exists the push is held (the copy stays unsettled),
// or it would overwrite the other side's edit.
SettleResult fork_dirty_draft(AccountCtx& ctx, const std::string& server_id, const std::string& local_id,
                              const jmap::JmapEmail& email, DraftContent server) {
  auto drafts = co_await load_mailboxes(ctx, jmap::MailboxRole::Drafts);
  if (!drafts) co_return std::unexpected(std::move(drafts.error()));
  if (!*drafts) {
    task_log.warn("no drafts-role mailbox; conflict fork skipped", {{"account", ctx.account_id}});
    co_return Settled::later;
  }
  jmap::Batch batch(*ctx.client);
  jmap::SetArgs args;
  args.account_id = ctx.account_id;
  // The creation id is the key under which the answer reports this email, as created or as
  // refused, so both lookups below use the same constant.
  args.create.emplace(kCreationId, conflict_copy_email(server, attachment_refs(email), **drafts));
  const std::string call = batch.email_set(std::move(args));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto answer = jmap::read_email_set(*reply, call);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!jmap::json_object_id(*answer, kCreationId)) {
    auto refused = answer->not_created.find(std::string(kCreationId));
    // The answer may list the id neither as created nor as refused; that counts as a refusal too,
    // with this text as the logged reason.
    const std::string why = refused == answer->not_created.end() ? std::string("no created id in the answer")
                                                                 : refused->second.type;
    task_log.warn("conflicted copy refused by the server; local draft held back",
                  {{"account", ctx.account_id}, {"draft", local_id}, {"error", why}});
    co_return Settled::later;
  }
  task_log.info("remote draft edit conflicted with local edits; forked server copy",
                {{"account", ctx.account_id}, {"draft", local_id}});
  // Reached only once the copy has been created. From now on this server content counts as known,
  // so another update report with equal content does not fork a second time.
  ctx.watched_drafts.set_content(server_id, std::move(server));
  co_return Settled::done;
}

SettleResult settle_updated(AccountCtx& ctx, const std::string& server_id) {
  // get leaves the entry in place, unlike take in settle_destroyed, so the error returns below
  // have nothing to restore.
  auto watched = ctx.watched_drafts.get(server_id);
  if (!watched) co_return Settled::done;
  auto row = co_await ctx.store.get_draft(watched->local_id);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row) {
    // Without a local draft there is nothing to refresh or fork, so the server copy is no longer
    // watched.
    ctx.watched_drafts.take(server_id);
    co_return Settled::done;
  }
  auto email = co_await fetch_server_copy(ctx, server_id);
  if (!email) co_return std::unexpected(std::move(email.error()));
  if (!*email) co_return Settled::done;  // gone meanwhile; the destroy will be reported
  DraftContent server = draft_payload_from_email(**email);
  // Equal content: the change was our own push, or only keywords or
  // mailboxes moved (the copy was read elsewhere).
  if (server == watched->content) co_return Settled::done;
  if (!(*row)->dirty)
    co_return co_await refresh_clean_draft(ctx, server_id, std::move(**row), **email, std::move(server));
  co_return co_await fork_dirty_draft(ctx, server_id, watched->local_id, **email, std::move(server));
}
}  // namespace

StepResult fork_conflicted_draft(AccountCtx& ctx, PassChanges& changes) {
  const auto destroyed = take_all(changes.remote_destroyed_drafts);
  for (std::size_t i = 0; i < destroyed.size(); ++i) {
    auto settled = co_await settle_destroyed(ctx, destroyed[i]);
    if (!settled) {
      // Puts back the failed id and those not yet tried. With five ids and a failure at i = 2, ids
      // 2, 3 and 4 return and 0 and 1 stay settled. The updated set has not been touched at this
      // point.
      changes.remote_destroyed_drafts.insert(destroyed.begin() + static_cast<std::ptrdiff_t>(i), destroyed.end());
      co_return std::unexpected(std::move(settled.error()));
    }
  }
  const auto updated = take_all(changes.remote_updated_drafts);
  for (std::size_t i = 0; i < updated.size(); ++i) {
    auto settled = co_await settle_updated(ctx, updated[i]);
    if (!settled) {
      // Ids put back earlier in this loop as later are already in the set and stay there beside
      // these.
      changes.remote_updated_drafts.insert(updated.begin() + static_cast<std::ptrdiff_t>(i), updated.end());
      co_return std::unexpected(std::move(settled.error()));
    }
    if (*settled == Settled::later) changes.remote_updated_drafts.insert(updated[i]);
  }
  co_return StepOk{};
}

}  // namespace vantle::sync
