// The step frame: request limits, /changes arguments, the full-fetch
// decision and the changes cycles every pull step runs.
#include <vantle/sync/step_frame.hpp>

#include <algorithm>
#include <iterator>

#include <vantle/base/log.hpp>

#include "log.hpp"
#include "step_fail.hpp"
#include "wait_all.hpp"

namespace vantle::sync {

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

using detail::fail;

// What one get call costs a request beside its ids: the method name, the
// account, the property list and the JSON around them.
constexpr std::size_t kGetCallBytes = 512;

// The text of the ids as a request names them: quotes and a comma each.
std::size_t id_bytes(std::span<const std::string> ids) {
  std::size_t n = 0;
  for (const auto& id : ids) n += id.size() + 3;
  return n;
}

// One changes request from `since_state` as sent and answered, before its
// answer is read.
struct SentRound {
  jmap::BatchResponse reply;
  std::string changes_call;
  std::optional<ChangedGets> gets;
};

SyncResult<SentRound> send_round(AccountCtx& ctx, const ChangesCalls& calls, const std::string& since_state) {
  jmap::Batch batch(*ctx.client);
  std::string changes_call = (batch.*calls.add_changes)(bounded_changes_args(ctx, since_state));
  std::optional<ChangedGets> gets;
  if (changed_gets_fit(ctx)) gets = calls.add_gets(batch, changes_call, ctx);
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return SentRound{std::move(*reply), std::move(changes_call), std::move(gets)};
}

// The answer of a changes request from `since_state`. None: the server
// cannot use the state and the caller is to fetch the type in full (only
// with `may_fall_back`).
std::expected<std::optional<ChangesRound>, SyncError> read_round(AccountCtx& ctx, const ChangesCalls& calls,
                                                                 const std::string& since_state, bool may_fall_back,
                                                                 SentRound sent) {
  const std::string method = std::string(calls.type_name) + "/changes";
  auto answer = jmap::read_changes(sent.reply, sent.changes_call, method);
  if (!answer) {
    if (may_fall_back && changes_need_full_fetch(ctx, calls.type_name, since_state, answer.error()))
      return std::nullopt;
    return fail(std::move(answer.error()));
  }
  if (auto moved = check_changes_progress(method, since_state, *answer); !moved)
    return std::unexpected(std::move(moved.error()));
  return ChangesRound{std::move(sent.reply), std::move(sent.gets), std::move(*answer)};
}

SyncResult<void> commit_batch(AccountCtx& ctx, store::SyncBatch batch) {
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(batch)); !applied)
    co_return fail(std::move(applied.error()));
  co_return std::expected<void, SyncError>{};
}

}  // namespace

std::uint32_t get_chunk_size(const AccountCtx& ctx) {
  return std::max<std::uint32_t>(ctx.client->limits().max_objects_in_get, 1);
}

std::size_t id_bytes_budget(const AccountCtx& ctx) {
  const std::uint64_t limit = ctx.client->limits().max_size_request;
  const std::uint64_t budget = limit > 8192 ? limit - 4096 : limit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(budget, 1));
}

std::uint32_t calls_per_request(const AccountCtx& ctx) {
  return std::max<std::uint32_t>(ctx.client->limits().max_calls_in_request, 1);
}

jmap::ChangesArgs bounded_changes_args(const AccountCtx& ctx, std::string since_state) {
  jmap::ChangesArgs args = changes_args(ctx, std::move(since_state));
  args.max_changes = std::min(args.max_changes.value_or(get_chunk_size(ctx)), get_chunk_size(ctx));
  return args;
}

bool changes_need_full_fetch(AccountCtx& ctx, std::string_view type, std::string_view since_state,
                             const jmap::MethodError& error) {
  switch (jmap::changes_fallback(error)) {
    case jmap::ChangesFallback::cannot_calculate:
      task_log.info(std::string(type) + "/changes: cannotCalculateChanges; reconciling", {{"account", ctx.account_id}});
      return true;
    case jmap::ChangesFallback::invalid_state: {
      // invalidArguments may be about anything in the call. Unless it names
      // the state, it is taken for a refused state at most once a day per
      // type: a server that answers so for another reason would otherwise
      // cost a full fetch on every retry.
      const std::optional<std::string>& text = error.server()->description;
      const bool names_state = text && (text->find("sinceState") != std::string::npos ||
                                        (!since_state.empty() && text->find(since_state) != std::string::npos));
      const std::int64_t now = ctx.clock->unix_now();
      auto last = ctx.invalid_arguments_fallbacks.find(type);
      if (!names_state && last != ctx.invalid_arguments_fallbacks.end() && now - last->second < kSecondsPerDay) {
        task_log.warn(std::string(type) + "/changes: invalidArguments again; not reconciling again today",
                      {{"account", ctx.account_id}, {"error", error.message()}});
        return false;
      }
      ctx.invalid_arguments_fallbacks.insert_or_assign(std::string(type), now);
      task_log.warn(std::string(type) + "/changes: stored state refused as invalid; reconciling",
                    {{"account", ctx.account_id}, {"error", error.message()}});
      return true;
    }
    case jmap::ChangesFallback::none: break;
  }
  return false;
}

