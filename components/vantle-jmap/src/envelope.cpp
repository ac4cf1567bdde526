// The reply envelope's lookup and the request's call list.
#include <vantle/jmap/envelope.hpp>

namespace vantle::jmap {

ResponseLookup BatchResponse::find(std::string_view call_id, std::string_view method) const {
  for (const Invocation& inv : method_responses) {
    if (inv.call_id != call_id) continue;
    if (inv.name == "error") {
      auto e = json::deserialize_record_from_value<WireError>(inv.arguments);
      return {ResponseLookup::Failed{e ? std::move(*e) : WireError{"unknown", std::nullopt}}};
    }
    if (inv.name == method) return {ResponseLookup::Found{inv.name, inv.arguments}};
  }
  return {ResponseLookup::Missing{}};
}

json::Value invocations_to_value(const std::vector<Invocation>& calls) {
  json::Array list;
  list.reserve(calls.size());
  for (const Invocation& call : calls) list.push_back(json::serialize_record_to_value(call));
  return json::Value(std::move(list));
}

}  // namespace vantle::jmap
