// JSON text to value tree and back. Strict: the reader reports the exact
// message and position of the first fault; the writer is compact.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/json/error.hpp>
#include <vantle/json/value.hpp>

namespace vantle::json {

// Deepest nesting of arrays and objects that the readers keep.
inline constexpr int max_depth = 127;

// Parses one JSON value; only whitespace may follow it. Objects come out
// sorted by key, a repeated key keeping its last value.
std::expected<Value, JsonError> parse(std::string_view text);

// One step from the top of a text down to a value in it: an object's
// member, by its key, or an array's element, by its index.
struct PathStep {
  std::string key;        // of a member
  std::size_t index = 0;  // of an element
  bool is_index = false;
  bool operator==(const PathStep&) const = default;
};

// A key that one object of a text names twice, after unescaping.
struct RepeatedKey {
  std::string key;
  // Where the second mention's opening quote is, in bytes from the start.
  std::size_t offset = 0;
  // The steps from the top down to the object; none for the top-level one.
  std::vector<PathStep> path;
};

// What a parse saw that its tree cannot show: how deep the containers
// nested (1 for a top-level array or object, 0 for a scalar), where they
// first nested deeper than the caller's limit, and the first key (in the
// text) that an object named twice, which the tree keeps only once. A
// reader that puts its own limits on a text reports the first of these
// faults from the one parse.
struct TreeShape {
  // Asked for: the nesting beyond which `too_deep_at` is noted.
  int depth_limit = max_depth;

  int depth = 0;
  // The offset of the first array or object that opened deeper than
  // `depth_limit`.
  std::optional<std::size_t> too_deep_at;
  std::optional<RepeatedKey> repeated_key;
};

// parse(text), telling the shape of the text too (as far as it got).
std::expected<Value, JsonError> parse(std::string_view text, TreeShape& shape);

// Writes the tree as compact text, object members in key order. Fails only
// when a string of the tree is not valid UTF-8. Floats that are not finite
// are written as null.
std::expected<std::string, JsonError> write(const Value& value);

}  // namespace vantle::json
