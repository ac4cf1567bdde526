// The push of queued local mail changes, and the revert of the e-mails
// whose change the server refused.
#include <vantle/sync/steps_push.hpp>

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/patch.hpp>
#include <vantle/json/text.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/drafts.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "log.hpp"
#include "step_fail.hpp"
#include "step_gets.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

using Rejections = std::vector<std::pair<std::string, jmap::SetError>>;

using detail::fail;

// A view of the queued operation for the patch builder; borrows from `op`.
jmap::PatchOp patch_op(const store::PendingOp& op) {
  jmap::PatchOp out{op.id, jmap::PatchOp::Destroy{}};
  std::visit(
      [&](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, store::KeywordsOp>) {
          out.change = jmap::PatchOp::Keywords{k.email_ids, k.add, k.remove};
        } else if constexpr (std::is_same_v<K, store::MoveOp>) {
          out.change = jmap::PatchOp::Move{k.email_ids, k.from_mailbox_id, k.to_mailbox_id};
        } else if constexpr (std::is_same_v<K, store::DestroyOp>) {
          out.change = jmap::PatchOp::Destroy{k.email_ids};
        } else if constexpr (std::is_same_v<K, store::MailboxesOp>) {
          out.change = jmap::PatchOp::Mailboxes{k.email_ids, k.add, k.remove};
        } else {
          out.change = jmap::PatchOp::Spam{k.email_ids, k.from_mailbox_id, k.spam};
        }
      },
      op.kind.op);
  return out;
}

