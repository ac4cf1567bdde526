// Changes cycles, fetches by id and anchored query listings of the contact,
// calendar and event steps.
#include "steps_pim_common.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <vantle/base/log.hpp>
#include <vantle/sync/step_frame.hpp>
#include "log.hpp"

namespace vantle::sync::pim {

namespace asio = boost::asio;

namespace {

// How often one listing may find its anchor deleted before it gives up: each
// miss steps back one id, so a listing of an account that is emptied while
// it runs still ends.
constexpr std::size_t kMaxAnchorMisses = 64;

// The created ids, then the updated ones, each once.
std::vector<std::string> changed_ids(const jmap::ChangesResponse& answer) {
  // The views in `seen` point into the strings of `answer`, not into `ids`, whose growth would
  // move its strings about. With created a, b and updated b, c the result is a, b, c.
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (const auto* list : {&answer.created, &answer.updated})
    for (const auto& id : *list)
      if (seen.insert(id).second) ids.push_back(id);
  return ids;
}
}  // namespace

// Hands changes_cycles a fill callback that turns one round of changes into objects and passes
// them to kind.fill with the destroyed ids. The callbacks hold `ctx` and `kind` by reference, so
// both must outlive the awaited coroutine.
StepResult run_changes(AccountCtx& ctx, const ChangesKind& kind, std::string since, bool may_fall_back) {
  const ChangesCalls calls{kind.type, kind.type_name, kind.add_changes, kind.changed_gets};
  // The gets ride along by result reference when they fit beside the
  // changes call (which never names more ids than one get may ask for);
  // otherwise they follow with explicit ids.
  const CycleFill fill = [&ctx, &kind](ChangesRound& round, store::SyncBatch& write) -> asio::awaitable<StepOk> {
    Objects objects;
    if (round.gets) {
      for (const std::string* call : {&round.gets->created, &round.gets->updated}) {
        auto got = read_objects<json::Value>(round.reply, *call, kind.get.method, ctx.account_id);
        if (!got) co_return fail(std::move(got.error()));
        std::move(got->list.begin(), got->list.end(), std::back_inserter(objects));
      }
    } else {
      // Destroyed ids are left out of this fetch; they go to kind.fill as bare ids below.
      const std::vector<std::string> ids = changed_ids(round.answer);
      const ObjectsSink collect = [&objects](Objects got) -> asio::awaitable<StepOk> {
        std::move(got.begin(), got.end(), std::back_inserter(objects));
        co_return StepOk{};
      };
      if (auto fetched = co_await fetch_objects(ctx, kind.get, ids, collect); !fetched) co_return fetched;
    }
    // Reached only once both gets, or the whole fetch, have succeeded, so a failed read returns
    // before kind.fill has put anything into `write`. The destroyed ids are moved out here, so
    // round.answer must not be read for them afterwards.
    kind.fill(ctx, std::move(objects), std::move(round.answer.destroyed), write);
    co_return StepOk{};
  };
  FullFetch full_fetch;
  // Without may_fall_back the callback is passed on default-constructed, so kind.full_fetch cannot
  // be reached through it.
  if (may_fall_back) full_fetch = [&ctx, &kind] { return kind.full_fetch(ctx); };
  co_return co_await changes_cycles(ctx, calls, std::move(since), fill, full_fetch);
}

namespace {
// The get of one chunk of ids, every property.
ChunkGet chunk_get(const AccountCtx& ctx, const GetKind& kind) {
  // The closure keeps references to `ctx` and `kind`, so it must not outlive either. It returns
  // the call id under which the get's answer is later looked up in the reply.
  return [&ctx, &kind](jmap::Batch& batch, std::vector<std::string> chunk) {
    jmap::GetArgs args;
    args.account_id = ctx.account_id;
    args.ids = std::move(chunk);
    return (batch.*kind.add)(std::move(args));
  };
}
}  // namespace

// Passes only the object lists on to `sink`; the state and the not-found ids of each answer are
// dropped. A caller that needs the not-found ids has to use fetch_by_ids itself, as
// fetch_every_object does. `ids` is a span, so its storage must stay alive until the coroutine
// ends.
asio::awaitable<StepOk> fetch_objects(AccountCtx& ctx, const GetKind& kind, std::span<const std::string> ids,
                                      const ObjectsSink& sink) {
  const ChunkGet add = chunk_get(ctx, kind);
  const FetchedSink take = [&sink](FetchedObjects<json::Value> got) { return sink(std::move(got.list)); };
  co_return co_await fetch_by_ids(ctx, ids, kind.method, add, take);
}

// Reads the state from a get that asks for no objects, so the answer stays small however large the
// account is.
asio::awaitable<std::expected<std::string, SyncError>> current_state(AccountCtx& ctx, const GetKind& kind) {
  jmap::Batch batch(*ctx.client);
  jmap::GetArgs args;
  args.account_id = ctx.account_id;
  // Present but empty asks for no objects. Left unset, the ids would ask for every object, which
  // is what get_every_object relies on.
  args.ids = std::vector<std::string>{};
  const std::string call = (batch.*kind.add)(std::move(args));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto got = read_objects<json::Value>(*reply, call, kind.method, ctx.account_id);
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->state);
}

