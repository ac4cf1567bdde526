// The fake mail service: the account routes (methods, sign-in, one-time
// code, single sign-on, profile, API keys) and the REST send, over the
// loopback test server, with scripted replies and idempotent sends.
#include <vantle/testing/fake_mail_service.hpp>

#include <algorithm>
#include <cctype>
#include <random>
#include <variant>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>

namespace vantle::testing {

namespace {

constexpr std::string_view kPrefix = "/api/v1";

json::Value obj(std::vector<json::Member> members) { return json::Object::from_members(std::move(members)); }

std::string text_of(const json::Value& v) { return *json::write(v); }

Reply error_reply(unsigned status, std::string_view error, std::string_view message) {
  return Reply::json(text_of(obj({{"error", std::string(error)}, {"message", std::string(message)}})), status);
}

const std::string* str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

// The bearer text of the request, or nullptr.
std::optional<std::string> bearer(const RecordedRequest& req) {
  const std::string* h = req.header("Authorization");
  // Seven is the length of "Bearer " with its space. The size check comes first so that the
  // substr(7) below is in range; the scheme matches in any letter case, and a header that ends
  // right after the space gives an empty text, not nullopt.
  if (!h || h->size() < 7 || !base::ascii_iequals(std::string_view(*h).substr(0, 7), "Bearer ")) return std::nullopt;
  return h->substr(7);
}

// Decodes '+' and %XX, and keeps a malformed escape as it stands: "a%2Fb+c" becomes "a/b c", while
// "100%" and "%zz" come out unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && base::ascii_hex_value(s[i + 1]) >= 0 &&
               base::ascii_hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(base::ascii_hex_value(s[i + 1]) * 16 + base::ascii_hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values other
  // than EOF, which a signed char can hold for non-ASCII text. "a b&c" becomes "a+b%26c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Splits the part after '?' into decoded names and values. Splitting comes before decoding, so an
// escaped '&' or '=' stays part of its value.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // emplace keeps the first value of a repeated name, and a name without '=' gets an empty
    // value: "a=1&a=2&b" gives a = "1" and b = "".
    out.emplace(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// A JSON object body, or the 400 reply for one that is not.
std::variant<json::Object, Reply> object_body(const RecordedRequest& req) {
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return error_reply(400, "invalid_request", "the body must be a JSON object");
  return std::move(*v->if_object());
}

// Strings of an optional array member; false when it is there but is not an
// array of strings.
bool string_list(const json::Object& o, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = o.find(key);
  if (!v) return true;
  const json::Array* a = v->if_array();
  if (!a) return false;
  for (const auto& e : *a) {
    const std::string* s = e.if_string();
    if (!s) return false;
    // On failure `out` still holds the strings before the bad element. send_locked answers 400 in
    // that case and discards the delivery they were read into.
    out.push_back(*s);
  }
  return true;
}

// Gives two hex digits per byte, so 8 bytes make 16 characters. The generator is shared by all
// callers in the process, across service objects too, so it has its own mutex rather than relying
// on a service's lock.
std::string random_hex(std::size_t bytes) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(gen() & 0xff));
  return out;
}

bool is_loopback_redirect(std::string_view uri) {
  // The colon belongs to each prefix, so a redirect must name its port: one to localhost with a
  // port passes, one without is refused. The comparison is case-sensitive.
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (uri.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

struct FakeMailService::Answer {
  // Not explicit, so that handlers can write `return {reply};` when there is no key to remember.
  Answer(Reply r, std::optional<std::string> key = std::nullopt)
      : reply(std::move(r)), idempotency_key(std::move(key)) {}
  Reply reply;
  // Remember the reply under this Idempotency-Key (a send that was acted on).
  std::optional<std::string> idempotency_key;
};

// Creates and owns its server. options_ must be initialised before owned_, which reads the TLS and
// port settings from it after the parameter has been moved from.
FakeMailService::FakeMailService(FakeMailServiceOptions options)
    : options_(std::move(options)),
      owned_(std::make_unique<HttpServer>(ServerOptions{.tls = options_.tls, .port = options_.port})),
      http_(owned_.get()) {
  install();
}

// Uses a server that the caller owns: owned_ stays empty, so the destructor stops nothing. The
// installed handlers capture `this`, so requests to these routes must have ended before this
// object is destroyed.
FakeMailService::FakeMailService(HttpServer& http, FakeMailServiceOptions options)
    : options_(std::move(options)), http_(&http) {
  install();
}

FakeMailService::~FakeMailService() {
  // Stop the server that calls into this object before its state goes.
  if (owned_) owned_->stop();
}

std::string FakeMailService::path(Route route, std::string_view provider) const {
  switch (route) {
    case Route::methods: return fmt::format("{}/session/methods", kPrefix);
    case Route::login: return fmt::format("{}/session/login", kPrefix);
    case Route::mfa_send: return fmt::format("{}/session/mfa/send", kPrefix);
    case Route::mfa_verify: return fmt::format("{}/session/mfa/verify", kPrefix);
    case Route::oidc_login: {
      std::string p(provider);
      // With no provider named, the first configured one is used. The other routes ignore the
      // argument.
      if (p.empty() && !options_.providers.empty()) p = options_.providers.front().provider;
      return fmt::format("{}/session/oidc/{}/login", kPrefix, p);
    }
    case Route::me: return fmt::format("{}/session/me", kPrefix);
    case Route::api_keys: return fmt::format("{}/api-keys", kPrefix);
    case Route::send: return fmt::format("{}/rest/send", kPrefix);
  }
  return {};
}

void FakeMailService::install() {
  auto add = [this](std::string method, Route route, std::string p) {
    // The handler takes `route` by value because it runs long after install() has returned.
    http_->route(std::move(method), std::move(p),
                 [this, route](const RecordedRequest& r) { return dispatch(route, r); });
  };
  add("GET", Route::methods, path(Route::methods));
  add("POST", Route::login, path(Route::login));
  add("POST", Route::mfa_send, path(Route::mfa_send));
  add("POST", Route::mfa_verify, path(Route::mfa_verify));
  add("GET", Route::me, path(Route::me));
  add("POST", Route::api_keys, path(Route::api_keys));
  add("POST", Route::send, path(Route::send));
  // Each provider has its own path, but they all share Route::oidc_login. Scripts, responders and
  // recorded requests for that route are therefore common to all providers.
  for (const auto& p : options_.providers) add("GET", Route::oidc_login, path(Route::oidc_login, p.provider));
}

// Scripts queue up per route, and each request takes one from the front. A responder for the same
// route gets its turn only when the queue is empty.
void FakeMailService::script(Route route, Scripted scripted) {
  std::lock_guard lock(mutex_);
  scripts_[route].push_back(std::move(scripted));
}

void FakeMailService::set_responder(Route route, Responder responder) {
  std::lock_guard lock(mutex_);
  // An empty responder removes the current one, so dispatch goes back to the built-in handling.
  if (responder)
    responders_[route] = std::move(responder);
  else
    responders_.erase(route);
}

// Adding a key that is already there replaces its scope. send_locked accepts a key only with the
// exact scope "send".
void FakeMailService::add_api_key(std::string key, std::string scope) {
  std::lock_guard lock(mutex_);
  api_keys_[std::move(key)] = std::move(scope);
}

void FakeMailService::revoke_api_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  api_keys_.erase(key);
}

// Returns copies, oldest first. dispatch records a request before it looks for a script, so
// requests answered by a script or refused by a handler are included.
std::vector<RecordedRequest> FakeMailService::requests(Route route) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& [r, which] : records_)
    if (which == route) out.push_back(r);
  return out;
}

std::vector<FakeDelivery> FakeMailService::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::size_t FakeMailService::delivery_count() const {
  std::lock_guard lock(mutex_);
  return deliveries_.size();
}

std::vector<std::pair<std::string, std::string>> FakeMailService::minted_keys() const {
  std::lock_guard lock(mutex_);
  return minted_;
}

std::size_t FakeMailService::codes_sent() const {
  std::lock_guard lock(mutex_);
  return codes_sent_;
}

// Records the request, picks a script or else a responder, runs the built-in handler unless that
// is ruled out, and lays the scripted parts over its reply. The mutex is taken twice with a gap
// between, so other requests may change the state while a responder runs; the handlers look at it
// only under the second lock.
Reply FakeMailService::dispatch(Route route, const RecordedRequest& req) {
  // The responder runs outside the lock, so that it may call back in.
  std::optional<Scripted> scripted;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    records_.emplace_back(req, route);
    auto& queue = scripts_[route];
    if (!queue.empty()) {
      scripted = std::move(queue.front());
      queue.pop_front();
    } else if (auto it = responders_.find(route); it != responders_.end()) {
      // Copied, not referenced, because set_responder may replace or erase the entry once the lock
      // is released.
      responder = it->second;
    }
  }
  if (!scripted && responder) scripted = responder(req);