// "a,b,c": a list as one log field.
std::string list_text(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::string patch_keys(const jmap::EmailSetChunk& chunk) {
  std::set<std::string> keys;
  for (const auto& [id, patch] : chunk.update)
    for (const auto& [path, value] : patch) keys.insert(path);
  return list_text(std::vector<std::string>(keys.begin(), keys.end()));
}

void log_batch(const AccountCtx& ctx, const jmap::PendingOpBatch& batch,
               const std::unordered_map<std::int64_t, std::string>& names) {
  std::vector<std::string> ids, types;
  for (const std::int64_t id : batch.op_ids) {
    ids.push_back(std::to_string(id));
    auto name = names.find(id);
    types.push_back(name == names.end() ? std::string() : name->second);
  }
  task_log.debug("pushing pending-op batch", {{"account", ctx.account_id},
                                              {"op_ids", list_text(ids)},
                                              {"op_types", list_text(types)},
                                              {"chunks", batch.chunks.size()}});
}

// What a method-level error of an Email/set call means for its chunk. The
// server refused the call as a whole without applying any of it; only its
// own temporary faults are worth sending again, and a call too large for it
// is sent again in halves. Any other refusal (invalidArguments, forbidden,
// accountReadOnly, …) would be refused again and hold every later change of
// the account behind it: it counts for every e-mail of the chunk, like a
// per-e-mail refusal.
enum class CallRefusal { retry_later, split, reject };

CallRefusal classify_call_refusal(const jmap::MethodError& error) {
  const auto* server = error.server();
  if (server && (server->error_type == "serverFail" || server->error_type == "serverUnavailable"))
    return CallRefusal::retry_later;
  if (server && server->error_type == "requestTooLarge") return CallRefusal::split;
  return CallRefusal::reject;
}

jmap::SetError set_error_of(const jmap::MethodError& error) {
  if (const auto* server = error.server())
    return jmap::SetError{.type = server->error_type, .description = server->description, .properties = {}};
  return jmap::SetError{.type = "serverFail", .description = error.message(), .properties = {}};
}

std::size_t chunk_objects(const jmap::EmailSetChunk& chunk) { return chunk.update.size() + chunk.destroy.size(); }

// What the chunk's e-mails take of an Email/set request: each update's id
// with its patch, each destroy's id (quotes, colons and commas counted).
std::size_t entry_bytes(const std::string& id, const jmap::PatchObject& patch) {
  std::size_t n = id.size() + 5;
  for (const auto& [path, value] : patch) {
    auto text = json::write(value);
    n += path.size() + 4 + (text ? text->size() : 0);
  }
  return n;
}

// The plan's chunks cut further where one would not fit in the server's
// maxSizeRequest (at least one e-mail a chunk), in order: a request the
// server refuses as a whole would be refused again on every pass, and hold
// every later change of the account behind it.
std::vector<jmap::EmailSetChunk> fit_request_size(const AccountCtx& ctx, std::vector<jmap::EmailSetChunk> chunks) {
  const std::size_t budget = id_bytes_budget(ctx);
  std::vector<jmap::EmailSetChunk> out;
  out.reserve(chunks.size());
  for (auto& chunk : chunks) {
    jmap::EmailSetChunk piece;
    std::size_t bytes = 0;
    const auto take = [&](std::size_t cost) {
      if (bytes > 0 && bytes + cost > budget) {
        out.push_back(std::move(piece));
        piece = {};
        bytes = 0;
      }
      bytes += cost;
    };
    for (auto& [id, patch] : chunk.update) {
      take(entry_bytes(id, patch));
      piece.update.emplace(id, std::move(patch));
    }
    for (auto& id : chunk.destroy) {
      take(id.size() + 3);
      piece.destroy.push_back(std::move(id));
    }
    if (bytes > 0) out.push_back(std::move(piece));
  }
  return out;
}

// The chunk in two halves of its updates and destroys.
std::pair<jmap::EmailSetChunk, jmap::EmailSetChunk> split_chunk(jmap::EmailSetChunk chunk) {
  std::pair<jmap::EmailSetChunk, jmap::EmailSetChunk> halves;
  const std::size_t half = chunk_objects(chunk) / 2;
  std::size_t n = 0;
  for (auto& [id, patch] : chunk.update)
    (n++ < half ? halves.first : halves.second).update.emplace(id, std::move(patch));
  for (auto& id : chunk.destroy) (n++ < half ? halves.first : halves.second).destroy.push_back(std::move(id));
  return halves;
}

// One Email/set call; the refused ids of the chunk are added to `rejected`
// (updates first, then destroys). A refusal the server reports for an id
// it was not sent is ignored. Fails only when the call is worth sending
// again later: the request failed as a whole, or the server had a fault of
// its own.
asio::awaitable<std::expected<void, SyncError>> send_chunk(AccountCtx& ctx, jmap::EmailSetChunk chunk,
                                                           Rejections& rejected) {
  task_log.debug("sending Email/set chunk", {{"account", ctx.account_id},
                                             {"updates", chunk.update.size()},
                                             {"destroys", chunk.destroy.size()},
                                             {"patch_keys", patch_keys(chunk)}});
  std::vector<std::string> destroyed = chunk.destroy;
  std::vector<std::string> updated;
  for (const auto& [id, patch] : chunk.update) updated.push_back(id);
  const std::size_t objects = chunk_objects(chunk);
  std::optional<jmap::EmailSetChunk> kept;
  if (objects > 1) kept = chunk;  // for the halves, should the server find it too large

  jmap::Batch batch(*ctx.client);
  jmap::SetArgs args;
  args.account_id = ctx.account_id;
  args.update = std::move(chunk.update);
  args.destroy = std::move(chunk.destroy);
  const std::string call = batch.email_set(std::move(args));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto answer = jmap::read_email_set(*reply, call);
  if (!answer) {
    const CallRefusal refusal = classify_call_refusal(answer.error());
    if (refusal == CallRefusal::retry_later) co_return fail(std::move(answer.error()));
    if (refusal == CallRefusal::split && kept) {
      task_log.info("Email/set chunk too large for the server; sending it in halves",
                    {{"account", ctx.account_id}, {"objects", objects}});
      auto halves = split_chunk(std::move(*kept));
      if (auto first = co_await send_chunk(ctx, std::move(halves.first), rejected); !first) co_return first;
      co_return co_await send_chunk(ctx, std::move(halves.second), rejected);
    }
    task_log.warn("server refused an Email/set call; its changes are rejected",
                  {{"account", ctx.account_id}, {"objects", objects}, {"error", answer.error().message()}});
    const jmap::SetError error = set_error_of(answer.error());
    for (auto& id : updated) rejected.emplace_back(std::move(id), error);
    for (auto& id : destroyed) rejected.emplace_back(std::move(id), error);
    co_return std::expected<void, SyncError>{};
  }
  const std::set<std::string> destroy_set(destroyed.begin(), destroyed.end());
  const std::set<std::string> update_set(updated.begin(), updated.end());
  for (auto& [id, error] : answer->not_updated)
    if (update_set.contains(id)) rejected.emplace_back(id, std::move(error));
  // A destruction the server answers with notFound is done: the e-mail is
  // gone, as asked (another device destroyed it first, or a sent draft's
  // copy went with its draft's next push). Nothing to revert or report.
  for (auto& [id, error] : answer->not_destroyed)
    if (destroy_set.contains(id) && error.type != "notFound") rejected.emplace_back(id, std::move(error));
  co_return std::expected<void, SyncError>{};
}

// The run's operations go back to the queue: the next pass sends them again.
asio::awaitable<void> requeue_after_failure(AccountCtx& ctx) {
  if (auto requeued = co_await ctx.store.requeue_inflight(ctx.account_id); !requeued)
    task_log.warn("requeue after failed push also failed",
                  {{"account", ctx.account_id}, {"error", requeued.error().message()}});
}

struct ServerVersions {
  std::vector<jmap::JmapEmail> emails;
  std::vector<std::string> not_found;
};

// The server's envelopes of `ids`, fetched within the request limits.
asio::awaitable<std::expected<ServerVersions, SyncError>> fetch_server_versions(AccountCtx& ctx,
                                                                                std::vector<std::string> ids) {
  auto got = co_await detail::get_by_ids<jmap::JmapEmail>(ctx, std::move(ids), "Email/get", detail::get_envelopes(ctx));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return ServerVersions{.emails = std::move(got->list), .not_found = std::move(got->not_found)};
}

// The refused e-mails get the server's version back. It is fetched while
// the run's operations are still in flight, so that a failed fetch leaves
// them queued (and the local copy as the user made it) for the next pass;
// the operations leave the queue in the same transaction that restores.
StepResult revert_rejections(AccountCtx& ctx, PassChanges& changes, const jmap::PendingOpBatch& batch,
                             const Rejections& rejected) {
  std::set<std::string> unique;
  for (const auto& [id, error] : rejected) unique.insert(id);
  auto fetched = co_await fetch_server_versions(ctx, std::vector<std::string>(unique.begin(), unique.end()));
  if (!fetched) {
    co_await requeue_after_failure(ctx);
    co_return std::unexpected(std::move(fetched.error()));
  }
  // An e-mail another device destroyed while the change waited is no refusal
  // of the change: the result (the e-mail gone here too) is what the server
  // holds, and the user is told so.
  const std::set<std::string> gone(fetched->not_found.begin(), fetched->not_found.end());
  Rejections refused;
  std::set<std::string> gone_rejected;
  for (const auto& [id, error] : rejected) {
    if (gone.contains(id))
      gone_rejected.insert(id);
    else
      refused.emplace_back(id, error);
  }
  auto touched = co_await ctx.store.settle_refused_push(ctx.account_id, batch.op_ids, email_rows(fetched->emails),
                                                        std::move(fetched->not_found));
  if (!touched) co_return fail(std::move(touched.error()));
  changes.changed_mailbox_ids.insert(touched->begin(), touched->end());

  std::string description;
  if (!refused.empty()) description = rejection_summary(refused);
  if (!gone_rejected.empty()) {
    if (!description.empty()) description += "; ";
    description += gone_from_server_summary(gone_rejected.size());
  }
  task_log.warn("server rejected queued mutations; reverted to server truth",
                {{"account", ctx.account_id}, {"rejected", rejected.size()}, {"description", description}});
  ctx.events.send(SyncEvent{SyncEvent::OpRejected{ctx.account_id, description}});
  co_return StepOk{};
}
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 16 deduces no aggregate's arguments (GCC does): the guide says it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The mailboxes a queued change puts its e-mails into. Every kind is named
// here, so that a kind added later cannot reach the server unchecked: a
// server takes a patch that sets an e-mail's only mailbox to a destroyed
// one and then deletes the e-mail as being in no mailbox.
std::vector<std::string> added_mailboxes(const store::PendingOp& op, std::optional<std::string_view> junk_id) {
  return std::visit(Overloaded{
                        [](const store::KeywordsOp&) { return std::vector<std::string>{}; },
                        [](const store::DestroyOp&) { return std::vector<std::string>{}; },
                        [](const store::MoveOp& m) { return std::vector<std::string>{m.to_mailbox_id}; },
                        [](const store::MailboxesOp& m) { return m.add; },
                        [&](const store::SpamOp& s) {
                          if (!s.spam) return std::vector<std::string>{s.from_mailbox_id};
                          if (junk_id) return std::vector<std::string>{std::string(*junk_id)};
                          return std::vector<std::string>{};
                        },
                    },
                    op.kind.op);
}

std::vector<std::string> op_email_ids(const store::PendingOp& op) {
  return std::visit([](const auto& k) { return k.email_ids; }, op.kind.op);
}

// The queued changes that would put their e-mails only into mailboxes the
// server no longer has leave the queue unsent, their e-mails back as the
// server holds them, and the user is told; returns the rest, a change that
// also adds a mailbox that is still there sent without the gone ones. No
// push may leave an e-mail in no mailbox: the server deletes it, and the
// user's mail is lost for a folder another device removed. The server is
// asked here, in this pass, because the stored mailboxes may be older than
// that removal.
SyncResult<std::vector<store::PendingOp>> drop_moves_into_gone_mailboxes(AccountCtx& ctx, PassChanges& changes,
                                                                         std::vector<store::PendingOp> ops,
                                                                         std::optional<std::string_view> junk_id) {
  std::set<std::string> targets;
  for (const auto& op : ops)
    for (auto& target : added_mailboxes(op, junk_id)) targets.insert(std::move(target));
  if (targets.empty()) co_return ops;
  auto got = co_await detail::get_by_ids<jmap::JmapMailbox>(
      ctx, std::vector<std::string>(targets.begin(), targets.end()), "Mailbox/get",
      detail::get_whole<&jmap::Batch::mailbox_get>(ctx));
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::set<std::string> gone_mailboxes(got->not_found.begin(), got->not_found.end());
  if (gone_mailboxes.empty()) co_return ops;

  std::vector<store::PendingOp> kept;
  std::vector<std::int64_t> dropped;
  std::set<std::string> emails;
  std::set<std::string> gone_targets;
  for (auto& op : ops) {
    const auto added = added_mailboxes(op, junk_id);
    const auto gone = std::count_if(added.begin(), added.end(),
                                    [&](const std::string& m) { return gone_mailboxes.contains(m); });
    if (gone == 0) {
      kept.push_back(std::move(op));
      continue;
    }
    if (static_cast<std::size_t>(gone) < added.size()) {
      // Only a restore adds more than one mailbox; what it adds that is
      // still there keeps its e-mails in a mailbox.
      auto& restore = std::get<store::MailboxesOp>(op.kind.op);
      std::erase_if(restore.add, [&](const std::string& m) { return gone_mailboxes.contains(m); });
      kept.push_back(std::move(op));
      continue;
    }
    dropped.push_back(op.id);
    gone_targets.insert(added.begin(), added.end());
    for (auto& id : op_email_ids(op)) emails.insert(std::move(id));
  }
  if (dropped.empty()) co_return kept;
  // In flight while the server's versions are fetched, as a refused run is:
  // a failure leaves them queued, and the local copy as the user made it.
  if (auto marked = co_await ctx.store.mark_ops_inflight(dropped); !marked) co_return fail(std::move(marked.error()));
  auto fetched = co_await fetch_server_versions(ctx, std::vector<std::string>(emails.begin(), emails.end()));
  if (!fetched) {
    co_await requeue_after_failure(ctx);
    co_return std::unexpected(std::move(fetched.error()));
  }
  auto touched = co_await ctx.store.settle_refused_push(ctx.account_id, dropped, email_rows(fetched->emails),
                                                        std::move(fetched->not_found));
  if (!touched) co_return fail(std::move(touched.error()));
  changes.changed_mailbox_ids.insert(touched->begin(), touched->end());

  auto stored = co_await ctx.store.list_mailboxes(ctx.account_id);
  if (!stored) co_return fail(std::move(stored.error()));
  std::vector<std::string> names;
  for (const auto& id : gone_targets) {
    auto m = std::find_if(stored->begin(), stored->end(), [&](const jmap::Mailbox& b) { return b.id == id; });
    auto removed = ctx.removed_mailbox_names.find(id);
    names.push_back(m != stored->end() ? m->name : removed != ctx.removed_mailbox_names.end() ? removed->second : id);
  }
  const std::string description = gone_folders_summary(names, emails.size());
  task_log.warn("queued moves into mailboxes the server no longer has; not sent",
                {{"account", ctx.account_id},
                 {"mailboxes", list_text(std::vector<std::string>(gone_targets.begin(), gone_targets.end()))},
                 {"emails", emails.size()}});
  ctx.events.send(SyncEvent{SyncEvent::OpRejected{ctx.account_id, description}});
  co_return kept;
}

}  // namespace

