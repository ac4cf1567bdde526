// An in-process fake of the mail service's account and send interface on
// 127.0.0.1: login methods, password sign-in with an optional one-time code,
// single sign-on redirects, the profile, API keys and the REST send, with
// per-route scripted replies and a record of every delivery. A repeated
// Idempotency-Key gets the first reply again and delivers nothing.
// It owns a loopback server of its own, or adds its routes to another one
// (the fake JMAP server's, so that one address serves both, as the real
// service does). Any test thread may script it and read its records; one
// mutex guards its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/testing/http_server.hpp>

namespace vantle::testing {

// One single sign-on provider the service lists.
struct FakeOidcProvider {
  std::string provider = "acme";
  std::string display_name = "Acme";
  std::optional<std::string> icon_url{};
  // Set: the provider refuses, and the browser comes back with
  // ?error=<code>&error_description=<description>&state=… instead of a token.
  std::optional<std::string> error_code{};
  std::string error_description = "the user declined";
};

// A provider as the serve programs' --oidc gives it: `name` or
// `name=Display name` (the name shown is the name itself when none is
// given). Nothing when the name is empty.
inline std::optional<FakeOidcProvider> oidc_provider_argument(std::string_view value) {
  FakeOidcProvider p;
  const auto eq = value.find('=');
  p.provider = std::string(value.substr(0, eq));
  p.display_name = eq == std::string_view::npos ? p.provider : std::string(value.substr(eq + 1));
  if (p.provider.empty()) return std::nullopt;
  return p;
}

// One message the REST send accepted.
struct FakeDelivery {
  std::uint64_t queue_item_id = 0;
  std::string from;
  std::vector<std::string> to, cc, bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> idempotency_key;
  std::string raw_body;  // the request body as it arrived
};

struct FakeMailServiceOptions {
  // Only for a server of its own.
  bool tls = false;
  std::uint16_t port = 0;  // of 127.0.0.1; 0: any free one

  // The one account that can sign in. The address is compared without
  // regard to letter case, the password exactly.
  std::string email = "alice@example.test";
  std::string password = "correct horse battery staple";
  // Set: a password sign-in is answered with a challenge, completed with
  // this code (mfa/verify), which mfa/send "sends" again.
  std::optional<std::string> mfa_code{};
  bool webauthn_available = false;
  std::vector<std::string> factors = {"totp"};
  bool password_login = true;  // listed in the login methods
  std::vector<FakeOidcProvider> providers{};

  // The keys minted by api-keys for each scope; empty: "<scope>-key-<n>".
  // The demo server fixes the receive key so that its JMAP side accepts it.
  std::string receive_key{};
  std::string send_key{};
  // Senders the REST send accepts besides `email` (compared ignoring case).
  std::vector<std::string> extra_senders{};
  // Called on the server's thread for every message accepted, under the
  // service's lock (it must not call back into the service).
  std::function<void(const FakeDelivery&)> on_delivery{};
};

class FakeMailService {
 public:
  enum class Route { methods, login, mfa_send, mfa_verify, oidc_login, me, api_keys, send };

  // What a scripted request gets in place of the service's usual answer.
  struct Scripted {
    // The reply the client gets; none: the service's own reply.
    std::optional<Reply> reply{};
    // Act on the request as usual first (a send is delivered and its
    // Idempotency-Key remembered, a key minted), whatever the client gets.
    bool handle = false;
    // Applied to the reply that goes out: wait first, or lose it (close
    // or reset the connection, or hold it open unanswered).
    std::chrono::milliseconds delay{0};
    Reply::Fault fault = Reply::Fault::none;
  };
  using Responder = std::function<std::optional<Scripted>(const RecordedRequest&)>;

  // A loopback server of its own.
  explicit FakeMailService(FakeMailServiceOptions options = {});
  // Routes added to `http`. REQUIRES: `http` is stopped before this
  // service is destroyed (its routes call into it).
  FakeMailService(HttpServer& http, FakeMailServiceOptions options = {});
  ~FakeMailService();
  FakeMailService(const FakeMailService&) = delete;
  FakeMailService& operator=(const FakeMailService&) = delete;

  // The server text a client signs in with: "http://127.0.0.1:<port>".
  std::string base_url() const { return http_->base_url(); }
  HttpServer& http() { return *http_; }
  const FakeMailServiceOptions& options() const { return options_; }
  // The path of a route ("/api/v1/rest/send"); the single sign-on route of
  // the first provider, or of `provider`.
  std::string path(Route route, std::string_view provider = {}) const;

  // --- scripting ---------------------------------------------------------
  // Queued: each later request of the route takes the next one; when the
  // queue is empty the responder decides, then the service's usual answer.
  void script(Route route, Scripted scripted);
  void script(Route route, Reply reply) { script(route, Scripted{std::move(reply)}); }
  // Asked for every request of the route that no queued script takes;
  // nullopt: the usual answer. Empty function: none.
  void set_responder(Route route, Responder responder);
  // A key the service accepts without a sign-in (scope "send" or
  // "receive"), for tests of the send client alone.
  void add_api_key(std::string key, std::string scope);
  void revoke_api_key(const std::string& key);

  // --- records -------------------------------------------------------------
  // Every request of the route, in arrival order (method, target, headers
  // and raw body).
  std::vector<RecordedRequest> requests(Route route) const;
  // Messages accepted, in order; a replay of an Idempotency-Key adds none.
  std::vector<FakeDelivery> deliveries() const;
  std::size_t delivery_count() const;
  // Keys minted by api-keys, with their scope, in order.
  std::vector<std::pair<std::string, std::string>> minted_keys() const;
  // How many codes mfa/send "sent".
  std::size_t codes_sent() const;

 private:
  struct Answer;
  void install();
  Reply dispatch(Route route, const RecordedRequest& req);
  Answer handle_locked(Route route, const RecordedRequest& req);
  Answer login_locked(const RecordedRequest& req);
  Answer mfa_send_locked(const RecordedRequest& req);
  Answer mfa_verify_locked(const RecordedRequest& req);
  Answer oidc_locked(const FakeOidcProvider& provider, const RecordedRequest& req);
  Answer me_locked(const RecordedRequest& req);
  Answer api_keys_locked(const RecordedRequest& req);
  Answer send_locked(const RecordedRequest& req);
  std::string new_session_token_locked();
  bool session_authorised_locked(const RecordedRequest& req) const;

  FakeMailServiceOptions options_;
  std::unique_ptr<HttpServer> owned_;
  HttpServer* http_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<Route, std::deque<Scripted>> scripts_;
  std::map<Route, Responder> responders_;
  std::vector<std::pair<RecordedRequest, Route>> records_;
  std::set<std::string> session_tokens_;
  std::map<std::string, std::string> mfa_tokens_;  // challenge token -> email
  std::map<std::string, std::string> api_keys_;    // key -> scope
  std::vector<std::pair<std::string, std::string>> minted_;
  std::map<std::string, Reply> idempotent_replies_;
  std::vector<FakeDelivery> deliveries_;
  std::uint64_t next_queue_item_ = 1;
  std::uint64_t next_token_ = 1;
  std::size_t codes_sent_ = 0;
};

}  // namespace vantle::testing
