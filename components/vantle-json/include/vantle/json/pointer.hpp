// JSON Pointer (RFC 6901) helpers: escaping one reference token, and
// resolving a pointer in a value tree. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <vantle/json/value.hpp>

namespace vantle::json {

// One reference token as it must appear inside a pointer or a JMAP patch
// path: "~" becomes "~0", then "/" becomes "~1" ("a/b~c" -> "a~1b~0c").
std::string escape_pointer_segment(std::string_view segment);

// The value that `pointer` (such as "/name/full") names in `root`, or
// nullptr when it names nothing. The empty pointer names `root` itself.
// Array indexes are decimal without leading zeros.
const Value* find_pointer(const Value& root, std::string_view pointer);

}  // namespace vantle::json