std::vector<std::span<const std::string>> chunk_ids(std::span<const std::string> ids, std::size_t max_count,
                                                    std::size_t max_bytes) {
  // Each id costs its text, its quotes and a comma (escapes aside, which
  // ids do not need).
  constexpr std::size_t kPerId = 3;
  max_count = std::max<std::size_t>(max_count, 1);
  std::vector<std::span<const std::string>> out;
  std::size_t begin = 0;
  while (begin < ids.size()) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    while (end < ids.size() && end - begin < max_count) {
      const std::size_t cost = ids[end].size() + kPerId;
      if (end > begin && bytes + cost > max_bytes) break;
      bytes += cost;
      ++end;
    }
    out.push_back(ids.subspan(begin, end - begin));
    begin = end;
  }
  return out;
}

void append_fetched(FetchedObjects<json::Value>& into, FetchedObjects<json::Value> more) {
  if (into.state.empty()) into.state = std::move(more.state);
  std::move(more.list.begin(), more.list.end(), std::back_inserter(into.list));
  std::move(more.not_found.begin(), more.not_found.end(), std::back_inserter(into.not_found));
  std::move(more.skipped_ids.begin(), more.skipped_ids.end(), std::back_inserter(into.skipped_ids));
  into.skipped_without_id += more.skipped_without_id;
}

boost::asio::awaitable<std::expected<void, SyncError>> fetch_by_ids(AccountCtx& ctx, std::span<const std::string> ids,
                                                                    std::string_view method, const ChunkGet& add,
                                                                    const FetchedSink& sink) {
  const std::size_t per_request = calls_per_request(ctx);
  const std::size_t budget = id_bytes_budget(ctx);
  // One get alone must fit with its own text; a request holds as many as
  // fit together.
  const std::size_t per_get = budget > 2 * kGetCallBytes ? budget - kGetCallBytes
                                                         : std::max<std::size_t>(budget / 2, 1);
  const auto chunks = chunk_ids(ids, get_chunk_size(ctx), per_get);
  std::size_t at = 0;
  while (at < chunks.size()) {
    jmap::Batch batch(*ctx.client);
    std::vector<std::string> calls;
    std::size_t bytes = 0;
    while (at < chunks.size() && calls.size() < per_request) {
      const std::size_t cost = id_bytes(chunks[at]) + kGetCallBytes;
      if (!calls.empty() && bytes + cost > budget) break;
      bytes += cost;
      calls.push_back(add(batch, std::vector<std::string>(chunks[at].begin(), chunks[at].end())));
      ++at;
    }
    auto reply = co_await run_batch(ctx, std::move(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    FetchedObjects<json::Value> got;
    for (const std::string& call : calls) {
      auto one = read_objects<json::Value>(*reply, call, method, ctx.account_id);
      if (!one) co_return fail(std::move(one.error()));
      append_fetched(got, std::move(*one));
    }
    if (auto taken = co_await sink(std::move(got)); !taken) co_return taken;
  }
  co_return std::expected<void, SyncError>{};
}

bool changed_gets_fit(const AccountCtx& ctx) { return calls_per_request(ctx) >= 3; }

StepResult changes_cycles(AccountCtx& ctx, const ChangesCalls& calls, std::string since_state, const CycleFill& fill,
                          const FullFetch& full_fetch) {
  auto sent = co_await send_round(ctx, calls, since_state);
  for (;;) {
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto round = read_round(ctx, calls, since_state, static_cast<bool>(full_fetch), std::move(*sent));
    if (!round) co_return std::unexpected(std::move(round.error()));
    if (!*round) co_return co_await full_fetch();
    store::SyncBatch write;
    if (auto filled = co_await fill(**round, write); !filled) co_return filled;
    auto& answer = (*round)->answer;
    write.sync_states.push_back(sync_state_update(calls.type, answer.new_state));
    if (!answer.has_more_changes) {
      if (auto applied = co_await commit_batch(ctx, std::move(write)); !applied) co_return applied;
      co_return StepOk{};
    }
    // The next cycle's request goes out while this cycle is written: the
    // writer writes one page while the server answers the next. The answer
    // is read, and the next page filled from the store, only once this one
    // is stored; when the write fails, the cycles end there and the answer
    // is dropped unread. A failed request surfaces after the write.
    since_state = std::move(answer.new_state);
    auto [applied, next] = co_await detail::both(commit_batch(ctx, std::move(write)),
                                                 send_round(ctx, calls, since_state));
    if (!applied) co_return applied;
    sent = std::move(next);
  }
}

}  // namespace vantle::sync
