// Indented JSON text for the settings files and the text of tool results:
// two spaces per level, "key": value, empty containers kept as {} and [],
// no newline after the last brace. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vantle/json/value.hpp>

namespace vantle::mcp {

// Re-indents compact JSON text (as the vantle-json writers produce it); the
// order of members is kept. The input must be valid compact JSON.
std::string pretty_json(std::string_view compact);

// The same text written straight from the tree, in one pass; none when a
// string is not valid UTF-8.
std::optional<std::string> pretty_json_text(const json::Value& value);

// Appends pretty_json(compact) as a JSON string, quotes included, in one
// pass and without the indented text in between: the text item of a tool
// result. The input must be valid compact JSON (its strings valid UTF-8).
void append_pretty_json_string(std::string& out, std::string_view compact);

}  // namespace vantle::mcp
