// Building and sending a batch of method calls.
#include <vantle/jmap/batch.hpp>

#include <algorithm>
#include <map>
#include <span>

#include <vantle/base/log.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

#include "authenticated.hpp"
#include "log.hpp"

namespace vantle::jmap {

namespace asio = boost::asio;

namespace {
// Collects JMAP method calls and sends them in as few requests as the server's call limit and the
// links between calls allow. The typed builders go through add, which converts and checks the
// arguments and returns a call id; a later call can use that id through the reference helpers. A
// conversion failure is remembered in error_ and surfaces in send, before any request goes out.
// send has split_calls cut the list, posts the parts one after another and merges their replies.
constexpr std::string_view kMail = mail_capability;
constexpr std::string_view kCalendars = calendars_capability;
constexpr std::string_view kContacts = contacts_capability;
}  // namespace

// The id is the number of calls stored so far: c0, then c1. A call that fails to convert is not
// stored, so the next one gets the same id, but send then refuses the batch as a whole. using_
// holds views, so the capability text must outlive the batch, as the constants above do.
template <class Args>
std::string Batch::add(std::string_view method, std::string_view capability, const Args& args) {
  std::string call_id = "c" + std::to_string(calls_.size());
  // Declared even when the call fails to convert, as the server would need it.
  using_.insert(capability);
  json::Value tree = json::serialize_record_to_value(args);
  // The tree is checked now (strings must be UTF-8) so that the failure is
  // the caller's, before anything is sent.
  if (auto text = json::write(tree); !text) {
    // Only the first failure is kept; one is enough for send to refuse the batch.
    if (!error_) error_ = "cannot serialize " + std::string(method) + " args: " + text.error().display();
    return call_id;
  }
  calls_.push_back(Invocation{std::string(method), std::move(tree), call_id});
  return call_id;
}

// Each builder pairs a method name with the capability that defines it. The URN ends up in the
// request's using list, without which a server rejects the method as unknown.
std::string Batch::mailbox_get(GetArgs a) { return add("Mailbox/get", kMail, a); }
std::string Batch::mailbox_changes(ChangesArgs a) { return add("Mailbox/changes", kMail, a); }
std::string Batch::mailbox_query(MailboxQueryArgs a) { return add("Mailbox/query", kMail, a); }
std::string Batch::email_get(EmailGetArgs a) { return add("Email/get", kMail, a); }
std::string Batch::email_query(EmailQueryArgs a) { return add("Email/query", kMail, a); }
std::string Batch::email_changes(ChangesArgs a) { return add("Email/changes", kMail, a); }
std::string Batch::email_set(SetArgs a) { return add("Email/set", kMail, a); }
std::string Batch::thread_get(GetArgs a) { return add("Thread/get", kMail, a); }
std::string Batch::thread_changes(ChangesArgs a) { return add("Thread/changes", kMail, a); }
std::string Batch::calendar_get(GetArgs a) { return add("Calendar/get", kCalendars, a); }
std::string Batch::calendar_changes(ChangesArgs a) { return add("Calendar/changes", kCalendars, a); }
std::string Batch::calendar_event_get(GetArgs a) { return add("CalendarEvent/get", kCalendars, a); }
std::string Batch::calendar_event_changes(ChangesArgs a) { return add("CalendarEvent/changes", kCalendars, a); }
std::string Batch::calendar_event_query(CalendarEventQueryArgs a) { return add("CalendarEvent/query", kCalendars, a); }
std::string Batch::contact_card_get(GetArgs a) { return add("ContactCard/get", kContacts, a); }
std::string Batch::contact_card_changes(ChangesArgs a) { return add("ContactCard/changes", kContacts, a); }
std::string Batch::contact_card_query(ContactCardQueryArgs a) { return add("ContactCard/query", kContacts, a); }
std::string Batch::address_book_get(GetArgs a) { return add("AddressBook/get", kContacts, a); }
std::string Batch::address_book_changes(ChangesArgs a) { return add("AddressBook/changes", kContacts, a); }

namespace {
// A server resolves a reference only when both the call id and the method name match the earlier
// response, so each helper below must be given an id from the builder of the same method.
ResultReference ref(std::string call_id, const char* method, std::string path) {
  return ResultReference{std::move(call_id), method, std::move(path)};
}
}  // namespace

ResultReference Batch::email_query_ref(std::string id, std::string path) {
  return ref(std::move(id), "Email/query", std::move(path));
}
ResultReference Batch::email_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "Email/changes", std::move(path));
}
ResultReference Batch::mailbox_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "Mailbox/changes", std::move(path));
}
ResultReference Batch::thread_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "Thread/changes", std::move(path));
}
ResultReference Batch::contact_card_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "ContactCard/changes", std::move(path));
}
ResultReference Batch::calendar_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "Calendar/changes", std::move(path));
}
ResultReference Batch::calendar_event_changes_ref(std::string id, std::string path) {
  return ref(std::move(id), "CalendarEvent/changes", std::move(path));
}

