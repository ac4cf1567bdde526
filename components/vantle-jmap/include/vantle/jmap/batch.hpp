// The method calls of one JMAP request: numbered "c0", "c1", …, with the
// capabilities they need, result references to earlier calls, the request
// body, and the send through the client's limits, semaphore and credential.
// A batch belongs to one task; it must not outlive its client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/arguments.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/errors.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

class Batch {
 public:
  explicit Batch(const JmapClient& client) : client_(&client) {}

  // Each builder adds one call and returns its id. Arguments that cannot be
  // written as JSON add no call (the next builder returns the same id) and
  // keep the first such failure for send().
  std::string mailbox_get(GetArgs args);
  std::string mailbox_changes(ChangesArgs args);
  std::string mailbox_query(MailboxQueryArgs args);
  std::string email_get(EmailGetArgs args);
  std::string email_query(EmailQueryArgs args);
  std::string email_changes(ChangesArgs args);
  std::string email_set(SetArgs args);
  std::string thread_get(GetArgs args);
  std::string thread_changes(ChangesArgs args);
  std::string calendar_get(GetArgs args);
  std::string calendar_changes(ChangesArgs args);
  std::string calendar_event_get(GetArgs args);
  std::string calendar_event_changes(ChangesArgs args);
  std::string calendar_event_query(CalendarEventQueryArgs args);
  std::string contact_card_get(GetArgs args);
  std::string contact_card_changes(ChangesArgs args);
  std::string contact_card_query(ContactCardQueryArgs args);
  std::string address_book_get(GetArgs args);
  std::string address_book_changes(ChangesArgs args);

  // References to the result of an earlier call of this batch ("/ids",
  // "/created", "/updated"). The call id is not checked here; a wrong one is
  // reported by the server.
  static ResultReference email_query_ref(std::string call_id, std::string path);
  static ResultReference email_changes_ref(std::string call_id, std::string path);
  static ResultReference mailbox_changes_ref(std::string call_id, std::string path);
  static ResultReference thread_changes_ref(std::string call_id, std::string path);
  static ResultReference contact_card_changes_ref(std::string call_id, std::string path);
  static ResultReference calendar_changes_ref(std::string call_id, std::string path);
  static ResultReference calendar_event_changes_ref(std::string call_id, std::string path);

  // {"methodCalls": [...], "using": [...]}: every object's keys in byte order.
  json::Value request_body() const;

  // Sends the batch as one POST to the API URL and decodes the envelope. A
  // batch with more calls than maxCallsInRequest goes as several requests,
  // one after another (split_calls), whose answers come back as one
  // envelope in call order with the last sessionState.
  // Errors, in the order they are checked: Protocol (a stored argument
  // failure), LimitExceeded (calls that refer to one another and together
  // exceed maxCallsInRequest; nothing sent, no permit taken), Protocol
  // "request semaphore closed", Http (transport, reply over the cap, "error
  // decoding response body"), Auth, Protocol "api request: http …". A failed
  // request ends the send; calls of the requests before it have run.
  // Each request holds one permit from before its first attempt until its
  // reply is decoded or has failed.
  boost::asio::awaitable<std::expected<BatchResponse, JmapError>> send() &&;

  const std::vector<Invocation>& calls() const { return calls_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::set<std::string_view>& capabilities() const { return using_; }

 private:
  template <class Args>
  std::string add(std::string_view method, std::string_view capability, const Args& args);

  const JmapClient* client_;
  std::vector<Invocation> calls_;
  std::optional<std::string> error_;
  std::set<std::string_view> using_{core_capability};
};

// How many calls go in each request so that none holds more than
// `max_calls` (0 counts as 1), keeping a call that refers to an earlier
// call's result ("#…" arguments) in that call's request, and filling each
// request as far as the groups allow. One entry for a batch that fits.
// Error: the text for LimitExceeded when such a group is itself too large.
std::expected<std::vector<std::size_t>, std::string> split_calls(const std::vector<Invocation>& calls,
                                                                 std::uint32_t max_calls);

// The answer to call `call_id` of method `method`, read as R: the first
// response with the id and a name of "error" or `method` decides; an
// "error" answer is MethodError::Server, none is NotFound, one that does not
// read as R is Decode. The reply is not changed. (The /get answers are read
// by BatchResponse::get.)
template <class R>
std::expected<R, MethodError> read_response(const BatchResponse& reply, std::string_view call_id,
                                            std::string_view method) {
  ResponseLookup found = reply.find(call_id, method);
  if (auto* f = std::get_if<ResponseLookup::Failed>(&found.value))
    return std::unexpected(MethodError{MethodError::Server{std::move(f->error.type), std::move(f->error.description)}});
  auto* hit = std::get_if<ResponseLookup::Found>(&found.value);
  if (!hit) return std::unexpected(MethodError{MethodError::NotFound{std::string(call_id)}});
  auto read = json::deserialize_record_from_value<R>(std::move(hit->arguments));
  if (!read) return std::unexpected(MethodError{MethodError::Decode{std::move(hit->name), read.error().display()}});
  return std::move(*read);
}

// The six /changes methods, the three /query methods and Email/set.
inline std::expected<ChangesResponse, MethodError> read_changes(const BatchResponse& reply, std::string_view call_id,
                                                                std::string_view method) {
  return read_response<ChangesResponse>(reply, call_id, method);
}
inline std::expected<QueryResponse, MethodError> read_query(const BatchResponse& reply, std::string_view call_id,
                                                            std::string_view method) {
  return read_response<QueryResponse>(reply, call_id, method);
}
inline std::expected<SetResponse, MethodError> read_email_set(const BatchResponse& reply, std::string_view call_id) {
  return read_response<SetResponse>(reply, call_id, "Email/set");
}

}  // namespace vantle::jmap
