// The bearer credential's scope.
#include <vantle/jmap/credentials.hpp>

namespace vantle::jmap {
namespace {
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool bearer_allowed(std::string_view scheme, std::string_view host, bool host_is_loopback,
                    std::string_view session_host) {
  bool secure = same_ascii_nocase(scheme, "https") || (same_ascii_nocase(scheme, "http") && host_is_loopback);
  return secure && !host.empty() && same_ascii_nocase(host, session_host);
}

}  // namespace vantle::jmap
