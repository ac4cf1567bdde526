// Session discovery and the building of a client from a session.
#include <vantle/jmap/client.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/http/retry_after.hpp>
#include <vantle/json/record.hpp>

#include "authenticated.hpp"
#include "log.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator and deallocator as
// mismatched once a frame's destruction is inlined here (a false positive;
// both are awaitable_frame_base's operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantle::jmap {

namespace asio = boost::asio;

namespace {

// A session URL on another host than the one we asked carries the bearer
// key there: only over https (or on this machine, for tests).
std::expected<void, JmapError> check_foreign_host(const http::Url& url, const http::Url& session_url,
                                                  std::string_view what) {
  // Any one of three conditions is enough: the session's own host, https or a loopback address.
  // The error quotes only the origin, which leaves the URL's path and query out of the text.
  if (url.host() == session_url.host() || url.is_https() || url.is_loopback()) return {};
  return std::unexpected(JmapError::protocol(std::string(what) + " on another host must use https: " + url.origin()));
}
}  // namespace

// For example "session fetch: http 503 Service Unavailable".
std::string http_status_line(std::string_view what, unsigned status) {
  return std::string(what) + ": http " + std::to_string(status) + " " + http::status_text(status);
}

namespace detail {

JmapError refused_reply(std::string_view what, const http::Response& reply) {
  // A server in trouble says when to come back; one that asks for more
  // than an hour is asked again after an hour.
  constexpr std::uint64_t kLongestWait = 3600;
  // Stays empty when the reply has no Retry-After header. The header may hold a date instead of
  // seconds, which is why the parser is given the current time.
  std::optional<std::uint64_t> wait;
  if (const std::string* h = reply.header("Retry-After"))
    wait = http::parse_retry_after(*h, base::unix_now(), kLongestWait);
  return JmapError::refused_status(http_status_line(what, reply.status), wait);
}

}  // namespace detail

// Returns the session together with the URL it was read from, which from_session needs to resolve
// relative URLs. The parameters are references, so the caller must keep them alive until the
// coroutine has finished.
asio::awaitable<std::expected<SessionResource, JmapError>> fetch_session_resource(http::HttpClient& http,
                                                                                  const http::Url& base,
                                                                                  const AuthProvider& auth,
                                                                                  const ClientSettings& settings) {
  auto url = base.join("/.well-known/jmap");
  if (!url) co_return std::unexpected(JmapError::url(url.error()));
  auto reply = co_await detail::with_one_refresh(auth, [&] {
    http::Request r;
    // Copied, because the lambda runs again after a refreshed 401.
    r.url = *url;
    r.headers = {{"Accept", "application/json"}};
    r.timeout = settings.session_timeout;
    r.max_body_bytes = settings.max_session_bytes;
    auth.apply(r);
    return http.send(std::move(r));
  });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Statuses other than 401 and 403 come through with_one_refresh as replies, so an error page is
  // caught here before its body is decoded as a session.
  if (!reply->ok()) co_return std::unexpected(detail::refused_reply("session fetch", *reply));
  auto session = json::deserialize_record_from_text<Session>(reply->body);
  if (!session) {
    log.debug("session body does not decode", {{"error", session.error().display()}});
    co_return std::unexpected(JmapError::http(http::Error{http::Error::Kind::decode, session.error().display()}));
  }
  co_return SessionResource{std::move(*session), std::move(reply->url)};
}

// For callers that want only the session's values. The URL it was read from is dropped, so
// relative URLs in the result can no longer be resolved after a redirect.
asio::awaitable<std::expected<Session, JmapError>> fetch_session(http::HttpClient& http, const http::Url& base,
                                                                 const AuthProvider& auth,
                                                                 const ClientSettings& settings) {
  auto got = co_await fetch_session_resource(http, base, auth, settings);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->session);
}

