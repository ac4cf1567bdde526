// The handle through which the program talks to one JMAP server for one
// signed-in user: the discovered session, its API endpoint and limits, the
// FIFO request semaphore, the HTTP client and the credential provider.
// Immutable once built; shared (std::shared_ptr) by every task that sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/semaphore.hpp>
#include <vantle/http/client.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/errors.hpp>
#include <vantle/jmap/limits.hpp>
#include <vantle/jmap/push.hpp>
#include <vantle/jmap/session.hpp>

namespace vantle::jmap {

// Time limits and size caps of a client; every one can be shortened for tests.
struct ClientSettings {
  std::chrono::milliseconds session_timeout{30'000};  // one session fetch, body included
  std::chrono::milliseconds api_timeout{60'000};      // one API request, body included
  std::size_t max_session_bytes = 1024 * 1024;
  std::size_t max_api_reply_bytes = 64 * 1024 * 1024;
  http::ClientOptions http;  // connect time-out 10 s, redirects 10, gzip, …
  PushOptions push;
};

// The session resource and the URL it was finally read from (after
// redirects): relative URLs of the session are resolved against it.
struct SessionResource {
  Session session;
  http::Url url;
};

// GET /.well-known/jmap of `base` (scheme, host and port kept; path, query
// and fragment replaced), with the credential and one refresh after a 401.
// Errors: Url, Http (transport, body over max_session_bytes, "error decoding
// response body"), Auth, Protocol "session fetch: http {code} {reason}".
boost::asio::awaitable<std::expected<SessionResource, JmapError>> fetch_session_resource(
    http::HttpClient& http, const http::Url& base, const AuthProvider& auth, const ClientSettings& settings = {});
boost::asio::awaitable<std::expected<Session, JmapError>> fetch_session(http::HttpClient& http, const http::Url& base,
                                                                        const AuthProvider& auth,
                                                                        const ClientSettings& settings = {});

class JmapClient {
 public:
  // Parses `base`, builds the HTTP client on `ex`, fetches the session and
  // builds the client from it. Nothing is sent when `base` is not a URL.
  static boost::asio::awaitable<std::expected<std::shared_ptr<JmapClient>, JmapError>> connect(
      boost::asio::any_io_executor ex, std::string_view base, std::shared_ptr<const AuthProvider> auth,
      ClientSettings settings = {});

  // Checks the core and mail capabilities, reads the limits, resolves the API
  // URL against `session_url` (the base's well-known URL when none is given)
  // and makes the semaphore of max(maxConcurrentRequests, 1) permits. An
  // apiUrl or eventSourceUrl on another host must be https (or loopback).
  static std::expected<std::shared_ptr<JmapClient>, JmapError> from_session(
      std::shared_ptr<http::HttpClient> http, http::Url base_url, Session session,
      std::shared_ptr<const AuthProvider> auth, ClientSettings settings = {},
      std::optional<http::Url> session_url = std::nullopt);

  const http::Url& base_url() const { return base_url_; }
  const http::Url& session_url() const { return session_url_; }
  const Session& session() const { return session_; }
  const http::Url& api_url() const { return api_url_; }
  const std::shared_ptr<http::HttpClient>& http() const { return http_; }
  const std::shared_ptr<const AuthProvider>& auth() const { return auth_; }
  base::AsyncSemaphore& request_semaphore() const { return *semaphore_; }
  const RequestLimits& limits() const { return limits_; }
  const ClientSettings& settings() const { return settings_; }

  // Starts the push task on the session's eventSourceUrl (types=*,
  // closeafter=no, ping=30). Errors: Protocol "session advertises no
  // eventSourceUrl", Url.
  std::expected<PushHandle, JmapError> event_source(boost::asio::any_io_executor ex) const;

 private:
  JmapClient() = default;
  http::Url base_url_;
  http::Url session_url_;
  Session session_;
  http::Url api_url_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<const AuthProvider> auth_;
  std::shared_ptr<base::AsyncSemaphore> semaphore_;
  RequestLimits limits_;
  ClientSettings settings_;
};

// "session fetch: http 404 Not Found" and the like.
std::string http_status_line(std::string_view what, unsigned status);

}  // namespace vantle::jmap
