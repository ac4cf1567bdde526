// Whether a request may carry the account's bearer credential. The JMAP
// client asks before every request it authenticates; the HTTP layer then
// also refuses plain http to another machine and drops the header on a
// redirect to another origin. Pure function; any thread.
#pragma once

#include <string_view>

namespace vantle::jmap {

// True when the request goes over https, or over http to a loopback host
// (tests), and to the host of the server the session was fetched from
// (host names compared without letter case). A session may name URLs on
// other hosts (an absolute apiUrl or eventSourceUrl); those get no token.
bool bearer_allowed(std::string_view scheme, std::string_view host, bool host_is_loopback,
                    std::string_view session_host);

}  // namespace vantle::jmap
