// The agent endpoint as a function of the request: the bearer, Host, Origin,
// method and media-type checks, /health, and JSON-RPC over POST /mcp with
// version negotiation and the scope gate. It owns no socket and keeps nothing
// between requests, so the table tests and the fuzzer drive it directly and
// the HTTP server only moves bytes. Its settings (token, requirement,
// scopes) are swapped whole while it serves: each request is checked and
// answered with the settings it began under, so a settings change needs no
// new listener.
// Any thread may call every method.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/mcp/config.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;  // path and query, as sent
  HeaderList headers;  // names as sent, in order, repeats kept
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  HeaderList headers;  // names in lower case
  std::string body;
  const std::string* header(std::string_view name) const;
};

// Protocol versions we speak; initialize answers the requested one when it
// is among them and latest_protocol_version otherwise.
inline constexpr std::string_view supported_protocol_versions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};
inline constexpr std::string_view latest_protocol_version = "2025-11-25";

inline constexpr std::size_t max_body_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_header_bytes = 16 * 1024;
inline constexpr int max_json_depth = 64;
inline constexpr std::size_t max_batch = 32;

// "missing or invalid bearer token — copy the current one from vantle Settings -> Agent access".
extern const std::string_view bearer_rejection_text;

struct EngineSettings;

// What a request's head decides before its body is read: an answer that
// needs no body (the refusals of the HTTP checks, 401 among them, and
// /health), after which the connection closes, or leave to read the body,
// whether the token was presented, and the settings it was checked with
// (which answer() then uses).
struct HeadVerdict {
  std::optional<HttpReply> answer;
  bool authenticated = false;
  std::shared_ptr<const EngineSettings> settings;
};

struct EngineSettings {
  // The token of the settings. Checked when `require_token`; without the
  // requirement a request that still presents it gets every enabled family,
  // one that does not gets the read tools only.
  std::string token;
  bool require_token = true;
  McpScopes scopes;
  AgentFactory factory;
};

class Engine {
 public:
  explicit Engine(EngineSettings settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes new settings for the requests that begin from now on; those under
  // way finish with the ones they began with.
  void update(EngineSettings settings);
  std::shared_ptr<const EngineSettings> settings() const { return settings_.load(); }

  // Answers one HTTP request: check_head(), then answer(). Tool work runs
  // inside; cancelling the awaiting coroutine cancels it.
  boost::asio::awaitable<HttpReply> handle(HttpRequest request) const;

  // The checks of the head alone (the request's body is not looked at):
  // /health, the bearer, the path, Host, Origin, method, media types and the
  // protocol-version header.
  HeadVerdict check_head(const HttpRequest& head) const;
  // The rest, for a request whose head check left it to the body.
  boost::asio::awaitable<HttpReply> answer(HttpRequest request, const HeadVerdict& verdict) const;

  // Runs handle() to completion on a private context: for tests and the
  // fuzzer, whose tool routes never wait on anything outside.
  HttpReply handle_now(HttpRequest request) const;

 private:
  std::atomic<std::shared_ptr<const EngineSettings>> settings_;
};

// The constant-time comparison of the bearer check: work depends only on the
// longer length, and a length difference alone makes it fail.
bool tokens_equal(std::string_view presented, std::string_view required);

}  // namespace vantle::mcp
