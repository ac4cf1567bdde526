// JSON text to value tree and back. Strict: the reader reports the exact
// message and position of the first fault; the writer is compact.
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <vantle/json/error.hpp>
#include <vantle/json/value.hpp>

namespace vantle::json {

// Deepest nesting of arrays and objects that the readers keep.
inline constexpr int max_depth = 127;

// Parses one JSON value; only whitespace may follow it. Objects come out
// sorted by key, a repeated key keeping its last value.
std::expected<Value, JsonError> parse(std::string_view text);

// What a parse saw that its tree cannot show: how deep the containers
// nested (1 for a top-level array or object, 0 for a scalar) and whether
// an object named a key twice, after unescaping.
struct TreeShape {
  int depth = 0;
  bool repeated_key = false;
};

// parse(text), telling the shape of the text too (as far as it got).
std::expected<Value, JsonError> parse(std::string_view text, TreeShape& shape);

// Writes the tree as compact text, object members in key order. Fails only
// when a string of the tree is not valid UTF-8. Floats that are not finite
// are written as null.
std::expected<std::string, JsonError> write(const Value& value);

}  // namespace vantle::json
