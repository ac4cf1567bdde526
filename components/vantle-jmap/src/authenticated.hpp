// One authenticated exchange with at most one retry: a 401 asks the
// credential provider once whether a fresh credential is in place.
// Shared by the session fetch, the batch send and the push connection.
#pragma once

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <vantle/http/client.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/errors.hpp>

namespace vantle::jmap::detail {

inline unsigned status_of(const http::Response& r) { return r.status; }
inline unsigned status_of(const http::Stream& s) { return s.response().status; }

// A reply outside 2xx: "{what}: http {status} {reason}", with the wait its
// Retry-After asks for (at most an hour).
JmapError refused_reply(std::string_view what, const http::Response& reply);

// `attempt()` builds the request afresh (so the provider adds its current
// credential) and returns the awaitable exchange. At most two requests;
// a 401 that is not refreshed, or a second 401, is Auth. So is a 403: the
// credential is known and refused, which no refresh mends.
template <class Attempt>
auto with_one_refresh(const AuthProvider& auth, Attempt attempt)
    -> boost::asio::awaitable<std::expected<typename decltype(attempt())::value_type::value_type, JmapError>> {
  auto first = co_await attempt();
  if (!first) co_return std::unexpected(JmapError::http(std::move(first.error())));
  if (status_of(*first) == 403) co_return std::unexpected(JmapError::auth());
  if (status_of(*first) != 401) co_return std::move(*first);
  if (!co_await auth.refresh()) co_return std::unexpected(JmapError::auth());
  auto second = co_await attempt();
  if (!second) co_return std::unexpected(JmapError::http(std::move(second.error())));
  if (status_of(*second) == 401 || status_of(*second) == 403) co_return std::unexpected(JmapError::auth());
  co_return std::move(*second);
}

}  // namespace vantle::jmap::detail