// Tries one get without ids first. Only when the server refuses that as too large does it take the
// state, list the ids through `list_ids` and fetch them in chunks.
asio::awaitable<std::expected<FetchedObjects<json::Value>, SyncError>> get_every_object(AccountCtx& ctx,
                                                                                        const GetKind& kind,
                                                                                        IdLister list_ids) {
  {
    jmap::Batch batch(*ctx.client);
    jmap::GetArgs args;
    args.account_id = ctx.account_id;
    const std::string call = (batch.*kind.add)(std::move(args));
    auto reply = co_await run_batch(ctx, std::move(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto got = read_objects<json::Value>(*reply, call, kind.method, ctx.account_id);
    // Points into the error held by `got`, so it has to be examined before that error is moved
    // out.
    const auto* server = got ? nullptr : got.error().server();
    // Success and every failure other than requestTooLarge end here; only that one refusal falls
    // through to the chunked path.
    if (!server || server->error_type != "requestTooLarge") {
      if (!got) co_return fail(std::move(got.error()));
      co_return std::move(*got);
    }
  }
  task_log.info(std::string(kind.method) + " of every object refused as too large; fetching them in chunks",
                {{"account", ctx.account_id}});
  // The state is taken before the ids are listed. A change made during the listing or the fetch is
  // then newer than the stored state, and a later changes call from it reports that change again.
  // In the opposite order such a change could be missed for good.
  auto state = co_await current_state(ctx, kind);
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto ids = co_await list_ids(ctx);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  FetchedObjects<json::Value> out;
  out.state = std::move(*state);
  const ObjectsSink collect = [&out](Objects got) -> asio::awaitable<StepOk> {
    std::move(got.begin(), got.end(), std::back_inserter(out.list));
    co_return StepOk{};
  };
  if (auto fetched = co_await fetch_objects(ctx, kind, *ids, collect); !fetched)
    co_return std::unexpected(std::move(fetched.error()));
  co_return out;
}

// Replays the changes page by page into a set and returns what is left, in sorted order. If the
// first page creates a and b, and the second updates c and destroys a, the result is b, c.
asio::awaitable<std::expected<std::vector<std::string>, SyncError>> list_ids_by_changes(
    AccountCtx& ctx, std::string_view type_name, std::string (jmap::Batch::*add_changes)(jmap::ChangesArgs)) {
  const std::string method = std::string(type_name) + "/changes";
  std::set<std::string> ids;
  std::string since;
  for (;;) {
    jmap::Batch batch(*ctx.client);
    const std::string call = (batch.*add_changes)(bounded_changes_args(ctx, since));
    auto reply = co_await run_batch(ctx, std::move(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto answer = jmap::read_changes(*reply, call, method);
    if (!answer) co_return fail(std::move(answer.error()));
    // Checked before the page is used, because the loop has no round limit of its own: apart from
    // errors it ends only when the server reports no more changes.
    if (auto moved = check_changes_progress(method, since, *answer); !moved)
      co_return std::unexpected(std::move(moved.error()));
    // Inserting comes before erasing, so an id that one page names both as updated and as
    // destroyed ends up absent.
    for (const auto* list : {&answer->created, &answer->updated}) ids.insert(list->begin(), list->end());
    for (const auto& id : answer->destroyed) ids.erase(id);
    if (!answer->has_more_changes) break;
    since = std::move(answer->new_state);
  }
  co_return std::vector<std::string>(ids.begin(), ids.end());
}

// Walks the query window by window, each anchored on the last id of the window before, and hands
// newly seen ids to `sink`. Anchoring on an id rather than a position keeps the place when earlier
// entries come or go meanwhile.
asio::awaitable<std::expected<Listing, SyncError>> list_query_ids(AccountCtx& ctx, std::string_view query_method,
                                                                  QueryAdder add_query, const IdsSink& sink,
                                                                  std::optional<std::uint64_t>* total) {
  std::vector<std::string> listed;                     // in the order the windows gave them
  std::unordered_map<std::string, std::size_t> place;  // id -> its index in `listed`
  std::optional<std::size_t> anchor;                   // index of the anchor; none: from the start
  // Counted over the whole listing and not reset by a window that succeeds; the 65th miss ends it
  // with an error.
  std::size_t misses = 0;
  for (;;) {
    jmap::Batch batch(*ctx.client);
    const std::string call = add_query(batch, ctx, anchor ? std::optional<std::string>(listed[*anchor]) : std::nullopt);
    auto reply = co_await run_batch(ctx, std::move(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto window = jmap::read_query(*reply, call, query_method);
    if (!window) {
      const auto* server = window.error().server();
      if (anchor && server && server->error_type == "anchorNotFound") {
        // Deleted on the server since it was listed. The ids before it were
        // listed already; the window after the one before it holds the rest.
        if (++misses > kMaxAnchorMisses)
          co_return std::unexpected(
              SyncError::protocol(std::string(query_method) + ": the listing kept losing its anchor"));
        // If a, b, c are listed and c is gone, the next try anchors on b. When index 0 is lost
        // too, the query restarts without an anchor, and `place` filters out the ids already
        // handed on.
        anchor = *anchor == 0 ? std::nullopt : std::optional<std::size_t>(*anchor - 1);
        continue;
      }
      co_return fail(std::move(window.error()));
    }
    if (window->ids.empty()) co_return Listing::complete;

    std::vector<std::string> fresh;
    for (const std::string& id : window->ids)
      if (place.emplace(id, listed.size()).second) {
        // The index was taken from listed.size() just before this push, so `place` and `listed`
        // agree. Nothing is removed from `listed`, which keeps stored indexes valid; a repeated id
        // keeps its first index.
        listed.push_back(id);
        fresh.push_back(id);
      }
    const std::size_t last = place.at(window->ids.back());
    // With the anchor at index 4, a window ending in the id at index 4 or lower would lead to the
    // same or an earlier query again, so the loop has to stop.
    if (anchor && last <= *anchor) {
      task_log.warn(std::string(query_method) + ": the window did not move past its anchor; the listing stops here",
                    {{"account", ctx.account_id}, {"listed", listed.size()}});
      co_return Listing::stalled;
    }
    // The latest total wins. It stays untouched when the server sends none or when the first
    // window is empty.
    if (total && window->total) *total = *window->total;
    // Awaited before the next window is requested, so a sink failure ends the listing, and `sink`
    // is not called with an empty list.
    if (!fresh.empty())
      if (auto taken = co_await sink(std::move(fresh)); !taken) co_return std::unexpected(std::move(taken.error()));
    // A window at position 100 with 50 ids and a total of 150 ends the listing without another
    // query. Where no total is sent, the empty window above ends it.
    if (window->total && window->position + window->ids.size() >= *window->total) co_return Listing::complete;
    anchor = last;
  }
}

// For callers that cannot use a partial listing: a stall becomes an error here. Ids handed to
// `sink` before the stall have been processed by then.
asio::awaitable<StepOk> list_every_query_id(AccountCtx& ctx, std::string_view query_method, QueryAdder add_query,
                                            const IdsSink& sink) {
  auto listed = co_await list_query_ids(ctx, query_method, add_query, sink);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (*listed == Listing::stalled)
    co_return std::unexpected(
        SyncError::protocol(std::string(query_method) + ": the window did not move past its anchor"));
  co_return StepOk{};
}

// Fetches and writes each window of ids as it is listed, and returns the ids whose stored copies
// should remain. The flag in the result is false after a stall; an id absent from the kept set may
// then simply not have been listed, so its absence proves no deletion.
asio::awaitable<std::expected<FetchedEvery, SyncError>> fetch_every_object(AccountCtx& ctx, const ListedKind& kind,
                                                                           const PageWriter& write_page) {
  std::set<std::string> kept;
  std::size_t unreadable = 0;
  const ChunkGet add = chunk_get(ctx, kind.get);
  const IdsSink fetch_window = [&](std::vector<std::string> ids) -> asio::awaitable<StepOk> {
    std::set<std::string> stored;
    std::set<std::string> not_found;
    const FetchedSink store_page = [&](FetchedObjects<json::Value> got) -> asio::awaitable<StepOk> {
      not_found.insert(got.not_found.begin(), got.not_found.end());
      auto written = co_await write_page(std::move(got.list));
      if (!written) co_return std::unexpected(std::move(written.error()));
      // Counts the ids write_page reports as written, not those fetched, so an object that arrived
      // but was not written falls to the check below.
      stored.insert(written->begin(), written->end());
      co_return StepOk{};
    };
    if (auto fetched = co_await fetch_by_ids(ctx, ids, kind.get.method, add, store_page); !fetched) co_return fetched;
    // What the server listed and still has stays stored, also when its copy
    // did not read (or did not come): only what it no longer finds goes.
    kept.insert(stored.begin(), stored.end());
    for (std::string& id : ids) {
      // For a window a, b, c with a stored and b not found, only c goes on: it is counted as
      // unreadable and kept, leaving a and c.
      if (stored.contains(id) || not_found.contains(id)) continue;
      ++unreadable;
      kept.insert(std::move(id));
    }
    co_return StepOk{};
  };
  auto listed = co_await list_query_ids(ctx, kind.query_method, kind.add_query, fetch_window);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (unreadable > 0)
    task_log.warn(std::string(kind.get.method) + ": listed objects did not read; their stored copies are kept",
                  {{"account", ctx.account_id}, {"count", unreadable}});
  co_return FetchedEvery{std::move(kept), *listed == Listing::complete};
}

}  // namespace vantle::sync::pim