  std::lock_guard lock(mutex_);
  Reply out;
  // The handler is skipped only for a script that has a reply and does not ask for handling; the
  // service state then stays as it was. A script with just a delay or a fault still needs the
  // handler to supply the reply.
  if (!scripted || scripted->handle || !scripted->reply) {
    Answer answer = handle_locked(route, req);
    // Stores the handler's own reply before a scripted one can replace it. If a send is handled
    // but scripted to answer with an error, a retry under the same key gets the original success
    // reply and adds no second delivery.
    if (answer.idempotency_key) idempotent_replies_.emplace(*answer.idempotency_key, answer.reply);
    out = std::move(answer.reply);
  }
  if (scripted) {
    if (scripted->reply) out = std::move(*scripted->reply);
    // The delay is added to the one the reply already carries, so 100 and 50 make 150, whereas a
    // fault replaces the reply's own only when the script sets one.
    out.delay += scripted->delay;
    if (scripted->fault != Reply::Fault::none) out.fault = scripted->fault;
  }
  return out;
}

// The caller must hold mutex_. The same goes for the other methods ending in _locked, which is why
// they call one another without locking.
FakeMailService::Answer FakeMailService::handle_locked(Route route, const RecordedRequest& req) {
  switch (route) {
    case Route::methods: {
      json::Array methods;
      if (options_.password_login) methods.push_back(obj({{"type", "password"}}));
      for (const auto& p : options_.providers) {
        std::vector<json::Member> m = {{"type", "oidc"}, {"provider", p.provider}, {"displayName", p.display_name}};
        if (p.icon_url) m.push_back({"iconUrl", *p.icon_url});
        methods.push_back(obj(std::move(m)));
      }
      return {Reply::json(text_of(obj({{"methods", std::move(methods)}})))};
    }
    case Route::login: return login_locked(req);
    case Route::mfa_send: return mfa_send_locked(req);
    case Route::mfa_verify: return mfa_verify_locked(req);
    case Route::oidc_login:
      // The route value does not say which provider was meant, so the request path is compared
      // with the path of each one.
      for (const auto& p : options_.providers)
        if (req.path() == path(Route::oidc_login, p.provider)) return oidc_locked(p, req);
      return {error_reply(404, "unknown_provider", "no such sign-on provider")};
    case Route::me: return me_locked(req);
    case Route::api_keys: return api_keys_locked(req);
    case Route::send: return send_locked(req);
  }
  return {Reply::text(500, "unknown route")};
}

