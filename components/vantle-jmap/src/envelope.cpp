// The reply envelope's lookup and the request's call list.
#include <vantle/jmap/envelope.hpp>

#include <utility>

namespace vantle::jmap {

namespace {

// The first response with the call id whose name is "error" or `method`;
// `arguments_of` hands over a found response's arguments.
template <class Calls, class ArgumentsOf>
ResponseLookup lookup(Calls& calls, std::string_view call_id, std::string_view method, ArgumentsOf arguments_of) {
  for (auto& inv : calls) {
    if (inv.call_id != call_id) continue;
    if (inv.name == "error") {
      auto e = json::deserialize_record_from_value<WireError>(inv.arguments);
      return {ResponseLookup::Failed{e ? std::move(*e) : WireError{"unknown", std::nullopt}}};
    }
    if (inv.name == method) return {ResponseLookup::Found{inv.name, arguments_of(inv)}};
  }
  return {ResponseLookup::Missing{}};
}

}  // namespace

ResponseLookup BatchResponse::find(std::string_view call_id, std::string_view method) const {
  return lookup(method_responses, call_id, method, [](const Invocation& inv) { return inv.arguments; });
}

ResponseLookup BatchResponse::take(std::string_view call_id, std::string_view method) {
  return lookup(method_responses, call_id, method,
                [](Invocation& inv) { return std::exchange(inv.arguments, json::Value()); });
}

json::Value invocations_to_value(const std::vector<Invocation>& calls) {
  json::Array list;
  list.reserve(calls.size());
  for (const Invocation& call : calls) list.push_back(json::serialize_record_to_value(call));
  return json::Value(std::move(list));
}

}  // namespace vantle::jmap
