// Shared pieces of the sync steps.
#include <vantle/sync/step_helpers.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>

#include <vantle/base/log.hpp>

#include "log.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

// Used for the created half of changed_gets_email and, through email_envelope_properties, for gets
// by id such as get_envelopes, so a new e-mail is read with the same properties whichever way it
// is fetched.
constexpr std::string_view kEnvelopeProperties[] = {
    "id",      "blobId",    "threadId",  "mailboxIds", "keywords", "size", "receivedAt",    "sentAt",     "subject",
    "preview", "messageId", "inReplyTo", "from",       "to",       "cc",   "hasAttachment", "attachments"};

// All that can change of an e-mail on the server once it exists.
constexpr std::string_view kMarksProperties[] = {"id", "keywords", "mailboxIds"};

std::vector<std::string> to_strings(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

// Adds two gets behind a changes call already in the batch, one for the ids it reports created and
// one for those updated, and returns the call ids under which changed_objects later finds their
// answers. With the changes call that makes three calls in one request, which is why
// changed_gets_fit asks for room for three. No property list is set, so the objects come whole.
template <class Ref>
ChangedGets paired_gets(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx, Ref make_ref,
                        std::string (jmap::Batch::*add)(jmap::GetArgs)) {
  ChangedGets ids;
  for (auto [path, out] : {std::pair{"/created", &ids.created}, std::pair{"/updated", &ids.updated}}) {
    jmap::GetArgs args;
    args.account_id = ctx.account_id;
    // The ids are not known yet: the get points at a path in the answer of the changes call, which
    // the server resolves within the same request.
    args.ids_ref = make_ref(changes_call, path);
    *out = (batch.*add)(std::move(args));
  }
  return ids;
}
}  // namespace

// Sends the batch, which is used up by it, and tells the connection, when there is one, how the
// request went. Success means only that the request was answered; an error of a single call shows
// up when the caller reads that call from the reply.
asio::awaitable<std::expected<jmap::BatchResponse, SyncError>> run_batch(AccountCtx& ctx, jmap::Batch batch) {
  auto reply = co_await std::move(batch).send();
  if (!reply) {
    if (ctx.connection) ctx.connection->request_failed(reply.error());
    co_return std::unexpected(SyncError(std::move(reply.error())));
  }
  if (ctx.connection) ctx.connection->request_succeeded();
  // Has to come before the reply is moved out below. The watch ignores a missing state and signals
  // only when the state differs from the one it holds.
  ctx.session_watch->observe(reply->session_state);
  co_return std::move(*reply);
}

// A configured value wins, raised to at least 1, and is not held to the server's get limit here;
// bounded_changes_args does that. With 1000 configured and a limit of 500 this gives 1000, and the
// bounded call asks for 500.
std::uint32_t max_changes(const AccountCtx& ctx) {
  if (ctx.config.max_changes) return std::max<std::uint32_t>(*ctx.config.max_changes, 1);
  // As many as the gets riding along may name: every extra page of a
  // change list is a chance for a server that pages lossily to drop one.
  return std::max<std::uint32_t>(ctx.client->limits().max_objects_in_get, 1);
}

jmap::ChangesArgs changes_args(const AccountCtx& ctx, std::string since_state) {
  jmap::ChangesArgs args;
  args.account_id = ctx.account_id;
  args.since_state = std::move(since_state);
  args.max_changes = max_changes(ctx);
  return args;
}

std::expected<void, SyncError> check_changes_progress(std::string_view method, std::string_view since_state,
                                                      const jmap::ChangesResponse& changes) {
  // changes_cycles asks again from the new state for as long as there is more, so an unchanged
  // state would repeat the same request without end. An unchanged state with nothing more to come
  // is fine.
  if (changes.has_more_changes && changes.new_state == since_state)
    return std::unexpected(
        SyncError::protocol(std::string(method) + ": hasMoreChanges without a new state (" + changes.new_state + ")"));
  return {};
}

ChangedGets changed_gets_email(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  ChangedGets ids;
  // An updated e-mail is asked for its marks only: the sync fetches the
  // envelope afterwards of any it has not stored.
  for (auto [path, out, names] :
       {std::tuple{"/created", &ids.created, std::span<const std::string_view>(kEnvelopeProperties)},
        std::tuple{"/updated", &ids.updated, std::span<const std::string_view>(kMarksProperties)}}) {
    jmap::EmailGetArgs args;
    args.account_id = ctx.account_id;
    args.ids_ref = jmap::Batch::email_changes_ref(changes_call, path);
    args.properties = to_strings(names);
    *out = batch.email_get(std::move(args));
  }
  return ids;
}

