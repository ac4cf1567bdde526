// Read-back of created object ids.
#include <vantle/jmap/responses.hpp>

namespace vantle::jmap {

// Gives the created object's id, or nothing if the creation or a string id is absent; the view
// points into response, which must outlive it.
std::optional<std::string_view> json_object_id(const SetResponse& response, std::string_view creation_id) {
  auto it = response.created.find(std::string(creation_id));
  if (it == response.created.end()) return std::nullopt;
  const json::Value* id = it->second.find("id");
  if (!id || !id->if_string()) return std::nullopt;
  return std::string_view(*id->if_string());
}

}  // namespace vantle::jmap