namespace {

// The capabilities are those of the whole batch, so one part of a split batch may declare more
// than its own calls use. The calls are copied, which leaves the batch's list intact.
json::Value body_of(std::span<const Invocation> calls, const std::set<std::string_view>& capabilities) {
  json::Array uses;
  for (std::string_view u : capabilities) uses.emplace_back(u);
  json::Object body;
  body.insert_or_assign("methodCalls", invocations_to_value({calls.begin(), calls.end()}));
  body.insert_or_assign("using", std::move(uses));
  return json::Value(std::move(body));
}

// One POST of a request body, holding one permit from before the first
// attempt until the reply is decoded or has failed.
asio::awaitable<std::expected<BatchResponse, JmapError>> post(const JmapClient& client, const json::Value& tree) {
  // Serialized once, ahead of the permit and the attempts: a failure here takes no permit, and a
  // retry sends the same text.
  auto body = json::write(tree);
  if (!body) co_return std::unexpected(JmapError::protocol("cannot serialize request: " + body.error().display()));

  // Waits while the permitted number of requests is in flight. The one permit covers a retry after
  // a 401 as well.
  auto permit = co_await client.request_semaphore().acquire();
  if (!permit) co_return std::unexpected(JmapError::protocol("request semaphore closed"));

  const ClientSettings& settings = client.settings();
  const AuthProvider& auth = *client.auth();
  // The lambda captures by reference; what it uses lives in this frame, which lasts through both
  // attempts.
  auto reply = co_await detail::with_one_refresh(auth, [&] {
    http::Request r;
    r.method = "POST";
    r.url = client.api_url();
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Copied, not moved, because a second attempt needs the text again.
    r.body = *body;
    r.timeout = settings.api_timeout;
    r.max_body_bytes = settings.max_api_reply_bytes;
    auth.apply(r);
    return client.http()->send(std::move(r));
  });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // 401 and 403 have already become Auth; any other status outside 2xx, such as 503, arrives here
  // as an ordinary reply.
  if (!reply->ok()) co_return std::unexpected(detail::refused_reply("api request", *reply));
  auto envelope = json::deserialize_record_from_text<BatchResponse>(reply->body);
  if (!envelope)
    co_return std::unexpected(JmapError::http(http::Error{http::Error::Kind::decode, envelope.error().display()}));
  co_return std::move(*envelope);
}

}  // namespace

