// Shared by the calendar event and contact card readers: JSCalendar and
// JSContact keep locations and organisations as objects keyed by id, and
// the client takes the name of the first entry by key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vantle/json/value.hpp>

namespace vantle::jmap {

// The `name` of the first member, in ascending key order, of the object
// under `key`, when it is a non-empty string (untrimmed). The other members
// are never looked at, even when the first has no usable name.
inline std::optional<std::string> first_entry_name(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  const json::Object* entries = v ? v->if_object() : nullptr;
  if (!entries || entries->empty()) return std::nullopt;
  const json::Value* name = entries->begin()->value.find("name");
  const std::string* text = name ? name->if_string() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace vantle::jmap
