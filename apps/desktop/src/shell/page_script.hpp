// The one piece of script the shell runs in the page: the call of the page's
// event function with the name and the payload as string literals, so no
// payload is ever read as code. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantle::desktop {

// `text` (UTF-8) as a JavaScript string literal in double quotes: quote,
// backslash, control characters, U+2028 and U+2029 escaped, and "<" as
// \u003c so that no "</script>" can appear in it.
std::string js_string_literal(std::string_view text);

// __vantleEvent("name","payload");
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace vantle::desktop