StepResult push_pending_ops(AccountCtx& ctx, PassChanges& changes) {
  if (ctx.config.push_gate && !ctx.config.push_gate()) co_return StepOk{};
  auto requeued = co_await ctx.store.requeue_inflight(ctx.account_id);
  if (!requeued) co_return fail(std::move(requeued.error()));
  if (*requeued > 0) task_log.info("requeued inflight ops", {{"account", ctx.account_id}, {"requeued", *requeued}});

  auto ops = co_await ctx.store.list_pending_ops(ctx.account_id);
  if (!ops) co_return fail(std::move(ops.error()));
  if (ops->empty()) co_return StepOk{};
  auto junk = co_await load_mailboxes(ctx, jmap::MailboxRole::Junk);
  if (!junk) co_return std::unexpected(std::move(junk.error()));
  std::optional<std::string_view> junk_id;
  if (*junk) junk_id = **junk;
  auto sendable = co_await drop_moves_into_gone_mailboxes(ctx, changes, std::move(*ops), junk_id);
  if (!sendable) co_return std::unexpected(std::move(sendable.error()));
  *ops = std::move(*sendable);
  if (ops->empty()) co_return StepOk{};

  const auto names = op_type_names(*ops);
  std::vector<jmap::PatchOp> views;
  views.reserve(ops->size());
  for (const auto& op : *ops) views.push_back(patch_op(op));
  const std::size_t chunk_size = std::max<std::uint32_t>(ctx.client->limits().max_objects_in_set, 1);
  auto plan = jmap::build_email_set_patch(views, junk_id, chunk_size);

  for (auto& batch : plan) {
    batch.chunks = fit_request_size(ctx, std::move(batch.chunks));
    log_batch(ctx, batch, names);
    if (auto marked = co_await ctx.store.mark_ops_inflight(batch.op_ids); !marked)
      co_return fail(std::move(marked.error()));
    Rejections rejected;
    for (auto& chunk : batch.chunks) {
      // Only a request that failed as a whole, or a fault of the server's
      // own, is tried again: a refusal would be refused again, and hold
      // every later change of the account behind it.
      if (auto sent = co_await send_chunk(ctx, std::move(chunk), rejected); !sent) {
        co_await requeue_after_failure(ctx);
        co_return std::unexpected(std::move(sent.error()));
      }
    }
    if (rejected.empty()) {
      if (auto acked = co_await ctx.store.ack_ops(batch.op_ids); !acked) co_return fail(std::move(acked.error()));
      continue;
    }
    if (auto reverted = co_await revert_rejections(ctx, changes, batch, rejected); !reverted) co_return reverted;
  }
  co_return StepOk{};
}

}  // namespace vantle::sync
