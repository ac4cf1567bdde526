// Fresh identifiers from the system's random source.
#pragma once

#include <expected>
#include <string>

namespace vantle::base {

// A version-4 UUID in its 36-letter lower-case form. Errors: the text of
// why the system's random source could not be read (then no id is made:
// one that is not random cannot be trusted to be unique).
std::expected<std::string, std::string> new_uuid();

}  // namespace vantle::base