// The counter keeps tokens distinct even if the random part repeats; it is shared with the
// challenges from login_locked. The token must go into session_tokens_, since that set is what
// session_authorised_locked checks.
std::string FakeMailService::new_session_token_locked() {
  std::string token = fmt::format("session-{}-{}", next_token_++, random_hex(8));
  session_tokens_.insert(token);
  return token;
}

bool FakeMailService::session_authorised_locked(const RecordedRequest& req) const {
  auto b = bearer(req);
  return b && session_tokens_.count(*b);
}

// The checks run in a fixed order that decides the error: missing fields give 400, disabled
// password login 403, and wrong credentials 401. The email matches in any ASCII letter case, the
// password only exactly.
FakeMailService::Answer FakeMailService::login_locked(const RecordedRequest& req) {
  auto body = object_body(req);
  if (auto* r = std::get_if<Reply>(&body)) return {std::move(*r)};
  const auto& o = std::get<json::Object>(body);
  const std::string* email = str(o, "email");
  const std::string* password = str(o, "password");
  if (!email || !password) return {error_reply(400, "invalid_request", "email and password are required")};
  if (!options_.password_login) return {error_reply(403, "password_login_disabled", "sign in with single sign-on")};
  if (!base::ascii_iequals(*email, options_.email) || *password != options_.password)
    return {error_reply(401, "invalid_credentials", "invalid email or password")};
  // When a code is configured, a correct password yields just a challenge. The session token comes
  // from mfa_verify_locked, once that challenge is returned with the code.
  if (options_.mfa_code) {
    std::string challenge = fmt::format("mfa-{}-{}", next_token_++, random_hex(8));
    mfa_tokens_[challenge] = options_.email;
    json::Array factors;
    for (const auto& f : options_.factors) factors.push_back(f);
    return {Reply::json(text_of(obj({{"mfa_required", true},
                                     {"mfa_token", challenge},
                                     {"webauthn_available", options_.webauthn_available},
                                     {"factors", std::move(factors)}})))};
  }
  return {Reply::json(text_of(obj({{"token", new_session_token_locked()}})))};
}

