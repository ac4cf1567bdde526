// What the contact, calendar and event steps share: changes cycles with the
// fall-back to a full fetch, objects fetched by id within the server's
// request limits, and a query listed window by window from an anchor.
// Used on the account's task only.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/batch.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/sync_batch.hpp>
#include <vantle/sync/context.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/step_frame.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "step_fail.hpp"

namespace vantle::sync::pim {

using Objects = std::vector<json::Value>;

using detail::fail;

// A get method of one type.
struct GetKind {
  std::string_view method;  // "ContactCard/get"
  std::string (jmap::Batch::*add)(jmap::GetArgs);
};

// One type followed by /changes. Instances are constants that outlive
// every step.
struct ChangesKind {
  ObjectType type;
  std::string_view type_name;  // "ContactCard"
  GetKind get;
  std::string (jmap::Batch::*add_changes)(jmap::ChangesArgs);
  ChangedGets (*changed_gets)(jmap::Batch&, const std::string&, const AccountCtx&);
  // Puts one cycle's objects (the created, then the updated) and the
  // destroyed ids into the cycle's store batch.
  void (*fill)(AccountCtx& ctx, Objects objects, std::vector<std::string> destroyed, store::SyncBatch& write);
  // What a changes run that may fall back runs instead.
  StepResult (*full_fetch)(AccountCtx& ctx);
};

// Changes cycles from `since` until the server has no more, each written
// with its new state in one transaction. With `may_fall_back`, a state the
// server cannot follow on from (cannotCalculateChanges, or invalidArguments
// from servers that answer so for a state they do not know) ends the run in
// the full fetch; without, it is the step's error.
StepResult run_changes(AccountCtx& ctx, const ChangesKind& kind, std::string since, bool may_fall_back);

// The objects of `ids`, fetched within the request limits (fetch_by_ids);
// `sink` receives each request's objects before the next request is sent,
// so only one request's worth is held at a time.
using ObjectsSink = std::function<boost::asio::awaitable<StepOk>(Objects)>;
boost::asio::awaitable<StepOk> fetch_objects(AccountCtx& ctx, const GetKind& kind, std::span<const std::string> ids,
                                             const ObjectsSink& sink);

// Every object of a type that is read whole (mailboxes, calendars), with
// the state they are at: one get with ids null. A server may refuse that
// (requestTooLarge) when it holds more than maxObjectsInGet of them; the
// ids are then listed by `list_ids` and fetched within the limits, after
// the state is read (what changes meanwhile is caught by the changes from
// it).
using IdLister = boost::asio::awaitable<std::expected<std::vector<std::string>, SyncError>> (*)(AccountCtx& ctx);
boost::asio::awaitable<std::expected<FetchedObjects<json::Value>, SyncError>> get_every_object(AccountCtx& ctx,
                                                                                               const GetKind& kind,
                                                                                               IdLister list_ids);

// The ids a type's changes from the empty state name: for types with no
// query method.
boost::asio::awaitable<std::expected<std::vector<std::string>, SyncError>> list_ids_by_changes(
    AccountCtx& ctx, std::string_view type_name, std::string (jmap::Batch::*add_changes)(jmap::ChangesArgs));

// The state of a type now: its get with an empty id list.
boost::asio::awaitable<std::expected<std::string, SyncError>> current_state(AccountCtx& ctx, const GetKind& kind);

// Adds the query call of one window: from the start, or from the id after
// `anchor`, with the total asked for.
using QueryAdder = std::string (*)(jmap::Batch& batch, const AccountCtx& ctx, std::optional<std::string> anchor);

// The QueryAdder of a query method with no filter and the server's order.
template <class Args, std::string (jmap::Batch::*add)(Args)>
std::string anchored_query(jmap::Batch& batch, const AccountCtx& ctx, std::optional<std::string> anchor) {
  Args args;
  args.account_id = ctx.account_id;
  args.calculate_total = true;
  if (anchor) {
    args.anchor = std::move(anchor);
    args.anchor_offset = 1;
  }
  return (batch.*add)(std::move(args));
}
// Every id the query lists, window by window, each window starting after
// the last id listed, until a window is empty or the listing reaches the
// total. A server may cap each window as it likes. `sink` receives each
// window's ids not listed before. When the anchor has been deleted on the
// server meanwhile, the listing goes on from the id listed before it. A
// window after an anchor that does not move past it (a server that ignores
// the anchor would hand out the same window for ever) ends the listing
// short: `stalled`, logged, the ids after it never listed. `total`, when
// given, is set to the server's total of each window (when it gives one)
// before the sink sees the window.
enum class Listing { complete, stalled };
using IdsSink = std::function<boost::asio::awaitable<StepOk>(std::vector<std::string>)>;
boost::asio::awaitable<std::expected<Listing, SyncError>> list_query_ids(AccountCtx& ctx, std::string_view query_method,
                                                                         QueryAdder add_query, const IdsSink& sink,
                                                                         std::optional<std::uint64_t>* total = nullptr);
// The same with a stalled listing the step's error: for callers that take
// what was not listed for gone.
boost::asio::awaitable<StepOk> list_every_query_id(AccountCtx& ctx, std::string_view query_method, QueryAdder add_query,
                                                   const IdsSink& sink);

// A type whose full fetch lists its ids by query and gets them page by page.
struct ListedKind {
  std::string_view query_method;  // "ContactCard/query"
  QueryAdder add_query;
  GetKind get;
};
// Stores one request's objects; gives the ids it stored.
using Written = boost::asio::awaitable<std::expected<std::vector<std::string>, SyncError>>;
using PageWriter = std::function<Written(Objects)>;

// The ids of store rows, in order.
template <class Row>
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.id);
  return ids;
}
// Every object the query lists, fetched (list_query_ids, fetch_by_ids) and
// stored page by page; gives the ids to keep: those stored, and those listed
// whose copy did not read or did not come (their stored copies stay; a
// warning gives how many). Only what the get no longer finds is left out.
// What a failure leaves stored stays; so does what a stalled listing
// stored, with `complete` false: the caller then deletes nothing.
struct FetchedEvery {
  std::set<std::string> kept;
  bool complete = true;
};
boost::asio::awaitable<std::expected<FetchedEvery, SyncError>> fetch_every_object(AccountCtx& ctx,
                                                                                  const ListedKind& kind,
                                                                                  const PageWriter& write_page);

}  // namespace vantle::sync::pim
