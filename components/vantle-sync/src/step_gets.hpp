// The generic gets of the steps: objects fetched by id in chunks within the
// request limits, the objects a changes answer names, and a type's current
// state. Used on the account's task only.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/sync/step_frame.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "step_fail.hpp"

namespace vantle::sync::detail {

// The objects named by `ids` (fetch_by_ids), all of them read as T;
// `add` adds the get of one chunk to a batch and returns its call id.
template <class T, class Add>
SyncResult<FetchedObjects<T>> get_by_ids(AccountCtx& ctx, std::vector<std::string> ids, std::string method, Add add) {
  FetchedObjects<json::Value> all;
  const FetchedSink collect = [&all](FetchedObjects<json::Value> got) -> boost::asio::awaitable<StepOk> {
    append_fetched(all, std::move(got));
    co_return StepOk{};
  };
  const ChunkGet get = std::move(add);
  if (auto fetched = co_await fetch_by_ids(ctx, ids, method, get, collect); !fetched)
    co_return std::unexpected(std::move(fetched.error()));
  co_return decode_objects<T>(std::move(all), method, ctx.account_id);
}

// A get of the chunk's e-mails with the envelope properties.
inline auto get_envelopes(const AccountCtx& ctx) {
  return [&ctx](jmap::Batch& batch, std::vector<std::string> chunk) {
    jmap::EmailGetArgs args;
    args.account_id = ctx.account_id;
    args.ids = std::move(chunk);
    const auto names = email_envelope_properties();
    args.properties = std::vector<std::string>(names.begin(), names.end());
    return batch.email_get(std::move(args));
  };
}

// What a changes answer names, created then updated: read from the two gets
// of its request, or, when they did not fit in it, fetched by id.
template <class T, class Add>
SyncResult<std::vector<T>> changed_objects(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                           const std::optional<ChangedGets>& gets, const jmap::ChangesResponse& answer,
                                           std::string method, Add add) {
  std::vector<T> out;
  if (gets) {
    for (const std::string* call : {&gets->created, &gets->updated}) {
      auto got = read_objects<T>(reply, *call, method, ctx.account_id);
      if (!got) co_return fail(std::move(got.error()));
      std::move(got->list.begin(), got->list.end(), std::back_inserter(out));
    }
    co_return out;
  }
  std::vector<std::string> ids = answer.created;
  ids.insert(ids.end(), answer.updated.begin(), answer.updated.end());
  if (ids.empty()) co_return out;
  auto got = co_await get_by_ids<T>(ctx, std::move(ids), std::move(method), std::move(add));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->list);
}

// A get of the chunk's ids with every property; for the types read whole.
template <std::string (jmap::Batch::*Get)(jmap::GetArgs)>
auto get_whole(const AccountCtx& ctx) {
  return [&ctx](jmap::Batch& batch, std::vector<std::string> chunk) {
    jmap::GetArgs args;
    args.account_id = ctx.account_id;
    args.ids = std::move(chunk);
    return (batch.*Get)(std::move(args));
  };
}

// The server's current state of a type: a get of no ids (sent as []).
template <class T, class Args, std::string (jmap::Batch::*Get)(Args)>
SyncResult<std::string> current_state(AccountCtx& ctx, std::string method) {
  jmap::Batch batch(*ctx.client);
  Args args;
  args.account_id = ctx.account_id;
  args.ids = std::vector<std::string>{};
  args.properties = std::vector<std::string>{"id"};
  const std::string call = (batch.*Get)(std::move(args));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto got = read_objects<T>(*reply, call, method, ctx.account_id);
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->state);
}

}  // namespace vantle::sync::detail
