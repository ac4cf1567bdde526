// The Retry-After header's two forms.
#include <vantle/http/retry_after.hpp>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include <vantle/base/ascii.hpp>

namespace vantle::http {

namespace {

std::optional<std::int64_t> http_date(std::string_view value) {
  const std::string text(value);
  // IMF-fixdate, then the two obsolete forms a server may still send.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::int64_t now_unix, std::uint64_t cap) {
  value = base::ascii_trim(value, " \t");  // HTTP's optional white space
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    std::uint64_t secs = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    (void)p;
    if (ec == std::errc::result_out_of_range) return cap;
    return std::min(secs, cap);
  }
  auto when = http_date(value);
  if (!when) return std::nullopt;
  if (*when <= now_unix) return 0;
  return std::min(static_cast<std::uint64_t>(*when - now_unix), cap);
}

}  // namespace vantle::http