// Parses the base, creates the HTTP client, fetches the session and builds the client from it,
// stopping at the first error. The coroutine starts only when awaited and base is a view, so its
// text must still exist then.
asio::awaitable<std::expected<std::shared_ptr<JmapClient>, JmapError>> JmapClient::connect(
    asio::any_io_executor ex, std::string_view base, std::shared_ptr<const AuthProvider> auth,
    ClientSettings settings) {
  auto base_url = http::Url::parse(base);
  if (!base_url) co_return std::unexpected(JmapError::url(base_url.error()));
  auto http = http::HttpClient::create(ex, settings.http);
  if (!http) co_return std::unexpected(JmapError::http(std::move(http.error())));
  auto got = co_await fetch_session_resource(**http, *base_url, *auth, settings);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // auth and settings are moved only now, because the fetch above used them by reference.
  co_return from_session(std::move(*http), std::move(*base_url), std::move(got->session), std::move(auth),
                         std::move(settings), std::move(got->url));
}

// Does no network access. All checks come before the client is created, so a failure leaves no
// partly filled object behind.
std::expected<std::shared_ptr<JmapClient>, JmapError> JmapClient::from_session(std::shared_ptr<http::HttpClient> http,
                                                                               http::Url base_url, Session session,
                                                                               std::shared_ptr<const AuthProvider> auth,
                                                                               ClientSettings settings,
                                                                               std::optional<http::Url> session_url) {
  // Core and mail are both required; a session without calendars or contacts is accepted.
  for (std::string_view cap : {core_capability, mail_capability}) {
    if (!session.capabilities.contains(std::string(cap))) return std::unexpected(JmapError::missing_capability(cap));
  }
  if (!session_url) {
    // With no source given, the session is taken to come from the address that
    // fetch_session_resource asks.
    auto well_known = base_url.join("/.well-known/jmap");
    if (!well_known) return std::unexpected(JmapError::url(well_known.error()));
    session_url = std::move(*well_known);
  }
  // Relative URLs of a session are relative to where it was read, which
  // after a redirect is not the base.
  auto api_url = session_url->join(session.api_url);
  if (!api_url) return std::unexpected(JmapError::url(api_url.error()));
  if (auto ok = check_foreign_host(*api_url, *session_url, "apiUrl"); !ok) return std::unexpected(ok.error());
  // The URL is optional. One that cannot be joined is no error here: the client is still built,
  // and event_source reports the problem when push is wanted.
  if (session.event_source_url) {
    // The template's braces are not URL characters; check the host only.
    auto es = session_url->join(expand_event_source_url(*session.event_source_url, "*", "no", "30"));
    if (es)
      if (auto ok = check_foreign_host(*es, *session_url, "eventSourceUrl"); !ok) return std::unexpected(ok.error());
  }

  std::shared_ptr<JmapClient> client(new JmapClient());
  // Reads the limits while session is still whole; it is moved into the client further down.
  client->limits_ = RequestLimits::from_session(session);
  // At least one permit, since with none the first request would wait forever on a server that
  // states 0.
  client->semaphore_ = std::make_shared<base::AsyncSemaphore>(
      std::max<std::uint32_t>(client->limits_.max_concurrent_requests, 1));
  client->base_url_ = std::move(base_url);
  client->session_url_ = std::move(*session_url);
  client->api_url_ = std::move(*api_url);
  client->session_ = std::move(session);
  client->http_ = std::move(http);
  client->auth_ = std::move(auth);
  client->settings_ = std::move(settings);
  return client;
}

// The push task shares the HTTP client and the credential provider with the API requests.
std::expected<PushHandle, JmapError> JmapClient::event_source(asio::any_io_executor ex) const {
  if (!session_.event_source_url) return std::unexpected(JmapError::protocol("session advertises no eventSourceUrl"));
  // Asks for changes of all types, on a connection that stays open after an event, with a ping
  // interval of 30 seconds. from_session expands the template with the same values for its host
  // check, so change both together.
  auto url = session_url_.join(expand_event_source_url(*session_.event_source_url, "*", "no", "30"));
  if (!url) return std::unexpected(JmapError::url(url.error()));
  return spawn_push_task(std::move(ex), http_, std::move(*url), auth_, settings_.push);
}

}  // namespace vantle::jmap
