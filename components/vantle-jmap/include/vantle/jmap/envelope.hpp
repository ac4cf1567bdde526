// Invocations (method calls and responses) and the reply envelope of a
// batched JMAP request, with the method-level error `WireError`.
// Plain values; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

struct MethodError;
template <class T>
struct GetResponse;

// One method call or response: always the JSON array [name, arguments, id].
struct Invocation {
  std::string name;
  json::Value arguments;
  std::string call_id;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

constexpr auto json_record(std::type_identity<Invocation>) {
  using I = Invocation;
  return json::record("Invocation", json::field("name", &I::name), json::field("arguments", &I::arguments),
                      json::field("callId", &I::call_id))
      .tuple("a tuple of size 3");
}

// The arguments of a response named "error" (RFC 8620 section 3.6.2).
struct WireError {
  std::string type;
  std::optional<std::string> description;
  friend bool operator==(const WireError&, const WireError&) = default;
};

constexpr auto json_record(std::type_identity<WireError>) {
  return json::record("WireError", json::field("type", &WireError::type),
                      json::field("description", &WireError::description));
}

// What a batch reply holds for one call: the first response with the call
// id whose name is "error" or the wanted method decides.
struct ResponseLookup {
  // The response of the wanted method; `arguments` is a copy.
  struct Found {
    std::string name;
    json::Value arguments;
  };
  // An "error" response; an unreadable one counts as type "unknown".
  struct Failed {
    WireError error;
  };
  struct Missing {};
  std::variant<Found, Failed, Missing> value;
};

struct BatchResponse {
  std::vector<Invocation> method_responses;
  std::optional<std::string> session_state;

  // Finds the response to call `call_id` of method `method`; the reply is
  // not changed, so it can be searched for several calls.
  ResponseLookup find(std::string_view call_id, std::string_view method) const;
  // The same, with the response's arguments moved out of the reply instead
  // of copied (a window of e-mails is most of a reply): a later lookup of
  // the call finds its arguments null.
  ResponseLookup take(std::string_view call_id, std::string_view method);

  // find() read as the GetResponse of element type T, or the MethodError
  // (Server, NotFound or Decode). Defined in <vantle/jmap/get.hpp>, which
  // callers of get include.
  template <class T>
  std::expected<GetResponse<T>, MethodError> get(std::string_view call_id, std::string_view method) const;
  // get() through take().
  template <class T>
  std::expected<GetResponse<T>, MethodError> take_get(std::string_view call_id, std::string_view method);

  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

constexpr auto json_record(std::type_identity<BatchResponse>) {
  using B = BatchResponse;
  return json::record("BatchResponse", json::field("methodResponses", &B::method_responses, json::defaulted),
                      json::field("sessionState", &B::session_state));
}

// The request's `methodCalls` member: one [name, arguments, id] array per
// call, in call order, the arguments copied.
json::Value invocations_to_value(const std::vector<Invocation>& calls);

}  // namespace vantle::jmap
