// The small shared pieces every sync step builds its calls and store
// updates from: sending a batch, the /changes arguments, the paired /get
// calls that follow a /changes call, reading a /get answer object by object,
// sync-state rows, the backfill cursor text and the rejection text.
// Called from the account task that owns the context.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/get.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/json/record.hpp>
#include <vantle/store/pending_ops.hpp>
#include <vantle/store/sync_batch.hpp>
#include <vantle/sync/backfill_cursor.hpp>
#include <vantle/sync/context.hpp>

namespace vantle::sync {

// Sends the batch; the answer's sessionState goes to the session watch.
// Errors: Jmap, wrapping the send's JmapError unchanged (the watch then
// hears nothing).
boost::asio::awaitable<std::expected<jmap::BatchResponse, SyncError>> run_batch(AccountCtx& ctx, jmap::Batch batch);

// The maxChanges of every /changes call: the configured value, else
// maxObjectsInGet of the server, at least 1.
std::uint32_t max_changes(const AccountCtx& ctx);

// accountId, sinceState and maxChanges of a /changes call.
jmap::ChangesArgs changes_args(const AccountCtx& ctx, std::string since_state);

// Fails when the server says it has more changes but its state did not
// move: asking again would loop for ever.
std::expected<void, SyncError> check_changes_progress(std::string_view method, std::string_view since_state,
                                                      const jmap::ChangesResponse& changes);

// The two /get calls that fetch what a /changes call (`changes_call`, in the
// same batch) reports created and updated; they follow each other. Destroyed
// ids are read from the /changes answer itself.
struct ChangedGets {
  std::string created;  // call id of the get of the created ids
  std::string updated;  // … of the updated ids
};
ChangedGets changed_gets_email(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);
ChangedGets changed_gets_mailbox(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);
ChangedGets changed_gets_thread(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);
ChangedGets changed_gets_contact_card(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);
ChangedGets changed_gets_calendar(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);
ChangedGets changed_gets_calendar_event(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx);

// The properties the e-mail fetches ask for: envelopes without bodies.
std::span<const std::string_view> email_envelope_properties();
// The properties an updated e-mail is fetched with when it is stored: the
// only ones a server changes of an existing e-mail.
std::span<const std::string_view> email_marks_properties();

// One sync_state row to write with the objects it describes; no cursor.
store::SyncStateUpdate sync_state_update(ObjectType type, std::string state);

// {"anchor":"…","position":N}, then "lastId" and "receivedBefore" when set.
// Protocol "cannot serialize backfill cursor: …".
std::expected<std::string, SyncError> backfill_cursor_json(const BackfillCursor& cursor);

// "3 changes rejected by the server (forbidden: read-only; notFound)".
std::string rejection_summary(std::span<const std::pair<std::string, jmap::SetError>> rejected);
// The refusal of changes to e-mails that another device destroyed meanwhile:
// "1 message is gone from the server (deleted elsewhere); its change was
// dropped", "3 messages are gone from the server …; their changes …".
std::string gone_from_server_summary(std::size_t messages);
// Moves that were not sent because their folders were removed on the server:
// "the folder \"Projects\" no longer exists; 2 messages stay where they were";
// two or more names as "\"A\", \"B\" and \"C\"" with "the folders … no longer exist".
std::string gone_folders_summary(std::span<const std::string> names, std::size_t messages);

// Operation id -> "keywords", "move", "destroy" or "spam", for the push's log.
std::unordered_map<std::int64_t, std::string> op_type_names(std::span<const store::PendingOp> ops);

// The system clock in whole seconds since 1970; 0 before that.
std::int64_t unix_now_secs();

// A /get answer read object by object. One object that does not read (a
// server bug, an extension the client does not know) is logged and left out
// instead of failing the answer, and with it every later pass of the
// account; the answer's own shape must still be right.
template <class T>
struct FetchedObjects {
  std::string state;
  std::vector<T> list;
  std::vector<std::string> not_found;
  // The objects left out: the ids of those that had one, and how many had
  // none. A caller that deletes what the server did not list must spare them.
  std::vector<std::string> skipped_ids;
  std::size_t skipped_without_id = 0;

  bool complete() const { return skipped_ids.empty() && skipped_without_id == 0; }
};

namespace detail {
// The answer with its objects as values; MethodError as BatchResponse::get.
std::expected<jmap::GetResponse<json::Value>, jmap::MethodError> read_get_values(const jmap::BatchResponse& reply,
                                                                                 std::string_view call_id,
                                                                                 std::string_view method);
// The object's `id` when it is a string.
std::optional<std::string> object_id(const json::Value& object);
// Logs one left-out object.
void log_skipped_object(std::string_view account_id, std::string_view method, std::size_t index,
                        const std::optional<std::string>& id, const json::JsonError& error);
}  // namespace detail

// The objects of a /get answer (of `method`) read as T, one by one, each
// that does not read logged and counted out.
template <class T>
FetchedObjects<T> decode_objects(FetchedObjects<json::Value> values, std::string_view method,
                                 std::string_view account_id) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return values;
  } else {
    FetchedObjects<T> out;
    out.state = std::move(values.state);
    out.not_found = std::move(values.not_found);
    out.skipped_ids = std::move(values.skipped_ids);
    out.skipped_without_id = values.skipped_without_id;
    out.list.reserve(values.list.size());
    for (std::size_t i = 0; i < values.list.size(); ++i) {
      json::Value& object = values.list[i];
      std::optional<std::string> id = detail::object_id(object);  // the decode moves the strings out
      auto read = json::deserialize_record_from_value<T>(std::move(object));
      if (read) {
        out.list.push_back(std::move(*read));
        continue;
      }
      detail::log_skipped_object(account_id, method, i, id, read.error());
      if (id)
        out.skipped_ids.push_back(std::move(*id));
      else
        ++out.skipped_without_id;
    }
    return out;
  }
}

namespace detail {

template <class T>
std::expected<FetchedObjects<T>, jmap::MethodError> decode_get(
    std::expected<jmap::GetResponse<json::Value>, jmap::MethodError> values, std::string_view method,
    std::string_view account_id) {
  if (!values) return std::unexpected(std::move(values.error()));
  FetchedObjects<json::Value> got;
  got.state = std::move(values->state);
  got.not_found = std::move(values->not_found);
  got.list = std::move(values->list);
  return decode_objects<T>(std::move(got), method, account_id);
}

}  // namespace detail

// The answer to `call_id` read as a /get of `method` with elements T.
// Errors: the MethodError of BatchResponse::get (Server, NotFound, Decode of
// the answer as a whole).
template <class T>
std::expected<FetchedObjects<T>, jmap::MethodError> read_objects(const jmap::BatchResponse& reply,
                                                                 std::string_view call_id, std::string_view method,
                                                                 std::string_view account_id) {
  return detail::decode_get<T>(detail::read_get_values(reply, call_id, method), method, account_id);
}

// read_objects, with the answer taken out of `reply` rather than copied;
// for a reply read once.
template <class T>
std::expected<FetchedObjects<T>, jmap::MethodError> take_objects(jmap::BatchResponse& reply, std::string_view call_id,
                                                                 std::string_view method, std::string_view account_id) {
  return detail::decode_get<T>(reply.take_get<json::Value>(call_id, method), method, account_id);
}

}  // namespace vantle::sync
