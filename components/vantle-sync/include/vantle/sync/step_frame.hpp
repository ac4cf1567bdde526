// The frame every sync step is built on: the request limits it reads
// (ids per get, bytes per request, calls per request), the /changes
// arguments, the decision that a refused state means a full fetch, and the
// changes cycles with their back-referenced gets, each written with its new
// state in one store transaction. Run on the account's task with the
// context it lends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/arguments.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/method_error.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/sync_batch.hpp>
#include <vantle/sync/context.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/step_helpers.hpp>

namespace vantle::sync {

template <class T>
using SyncResult = boost::asio::awaitable<std::expected<T, SyncError>>;

// The ids of every object a /get may name: maxObjectsInGet, at least 1.
std::uint32_t get_chunk_size(const AccountCtx& ctx);

// What a request leaves for the ids it names, below maxSizeRequest: the
// envelope, the call and its property list take well under 4 KiB.
std::size_t id_bytes_budget(const AccountCtx& ctx);

// Calls in one request: the server's maxCallsInRequest, at least 1.
std::uint32_t calls_per_request(const AccountCtx& ctx);

// The /changes arguments, with maxChanges never above what one /get of the
// created (or updated) ids may name.
jmap::ChangesArgs bounded_changes_args(const AccountCtx& ctx, std::string since_state);

// Whether a failed "<type>/changes" call means the stored state is of no use
// and the type is to be fetched in full. cannotCalculateChanges is logged at
// info; invalidArguments (how some servers refuse a state they no longer
// know) at warn, and it counts only once a day per type unless its
// description names the state (sinceState, or `since_state` itself): it may
// be about something else, and a full fetch on every retry would follow.
// Anything else: false, nothing logged.
bool changes_need_full_fetch(AccountCtx& ctx, std::string_view type, std::string_view since_state,
                             const jmap::MethodError& error);

// `ids` cut into runs of at most `max_count` ids whose text stays within
// `max_bytes` (at least one id per run), in order.
std::vector<std::span<const std::string>> chunk_ids(std::span<const std::string> ids, std::size_t max_count,
                                                    std::size_t max_bytes);

// Adds the get of one chunk of ids to a batch; gives the call's id.
using ChunkGet = std::function<std::string(jmap::Batch&, std::vector<std::string>)>;
// Takes the objects of one request before the next request is sent.
using FetchedSink = std::function<boost::asio::awaitable<std::expected<void, SyncError>>(FetchedObjects<json::Value>)>;

// The objects named by `ids`, in order: gets of at most maxObjectsInGet
// ids, as many gets in one request as maxCallsInRequest allows and as fit
// in maxSizeRequest (each get's ids and its call's own text, beside the
// request's envelope). `sink` receives each request's objects (with what
// the server did not find and what did not read) before the next request
// is sent, so only one request's worth is held at a time; it never sees an
// empty request. Errors: Jmap, Method, and the sink's.
boost::asio::awaitable<std::expected<void, SyncError>> fetch_by_ids(AccountCtx& ctx, std::span<const std::string> ids,
                                                                    std::string_view method, const ChunkGet& add,
                                                                    const FetchedSink& sink);

// Adds what `more` holds to `into`: objects, the ids not found and those
// left out; the state is the first one given.
void append_fetched(FetchedObjects<json::Value>& into, FetchedObjects<json::Value> more);

// Whether the two gets of a changes cycle fit in its request beside the
// changes call (maxCallsInRequest of at least 3). When they do not, the
// cycle asks for the changes alone and fetches the objects by id after.
bool changed_gets_fit(const AccountCtx& ctx);

// The answer to one changes request: the changes call of a type with,
// when they fit (`gets` set), the gets of the created and updated objects
// by reference.
struct ChangesRound {
  jmap::BatchResponse reply;
  std::optional<ChangedGets> gets;
  jmap::ChangesResponse answer;
};

// A type followed by its /changes; instances are constants.
using ChangesBuilder = std::string (jmap::Batch::*)(jmap::ChangesArgs);
using ChangedGetsBuilder = ChangedGets (*)(jmap::Batch&, const std::string&, const AccountCtx&);
struct ChangesCalls {
  ObjectType type;
  std::string_view type_name;  // "Email", …
  ChangesBuilder add_changes;
  ChangedGetsBuilder add_gets;
};

// Puts what one answer names into the cycle's store batch (objects and
// deletions), and records what the pass announces. Errors end the cycles.
using CycleFill =
    std::function<boost::asio::awaitable<std::expected<void, SyncError>>(ChangesRound&, store::SyncBatch&)>;
// What the cycles run instead when the server cannot use the state; empty:
// no fall-back, the refusal is the step's error.
using FullFetch = std::function<StepResult()>;

// Changes cycles from `since_state` while the server has more: each one
// request and one store transaction holding what `fill` put in and the
// cycle's new state, so a later failure keeps the earlier cycles; the next
// cycle's request goes out while a cycle is written. A state the server
// cannot use (logged by changes_need_full_fetch) ends the cycles
// in `full_fetch`. Errors: Jmap, Method, Store, Protocol (more changes
// without a new state), and those of `fill` and `full_fetch`.
StepResult changes_cycles(AccountCtx& ctx, const ChangesCalls& calls, std::string since_state, const CycleFill& fill,
                          const FullFetch& full_fetch);

}  // namespace vantle::sync
