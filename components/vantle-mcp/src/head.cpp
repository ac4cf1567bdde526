// The checks of a request's head, made before its body is read: /health
// (with the Host check), then the bearer, the path, and for /mcp Host,
// Origin, method, media types and the protocol-version header, in that
// order. A refusal here is the whole answer, and the connection closes.
#include <vantle/mcp/engine.hpp>

#include <algorithm>
#include <iterator>

#include <vantle/base/ascii.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

#include "replies.hpp"

namespace vantle::mcp {

using detail::plain;
using detail::reply;

const std::string_view bearer_rejection_text =
    "missing or invalid bearer token \xE2\x80\x94 copy the current one from vantle Settings -> Agent access";

namespace {

// HTTP's optional white space around a header value.
std::string_view trim(std::string_view s) { return base::ascii_trim(s, " \t"); }

// The headers of one name: how many the request has, and the first one's
// value (what every check but Accept's looks at).
struct Named {
  std::size_t count = 0;
  std::string_view first;
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::string_view front() const { return first; }
};

// Whether the media type of a header value, without its parameters, is
// `type` (given in lower case), in any letter case.
bool media_type_is(std::string_view v, std::string_view type) {
  return base::ascii_iequals(trim(v.substr(0, v.find(';'))), type);
}

// Whether the value of an Accept header names a type that takes JSON.
bool accepts_json(std::string_view accept) {
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view t = accept.substr(0, comma);
    if (media_type_is(t, "application/json") || media_type_is(t, "application/*") || media_type_is(t, "*/*"))
      return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

// The headers the checks look at, gathered in one pass over the request's
// rather than in one pass for each.
struct CheckedHeaders {
  Named authorization;
  Named host;
  Named origin;
  Named content_type;
  Named protocol_version;
  bool any_accept = false;
  bool json_accepted = false;  // by one of the Accept headers
  // Without an Accept header the client takes anything.
  bool accepts_json() const { return !any_accept || json_accepted; }
};

CheckedHeaders checked_headers(const HeaderList& headers) {
  CheckedHeaders h;
  auto note = [](Named& n, std::string_view v) {
    if (n.count++ == 0) n.first = v;
  };
  for (const auto& [k, v] : headers) {
    using base::ascii_iequals;
    switch (k.size()) {
      case 4:
        if (ascii_iequals(k, "host")) note(h.host, v);
        break;
      case 6:
        if (ascii_iequals(k, "origin")) {
          note(h.origin, v);
        } else if (ascii_iequals(k, "accept")) {
          h.any_accept = true;
          h.json_accepted = h.json_accepted || accepts_json(v);
        }
        break;
      case 12:
        if (ascii_iequals(k, "content-type")) note(h.content_type, v);
        break;
      case 13:
        if (ascii_iequals(k, "authorization")) note(h.authorization, v);
        break;
      case 20:
        if (ascii_iequals(k, "mcp-protocol-version")) note(h.protocol_version, v);
        break;
      default: break;
    }
  }
  return h;
}

HttpReply bearer_rejection() {
  HttpReply r = plain(401, bearer_rejection_text);
  r.headers.emplace_back("www-authenticate", "Bearer");
  return r;
}

// What the bearer check found.
enum class Bearer { none, wrong, right };

Bearer check_bearer(const Named& values, std::string_view token) {
  if (values.empty()) return Bearer::none;
  std::string_view v = values.front();
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return Bearer::none;
  }
  if (v.size() <= 7 || !v.starts_with("Bearer ")) return Bearer::wrong;
  return tokens_equal(v.substr(7), token) ? Bearer::right : Bearer::wrong;
}

// Host header: "host[:port]" or "[v6][:port]".
std::optional<HttpReply> check_host(const Named& hosts) {
  if (hosts.empty()) return plain(400, "Bad Request: missing Host header");
  if (hosts.size() > 1) return plain(400, "Bad Request: Invalid Host header");
  std::string_view h = trim(hosts.front());
  if (!json::valid_utf8(h)) return plain(400, "Bad Request: Invalid Host header encoding");
  std::string_view host;
  std::string_view rest;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return plain(400, "Bad Request: Invalid Host header");
    host = h.substr(1, close - 1);
    rest = h.substr(close + 1);
  } else {
    auto colon = h.find(':');
    host = h.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() > 6) return plain(400, "Bad Request: Invalid Host header");
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return plain(400, "Bad Request: Invalid Host header");
  }
  if (host.empty()) return plain(400, "Bad Request: Invalid Host header");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@' || c == '?' || c == '#')
      return plain(400, "Bad Request: Invalid Host header");
  }
  if (base::ascii_iequals(host, "localhost") || host == "127.0.0.1" || base::ascii_iequals(host, "::1"))
    return std::nullopt;
  return reply(403, "Forbidden: Host header is not allowed");
}