FakeMailService::Answer FakeMailService::mfa_send_locked(const RecordedRequest& req) {
  auto body = object_body(req);
  if (auto* r = std::get_if<Reply>(&body)) return {std::move(*r)};
  const std::string* token = str(std::get<json::Object>(body), "mfa_token");
  if (!token || !mfa_tokens_.count(*token))
    return {error_reply(401, "invalid_mfa_token", "invalid or expired challenge")};
  // Nothing is delivered; the request is only counted for codes_sent(). The challenge stays valid,
  // so asking twice counts two.
  ++codes_sent_;
  return {Reply::json(R"({"sent":true})")};
}

FakeMailService::Answer FakeMailService::mfa_verify_locked(const RecordedRequest& req) {
  auto body = object_body(req);
  if (auto* r = std::get_if<Reply>(&body)) return {std::move(*r)};
  const auto& o = std::get<json::Object>(body);
  const std::string* token = str(o, "mfa_token");
  const std::string* code = str(o, "code");
  if (!token || !code) return {error_reply(400, "invalid_request", "code and mfa_token are required")};
  if (!mfa_tokens_.count(*token)) return {error_reply(401, "invalid_mfa_token", "invalid or expired challenge")};
  // A wrong code returns before the erase below, so the same challenge can be tried again.
  if (!options_.mfa_code || *code != *options_.mfa_code) return {error_reply(401, "invalid_code", "invalid code")};
  // A challenge works once: verifying again with the same mfa_token gives 401 invalid_mfa_token.
  mfa_tokens_.erase(*token);
  return {Reply::json(text_of(obj({{"token", new_session_token_locked()}})))};
}

// Stands in for the whole browser sign-on by redirecting straight back. The outcome, a new session
// token or the provider's configured error, travels in the query of redirect_uri, with the
// caller's state echoed so that it can match the answer to its request.
FakeMailService::Answer FakeMailService::oidc_locked(const FakeOidcProvider& provider, const RecordedRequest& req) {
  auto q = query_of(req.target);
  auto redirect = q.find("redirect_uri");
  auto state = q.find("state");
  if (redirect == q.end() || state == q.end())
    return {error_reply(400, "invalid_request", "redirect_uri and state are required")};
  if (!is_loopback_redirect(redirect->second))
    return {error_reply(400, "invalid_redirect_uri", "the redirect must go to a loopback address")};
  std::string query;
  if (provider.error_code) {
    // The values are encoded so that an '&' or a space in the description or the state cannot
    // break up the query.
    query = fmt::format("error={}&error_description={}&state={}", form_encode(*provider.error_code),
                        form_encode(provider.error_description), form_encode(state->second));
  } else {
    query = fmt::format("token={}&state={}", form_encode(new_session_token_locked()), form_encode(state->second));
  }
  // A redirect_uri that already has a query is extended: one ending in "/cb?x=1" goes on with
  // "&token=", one ending in "/cb" with "?token=".
  const char sep = redirect->second.find('?') == std::string::npos ? '?' : '&';
  Reply reply = Reply::text(302);
  reply.headers.push_back({"Location", redirect->second + sep + query});
  return {std::move(reply)};
}

FakeMailService::Answer FakeMailService::me_locked(const RecordedRequest& req) {
  if (!session_authorised_locked(req)) return {error_reply(401, "unauthorized", "missing or invalid session")};
  return {Reply::json(text_of(obj({{"user", obj({{"email", options_.email}})}})))};
}

