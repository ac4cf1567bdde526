// Display and debug texts of SendApiError.
#include <vantle/send/send_error.hpp>

#include <fmt/format.h>

namespace vantle::send {

// Turns a failed send into two texts. The runner stores message() as the entry's last error, while
// debug() goes to its log when automatic retries run out and carries details that message() leaves
// out, such as the retry delay and the permanent mark.
std::string SendApiError::message() const {
  switch (kind_) {
    case Kind::auth: return "authentication failed";
    case Kind::rate_limited: return "rate limited";
    case Kind::too_large: return "message too large";
    case Kind::rejected: return fmt::format("rejected by server: {}: {}", code_, text_);
    case Kind::network: return fmt::format("network error: {}", text_);
    case Kind::server: return fmt::format("server error: {}", text_);
  }
  return "unknown send error";
}

std::string SendApiError::debug() const {
  switch (kind_) {
    case Kind::auth: return "Auth";
    case Kind::rate_limited:
      // A delay of 30 prints as RateLimited { retry_after: Some(30) }; the other branch does not
      // pass through fmt, so its braces are written single.
      return retry_after_ ? fmt::format("RateLimited {{ retry_after: Some({}) }}", *retry_after_)
                          : "RateLimited { retry_after: None }";
    case Kind::too_large: return "TooLarge";
    case Kind::rejected: return fmt::format("Rejected {{ code: {:?}, message: {:?} }}", code_, text_);
    case Kind::network: return fmt::format("Network({:?})", text_);
    case Kind::server:
      return permanent_ ? fmt::format("Server({:?}, permanent)", text_) : fmt::format("Server({:?})", text_);
  }
  return "Unknown";
}

}  // namespace vantle::send
