// The bearer credential's scope.
#include <vantle/jmap/credentials.hpp>

#include <vantle/base/ascii.hpp>

namespace vantle::jmap {
// Lets the credential go to the session's host alone, compared ignoring case, over https, or over
// http on loopback; an empty host never passes.
bool bearer_allowed(std::string_view scheme, std::string_view host, bool host_is_loopback,
                    std::string_view session_host) {
  bool secure = base::ascii_iequals(scheme, "https") || (base::ascii_iequals(scheme, "http") && host_is_loopback);
  return secure && !host.empty() && base::ascii_iequals(host, session_host);
}

}  // namespace vantle::jmap