ChangedGets changed_gets_mailbox(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  return paired_gets(batch, changes_call, ctx, &jmap::Batch::mailbox_changes_ref, &jmap::Batch::mailbox_get);
}
ChangedGets changed_gets_thread(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  return paired_gets(batch, changes_call, ctx, &jmap::Batch::thread_changes_ref, &jmap::Batch::thread_get);
}
ChangedGets changed_gets_contact_card(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  return paired_gets(batch, changes_call, ctx, &jmap::Batch::contact_card_changes_ref, &jmap::Batch::contact_card_get);
}
ChangedGets changed_gets_calendar(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  return paired_gets(batch, changes_call, ctx, &jmap::Batch::calendar_changes_ref, &jmap::Batch::calendar_get);
}
ChangedGets changed_gets_calendar_event(jmap::Batch& batch, const std::string& changes_call, const AccountCtx& ctx) {
  return paired_gets(batch, changes_call, ctx, &jmap::Batch::calendar_event_changes_ref,
                     &jmap::Batch::calendar_event_get);
}

std::span<const std::string_view> email_envelope_properties() { return kEnvelopeProperties; }
std::span<const std::string_view> email_marks_properties() { return kMarksProperties; }

// Callers put the update in the same SyncBatch as the changes or deletes that bring the store up
// to that state.
store::SyncStateUpdate sync_state_update(ObjectType type, std::string state) {
  store::SyncStateUpdate u;
  u.object_type = type;
  u.state = std::move(state);
  return u;
}

std::expected<std::string, SyncError> backfill_cursor_json(const BackfillCursor& cursor) {
  auto text = json::serialize_record_to_text(cursor);
  if (!text) return std::unexpected(SyncError::protocol("cannot serialize backfill cursor: " + text.error().display()));
  return std::move(*text);
}

// Counts every rejected change but names each distinct reason once: two "forbidden" and one
// "tooLarge" give "3 changes rejected by the server (forbidden; tooLarge)".
std::string rejection_summary(std::span<const std::pair<std::string, jmap::SetError>> rejected) {
  std::vector<std::string> parts;
  parts.reserve(rejected.size());
  for (const auto& [id, error] : rejected)
    parts.push_back(error.description ? error.type + ": " + *error.description : error.type);
  // std::unique drops only neighbouring duplicates, so equal reasons must be brought together
  // first. Sorting also makes the text independent of the order of the rejections.
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  const std::size_t n = rejected.size();
  return std::to_string(n) + (n == 1 ? " change" : " changes") + " rejected by the server (" + joined + ")";
}

std::string gone_from_server_summary(std::size_t messages) {
  return messages == 1 ? "1 message is gone from the server (deleted elsewhere); its change was dropped"
                       : std::to_string(messages) +
                             " messages are gone from the server (deleted elsewhere); their changes were dropped";
}

// Expects at least one name, since an empty list would leave a gap in the sentence. Names A, B and
// C with 2 messages give: the folders "A", "B" and "C" no longer exist; 2 messages stay where they
// were.
std::string gone_folders_summary(std::span<const std::string> names, std::size_t messages) {
  std::string folders;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", the ones between with a comma; for two names, i = 1 is
    // already the last.
    if (i > 0) folders += i + 1 == names.size() ? " and " : ", ";
    folders += "\"" + names[i] + "\"";
  }
  const bool one = names.size() == 1;
  return std::string(one ? "the folder " : "the folders ") + folders +
         (one ? " no longer exists" : " no longer exist") + "; " + std::to_string(messages) +
         (messages == 1 ? " message stays" : " messages stay") + " where " + (messages == 1 ? "it was" : "they were");
}

// Should an id occur twice, emplace keeps the type of the first operation.
std::unordered_map<std::int64_t, std::string> op_type_names(std::span<const store::PendingOp> ops) {
  std::unordered_map<std::int64_t, std::string> names;
  for (const auto& op : ops) names.emplace(op.id, op.kind.op_type());
  return names;
}

// Reads the system clock and not the context's clock, so a clock set in AccountCtx has no effect
// on it.
std::int64_t unix_now_secs() { return system_clock()->unix_now(); }

namespace detail {

// The objects stay raw JSON, so that a caller can decode them one by one and skip one that does
// not read instead of losing the whole answer.
std::expected<jmap::GetResponse<json::Value>, jmap::MethodError> read_get_values(const jmap::BatchResponse& reply,
                                                                                 std::string_view call_id,
                                                                                 std::string_view method) {
  return reply.get<json::Value>(call_id, method);
}

// None when the id is missing or not a string. Take it before the object is moved into decoding,
// as fill_calendars does, or a failed decode can no longer be logged by id.
std::optional<std::string> object_id(const json::Value& object) {
  const json::Value* id = object.find("id");
  if (const std::string* s = id ? id->if_string() : nullptr) return *s;
  return std::nullopt;
}

// The index places the object in the list even when it has no readable id.
void log_skipped_object(std::string_view account_id, std::string_view method, std::size_t index,
                        const std::optional<std::string>& id, const json::JsonError& error) {
  task_log.warn(
      "unreadable object in get response skipped",
      {{"account", account_id}, {"method", method}, {"index", index}, {"id", id}, {"error", error.display()}});
}

}  // namespace detail

}  // namespace vantle::sync