// Origin header: absent passes; otherwise http://localhost or
// http://127.0.0.1 with any port.
std::optional<HttpReply> check_origin(const Named& origins) {
  if (origins.empty()) return std::nullopt;
  if (origins.size() > 1) return plain(400, "Bad Request: Invalid Origin header");
  std::string_view o = trim(origins.front());
  if (!json::valid_utf8(o)) return plain(400, "Bad Request: Invalid Origin header encoding");
  if (o == "null") return reply(403, "Forbidden: Origin header is not allowed");
  auto sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return plain(400, "Bad Request: Invalid Origin header");
  std::string_view scheme = o.substr(0, sep);
  std::string_view authority = o.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos)
    return plain(400, "Bad Request: Invalid Origin header");
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return plain(400, "Bad Request: Invalid Origin header");
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (base::ascii_iequals(scheme, "http") && (base::ascii_iequals(host, "localhost") || host == "127.0.0.1"))
    return std::nullopt;
  return reply(403, "Forbidden: Origin header is not allowed");
}

// The target's path and, for the absolute form ("http://127.0.0.1:8737/mcp",
// which a server accepts beside the path alone), its authority.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

Target target_of(std::string_view target) {
  Target t;
  constexpr std::string_view scheme = "http://";
  if (target.size() >= scheme.size() && base::ascii_iequals(target.substr(0, scheme.size()), scheme)) {
    std::string_view rest = target.substr(scheme.size());
    auto end = rest.find_first_of("/?#");
    t.authority = rest.substr(0, end);
    target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  t.path = target.substr(0, target.find_first_of("?#"));
  return t;
}

// The Host header, and the authority of an absolute-form target, which names
// the host as well: each must be one of ours.
std::optional<HttpReply> check_hosts(const Named& hosts, const Target& target) {
  if (auto r = check_host(hosts)) return r;
  if (target.authority) return check_host(Named{1, *target.authority});
  return std::nullopt;
}

// The checks of /mcp that need the head only, after the bearer's.
std::optional<HttpReply> check_mcp_head(const HttpRequest& req, const CheckedHeaders& headers, const Target& target) {
  if (auto r = check_hosts(headers.host, target)) return r;
  if (auto r = check_origin(headers.origin)) return r;
  if (req.method != "POST") {
    HttpReply r = reply(405, "Method Not Allowed");
    r.headers.emplace_back("allow", "POST");
    return r;
  }
  if (!headers.accepts_json()) return plain(406, "Not Acceptable: the client must accept application/json");
  const Named& types = headers.content_type;
  if (types.size() != 1 || !media_type_is(types.front(), "application/json"))
    return plain(415, "Unsupported Media Type: Content-Type must be application/json");
  const Named& versions = headers.protocol_version;
  if (!versions.empty()) {
    std::string_view v = trim(versions.front());
    if (versions.size() > 1 || std::find(std::begin(supported_protocol_versions), std::end(supported_protocol_versions),
                                         v) == std::end(supported_protocol_versions))
      return plain(400, "Bad Request: Unsupported protocol version");
  }
  return std::nullopt;
}

// /health's answer, the same for every request: written once.
const std::string& health_text() {
  static const std::string text = *json::write(json::Object::from_members(
      {{"ok", true}, {"server", "vantle-mcp"}, {"version", json::Value(std::string(app_version))}}));
  return text;
}

}  // namespace

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return &v;
  return nullptr;
}

bool tokens_equal(std::string_view presented, std::string_view required) {
  // The bytes both have are compared, then the longer one's rest against
  // nothing: a step for every byte of the longer, and none cut short.
  const std::size_t common = std::min(presented.size(), required.size());
  unsigned acc = static_cast<unsigned>(presented.size() ^ required.size());
  for (std::size_t i = 0; i < common; ++i)
    acc |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(required[i]);
  const std::string_view longer = presented.size() > required.size() ? presented : required;
  for (std::size_t i = common; i < longer.size(); ++i) acc |= static_cast<unsigned char>(longer[i]);
  return acc == 0;
}

HeadVerdict Engine::check_head(const HttpRequest& req) const {
  auto answer = [](HttpReply r) { return HeadVerdict{std::move(r), false, nullptr}; };
  const Target target = target_of(req.target);
  const CheckedHeaders headers = checked_headers(req.headers);
  if (target.path == "/health") {
    // No token, but a name of ours: a page of another site that its
    // visitor's browser resolves to this machine learns nothing here.
    if (auto r = check_hosts(headers.host, target)) return answer(std::move(*r));
    if (req.method != "GET" && req.method != "HEAD") {
      HttpReply r = reply(405);
      r.headers.emplace_back("allow", "GET, HEAD");
      return answer(std::move(r));
    }
    // A HEAD gets the same reply: the server writes its head only.
    return answer(reply(200, health_text(), "application/json"));
  }
  const Named& auth = headers.authorization;
  if (auth.size() > 1) return answer(plain(400, "Bad Request: more than one Authorization header"));
  std::shared_ptr<const EngineSettings> s = settings_.load();
  Bearer bearer = check_bearer(auth, s->token);
  if (s->require_token && bearer != Bearer::right) return answer(bearer_rejection());
  if (target.path != "/mcp" && !target.path.starts_with("/mcp/")) return answer(reply(404));
  if (auto r = check_mcp_head(req, headers, target)) return answer(std::move(*r));
  return HeadVerdict{std::nullopt, bearer == Bearer::right, std::move(s)};
}

}  // namespace vantle::mcp