FakeMailService::Answer FakeMailService::api_keys_locked(const RecordedRequest& req) {
  if (!session_authorised_locked(req)) return {error_reply(401, "unauthorized", "missing or invalid session")};
  auto body = object_body(req);
  if (auto* r = std::get_if<Reply>(&body)) return {std::move(*r)};
  const auto& o = std::get<json::Object>(body);
  const std::string* name = str(o, "name");
  const std::string* scope = str(o, "scope");
  if (!name || !scope) return {error_reply(400, "invalid_request", "name and scope are required")};
  if (*scope != "receive" && *scope != "send")
    return {error_reply(400, "invalid_scope", "scope must be receive or send")};
  const std::string& fixed = *scope == "send" ? options_.send_key : options_.receive_key;
  // A key fixed in the options wins. Otherwise the number counts all minted keys, whatever their
  // scope: a send key minted after two receive keys is "send-key-3".
  std::string key = !fixed.empty() ? fixed : fmt::format("{}-key-{}", *scope, minted_.size() + 1);
  // Registering the key here makes it usable at once; a send key then passes the check in
  // send_locked. Minting a fixed key again adds another entry to minted_ but leaves a single one
  // here.
  api_keys_[key] = *scope;
  minted_.emplace_back(key, *scope);
  return {Reply::json(text_of(obj({{"apiKey", obj({{"key", key}, {"name", *name}, {"scope", *scope}})}})))};
}

// Checks the API key, then looks for a remembered reply, and validates the body last. An unknown
// or revoked key is thus refused even when its Idempotency-Key has been seen before.
FakeMailService::Answer FakeMailService::send_locked(const RecordedRequest& req) {
  auto b = bearer(req);
  if (!b) return {error_reply(401, "unauthorized", "missing API key")};
  auto key = api_keys_.find(*b);
  if (key == api_keys_.end()) return {error_reply(401, "unauthorized", "invalid API key")};
  if (key->second != "send") return {error_reply(403, "insufficient_scope", "this key lacks the send scope")};

  std::optional<std::string> idempotency_key;
  if (const std::string* k = req.header("Idempotency-Key")) {
    // A repeated key gets the first reply before the body is read, so even a different body adds
    // no delivery. The returned Answer carries no key, as the reply is already stored.
    if (auto first = idempotent_replies_.find(*k); first != idempotent_replies_.end()) return {first->second};
    idempotency_key = *k;
  }

  auto body = object_body(req);
  if (auto* r = std::get_if<Reply>(&body)) return {std::move(*r)};
  const auto& o = std::get<json::Object>(body);
  // Filled in as the checks proceed but stored only at the end, so a refused send leaves nothing
  // in deliveries_.
  FakeDelivery d;
  const std::string* from = str(o, "from");
  const std::string* subject = str(o, "subject");
  const std::string* text = str(o, "body_text");
  if (!from || !subject || !text || !o.find("to"))
    return {error_reply(400, "invalid_request", "from, to, subject and body_text are required")};
  if (!string_list(o, "to", d.to) || !string_list(o, "cc", d.cc) || !string_list(o, "bcc", d.bcc))
    return {error_reply(400, "invalid_request", "recipients must be lists of addresses")};
  if (const json::Value* html = o.find("body_html")) {
    if (!html->is_string()) return {error_reply(400, "invalid_request", "body_html must be a text")};
    d.body_html = *html->if_string();
  }
  // The `to` member must be present, but its list may be empty as long as cc or bcc names someone.
  if (d.to.empty() && d.cc.empty() && d.bcc.empty())
    return {error_reply(400, "no_recipients", "at least one recipient is required")};
  bool sender_ok = base::ascii_iequals(*from, options_.email);
  for (const auto& s : options_.extra_senders) sender_ok = sender_ok || base::ascii_iequals(*from, s);
  if (!sender_ok) return {error_reply(403, "sender_not_permitted", "this account may not send as that address")};

  // Taken after the last check, so refused sends use up no queue numbers.
  d.queue_item_id = next_queue_item_++;
  d.from = *from;
  d.subject = *subject;
  d.body_text = *text;
  d.idempotency_key = idempotency_key;
  d.raw_body = req.body;
  // Built while `d` is still whole; the next step moves it into deliveries_.
  Reply reply = Reply::json(text_of(obj({{"queueItem", obj({{"id", d.queue_item_id}, {"status", "queued"}})}})));
  deliveries_.push_back(std::move(d));
  // Unlike a responder, this callback runs with mutex_ held. It is given the stored delivery,
  // after the push, so the send already counts.
  if (options_.on_delivery) options_.on_delivery(deliveries_.back());
  // Passing the key back is what makes dispatch remember the reply. The error returns above leave
  // it out, so a corrected retry under the same key is processed afresh.
  return {std::move(reply), std::move(idempotency_key)};
}

}  // namespace vantle::testing