// Returns the number of calls for each request, in order, adding up to calls.size(). Calls linked
// by references stay in one request, since a reference cannot reach into another. With a limit of
// 3 and five calls where c1 refers to c0 and c4 to c3, the groups are 2, 1 and 2 calls long and
// the result is 3, 2.
std::expected<std::vector<std::size_t>, std::string> split_calls(const std::vector<Invocation>& calls,
                                                                 std::uint32_t max_calls) {
  // A limit of 0 counts as 1, so unlinked calls can still go out one by one.
  const std::size_t max = std::max<std::uint32_t>(max_calls, 1);
  const std::size_t n = calls.size();
  // An empty batch also ends here, with a single size of 0, so send still posts one request.
  if (n <= max) return std::vector<std::size_t>{n};

  // earliest[i]: the first call that call i needs in its request (itself, or
  // the earliest call it refers to). A reference to an unknown id is left
  // to the server to report.
  std::map<std::string_view, std::size_t> index_of;
  // index_of holds views of the ids in calls, which does not change while this function runs.
  std::vector<std::size_t> earliest(n);
  for (std::size_t i = 0; i < n; ++i) {
    earliest[i] = i;
    if (const json::Object* args = calls[i].arguments.if_object()) {
      for (const auto& m : *args) {
        // An argument key starting with # carries a result reference, whose resultOf names the
        // call it reads from.
        if (m.key.empty() || m.key.front() != '#') continue;
        const json::Value* of = m.value.find("resultOf");
        const std::string* id = of ? of->if_string() : nullptr;
        if (!id) continue;
        if (auto it = index_of.find(*id); it != index_of.end()) earliest[i] = std::min(earliest[i], it->second);
      }
    }
    // Entered only after the call's own arguments are read, so just references to earlier calls
    // are found; one to itself or to a later call is treated like an unknown id.
    index_of.emplace(calls[i].call_id, i);
  }
  // A request may start at call k only when no call from k on needs one
  // before k. Between two such places lies a group that cannot be parted.
  std::vector<std::size_t> reach(n + 1, n);
  // reach[k] is the smallest earliest value from call k to the end, filled from the back. With
  // earliest 0, 1, 0, 3 it becomes 0, 0, 0, 3, so cuts are possible only at 0 and 3: call 1 refers
  // to nothing but lies between two linked calls.
  for (std::size_t k = n; k-- > 0;) reach[k] = std::min(reach[k + 1], earliest[k]);
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < n; ++k)
    if (reach[k] >= k) starts.push_back(k);
  // The end is added as a last boundary, so that group g runs from starts[g] up to starts[g + 1].
  starts.push_back(n);

  std::vector<std::size_t> sizes;
  std::size_t current = 0;
  for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
    const std::size_t group = starts[g + 1] - starts[g];
    if (group > max)
      return std::unexpected(std::to_string(group) +
                             " method calls that refer to one another exceed maxCallsInRequest " +
                             std::to_string(max_calls));
    // current is above 0 here, because a group that fits alone cannot exceed max by itself; no
    // empty request is produced.
    if (current + group > max) {
      sizes.push_back(current);
      current = 0;
    }
    current += group;
  }
  sizes.push_back(current);
  return sizes;
}

// The whole batch as one body, before any split and without calls that failed to convert.
json::Value Batch::request_body() const { return body_of(calls_, using_); }

// The coroutine works on this batch in place, so the batch must live until the awaited send has
// finished. When one request of a split batch fails, only its error is returned, although the
// earlier requests have already been answered by the server.
asio::awaitable<std::expected<BatchResponse, JmapError>> Batch::send() && {
  if (error_) co_return std::unexpected(JmapError::protocol(*error_));
  const JmapClient& client = *client_;
  auto sizes = split_calls(calls_, client.limits().max_calls_in_request);
  if (!sizes) co_return std::unexpected(JmapError::limit_exceeded(std::move(sizes.error())));
  if (sizes->size() > 1)
    log.debug("batch split to fit maxCallsInRequest",
              {{"calls", calls_.size()}, {"requests", sizes->size()}, {"max", client.limits().max_calls_in_request}});

  // The requests go one after another, so the calls still run in the order
  // they were added.
  BatchResponse merged;
  std::size_t at = 0;
  for (std::size_t size : *sizes) {
    auto reply = co_await post(client, body_of(std::span(calls_).subspan(at, size), using_));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    at += size;
    if (sizes->size() == 1) co_return std::move(*reply);
    // Call ids are numbered across the whole batch, so responses from different requests can still
    // be told apart.
    for (auto& r : reply->method_responses) merged.method_responses.push_back(std::move(r));
    // The latest state wins; a reply without one keeps the state from before.
    if (reply->session_state) merged.session_state = std::move(reply->session_state);
  }
  co_return merged;
}

}  // namespace vantle::jmap
