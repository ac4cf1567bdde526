// The agent endpoint's request handling: from the head alone, /health (with
// the Host check) and the HTTP checks in the order bearer, Host, Origin,
// method, media types, protocol-version header; then, with the body, JSON-RPC
// framing (single messages and batches), the method table, version
// negotiation and the scope gate in front of the tool routes, whose refusals
// are results flagged isError.
#include <vantle/mcp/engine.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <list>
#include <unordered_set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/base/log.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/json/writer.hpp>
#include <vantle/mcp/params.hpp>

namespace vantle::mcp {

namespace asio = boost::asio;
using json::Array;
using json::Member;
using json::Object;
using json::Value;

const std::string_view bearer_rejection_text =
    "missing or invalid bearer token \xE2\x80\x94 copy the current one from vantle Settings -> Agent access";

namespace {

const base::Logger& tools_log() {
  static const auto& l = base::logger("vantle_mcp::tools");
  return l;
}

// The health answer, the same for every request: which server and build.
struct HealthReply {
  bool ok = true;
  std::string server = "vantle-mcp";
  std::string version{app_version};
};
constexpr auto json_record(std::type_identity<HealthReply>) {
  return json::record("HealthReply", json::field("ok", &HealthReply::ok), json::field("server", &HealthReply::server),
                      json::field("version", &HealthReply::version));
}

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

HttpReply reply(unsigned status, std::string body = {}, std::string_view content_type = {}) {
  HttpReply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

HttpReply plain(unsigned status, std::string_view text) {
  return reply(status, std::string(text), "text/plain; charset=utf-8");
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

Value rpc_error_value(const RpcError& e) {
  Member m[3] = {{"code", Value(e.code)}, {"message", Value(e.message)}, {}};
  std::size_t n = 2;
  if (e.data) m[n++] = {"data", *e.data};
  return Object::from_members(m, m + n);
}

// What a method answers: a value, or a tool call's result, whose text the
// tool wrote already.
using Reply = std::variant<Value, ToolResult>;
using Outcome = std::expected<Reply, RpcError>;

// One response as text, members in key order, written in place: a tool
// result is spliced in as its tool wrote it rather than built into a tree.
struct Response {
  std::string text;
  bool invalid_request = false;  // the message was not a request at all
};

// A tool result's response, written straight into a string of its own made
// about its size, rather than into a writer's buffer and copied out: the
// result is most of the reply, tens of kilobytes for a page of threads.
// None when the id cannot be written.
std::optional<std::string> tool_response(const Value& id, const ToolResult& result) {
  json::Writer w;
  w.value(id);
  if (w.failed) return std::nullopt;
  std::string text;
  // The indented text is about twice the compact one, as a JSON string.
  text.reserve(w.out.size() + 3 * result.json.size() + 2 * result.error_text.size() + 128);
  text.append(R"({"id":)");
  text.append(w.out);
  text.append(R"(,"jsonrpc":"2.0","result":)");
  write_tool_result(text, result);
  text.push_back('}');
  return text;
}

Response response(const Value& id, const Outcome& outcome) {
  if (outcome) {
    if (const ToolResult* result = std::get_if<ToolResult>(&*outcome)) {
      if (auto text = tool_response(id, *result)) return Response{std::move(*text)};
      return response(id, std::unexpected(RpcError{internal_error, "the reply holds text that is not UTF-8", {}}));
    }
  }
  json::Writer w;
  Response r;
  if (!outcome) {
    w.raw(R"({"error":)");
    w.value(rpc_error_value(outcome.error()));
    r.invalid_request = outcome.error().code == invalid_request;
  } else {
    w.raw('{');
  }
  w.raw(outcome ? R"("id":)" : R"(,"id":)");
  w.value(id);
  w.raw(R"(,"jsonrpc":"2.0")");
  if (outcome) {
    w.raw(R"(,"result":)");
    w.value(std::get<Value>(*outcome));
  }
  w.raw('}');
  // A string that is not UTF-8 (of an error's message or data) cannot go
  // out; the error says so instead.
  if (w.failed)
    return response(id, std::unexpected(RpcError{internal_error, "the reply holds text that is not UTF-8", {}}));
  r.text = w.text();
  return r;
}

HttpReply json_reply(unsigned status, std::string text) { return reply(status, std::move(text), "application/json"); }

HttpReply framing_error(int code, std::string message) {
  return json_reply(400, response(Value(), std::unexpected(RpcError{code, std::move(message), {}})).text);
}

// The keys of one open object, to find a key given twice: a few are
// compared in turn, in place, many through a hash set.
class KeySet {
 public:
  // False when `key` was there already.
  bool insert(std::string_view key) {
    if (!hashed_.empty()) return hashed_.insert(key).second;
    if (std::find(few_.begin(), few_.begin() + n_, key) != few_.begin() + n_) return false;
    if (n_ < few_.size()) {
      few_[n_++] = key;
      return true;
    }
    hashed_.insert(few_.begin(), few_.end());
    hashed_.insert(key);
    return true;
  }

 private:
  std::array<std::string_view, 16> few_;
  std::size_t n_ = 0;
  std::unordered_set<std::string_view> hashed_;
};

// Finds what the tree of the parser cannot show: nesting deeper than our
// limit and a key given twice in one object, in the envelope, its params,
// the arguments or deeper (the parser keeps the last one, which would let
// two readers of one request disagree); the first of them in the text, and
// where it is. The text is valid JSON already, and the parse has told that
// it holds such a fault.
std::optional<std::string> check_structure(std::string_view text) {
  struct Open {
    bool object;
    std::string_view under;  // the key the container is the value of; empty at the top and in arrays
    KeySet keys;
  };
  std::vector<Open> stack;
  stack.reserve(8);
  std::list<std::string> unescaped;  // keys with escapes, decoded; the sets point into them
  int envelope_depth = -1;           // 1 for a single message, 2 inside a batch
  bool expect_key = false;
  std::string_view last_key;  // of the innermost object
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '{':
      case '[': {
        if (envelope_depth < 0) envelope_depth = c == '{' ? 1 : 2;
        if (static_cast<int>(stack.size()) + 1 > max_json_depth)
          return "nesting deeper than " + std::to_string(max_json_depth) + " levels";
        std::string_view under = !stack.empty() && stack.back().object ? last_key : std::string_view();
        if (under.empty() && !stack.empty()) under = stack.back().under;
        stack.push_back(Open{c == '{', under, {}});
        expect_key = c == '{';
        break;
      }
      case '}':
      case ']':
        stack.pop_back();
        expect_key = false;
        break;
      case ',': expect_key = !stack.empty() && stack.back().object; break;
      case '"': {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (expect_key && !stack.empty() && stack.back().object) {
          // Most keys hold no escape and are their own text.
          std::string_view key = text.substr(i + 1, j - i - 1);
          if (key.find('\\') != std::string_view::npos) {
            auto parsed = json::parse(text.substr(i, j + 1 - i));
            if (!parsed || !parsed->if_string()) return "unreadable key";
            key = unescaped.emplace_back(std::move(*parsed->if_string()));
          }
          if (!stack.back().keys.insert(key)) {
            bool envelope = static_cast<int>(stack.size()) == envelope_depth;
            std::string where = envelope ? std::string("a message") : "`" + std::string(stack.back().under) + "`";
            return "duplicate key `" + std::string(key) + "` in " + where;
          }
          last_key = key;
        }
        expect_key = false;
        i = j;
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

// Whether the request's work has been cut off (the server is stopping),
// from the cancellation state the calling coroutine awaits itself; a
// coroutine of its own for this cost a frame made and resumed every call.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

bool valid_id(const Value& id) { return id.is_string() || id.if_u64() || id.if_i64(); }

std::string negotiate(const Object* params) {
  if (params) {
    if (const Value* v = params->find("protocolVersion"); v && v->if_string()) {
      for (auto s : supported_protocol_versions)
        if (*v->if_string() == s) return std::string(s);
    }
  }
  return std::string(latest_protocol_version);
}

// Takes the arguments out of the request, which is not read again.
std::optional<Object> arguments_of(Object* params, bool& bad) {
  bad = false;
  if (!params) return std::nullopt;
  Value* a = params->find("arguments");
  if (!a || a->is_null()) return std::nullopt;
  if (Object* o = a->if_object()) return std::move(*o);
  bad = true;
  return std::nullopt;
}

// One request's handler: the agent server from the factory and what the
// request may reach.
struct RequestScope {
  std::shared_ptr<const AgentServer> agent;
  Grant grant;
};

bool family_allowed(const RequestScope& rs, ToolFamily f) { return family_enabled(rs.grant.usable(), f); }

bool prompt_allowed(const RequestScope& rs, const PromptDef& p) {
  return std::all_of(p.needs.begin(), p.needs.end(), [&](ToolFamily f) { return family_allowed(rs, f); });
}

asio::awaitable<ToolOutcome> call_tool(const RequestScope& rs, Object* params) {
  if (params) {
    if (const Value* task = params->find("task"); task && !task->is_null())
      co_return std::unexpected(RpcError{internal_error, "Task processing not implemented", {}});
  }
  const Value* name_v = params ? params->find("name") : nullptr;
  if (!name_v || !name_v->if_string())
    co_return std::unexpected(RpcError{invalid_params, "tools/call needs a tool name", {}});
  const std::string& name = *name_v->if_string();
  const ToolDef* tool = rs.agent->tool(name);
  if (!tool) co_return std::unexpected(RpcError{invalid_params, "unknown tool: " + name, {}});
  const ToolFamily family = tool->family;
  if (!family_enabled(rs.grant.enabled, family)) {
    co_return std::unexpected(
        RpcError{invalid_params,
                 "the " + std::string(family_label(family)) + " scope is disabled in vantle Settings -> Agent access",
                 {}});
  }
  if (!family_allowed(rs, family)) {
    co_return std::unexpected(RpcError{invalid_params,
                                       "the " + std::string(family_label(family)) +
                                           " tools need the access token; copy it from vantle Settings -> Agent access",
                                       {}});
  }
  tools_log().info("mcp tool call", {{"tool", name}});
  if (!tool->handler) co_return std::unexpected(RpcError{invalid_params, "tool not found", {}});
  bool bad = false;
  auto arguments = arguments_of(params, bad);
  if (bad) co_return tool_error_result(std::string(arguments_not_an_object));
  // The schema the tool publishes names every key it takes.
  if (arguments) {
    const Value& schema = tool->input_schema ? *tool->input_schema : *empty_input_schema();
    if (auto fault = unknown_parameter_fault(*arguments, schema_keys(schema), name))
      co_return tool_error_result(std::move(*fault));
  }
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(RpcError{internal_error, "the agent server is stopping", {}});
  ToolOutcome outcome = co_await tool->handler(std::move(arguments));
  // Whatever the tool refused or failed at (its arguments, ids the local
  // copy lacks, the core's refusals, the store's failures) is its result,
  // flagged, which the model reads and can mend its call by; some hosts
  // never show the model a JSON-RPC error. Those stay for the request's
  // own faults, answered above.
  if (!outcome) co_return tool_error_result(std::move(outcome.error()));
  co_return outcome;
}

asio::awaitable<std::expected<Value, RpcError>> get_prompt(const RequestScope& rs, Object* params) {
  const Value* name_v = params ? params->find("name") : nullptr;
  std::string name = name_v && name_v->if_string() ? *name_v->if_string() : std::string();
  const PromptDef* prompt = rs.agent->prompt(name);
  if (!prompt || !prompt->handler || !prompt_allowed(rs, *prompt)) {
    Array names;
    for (const auto& p : rs.agent->prompts())
      if (prompt_allowed(rs, p)) names.push_back(Value(p.name));
    co_return std::unexpected(RpcError{invalid_params, "prompt '" + name + "' not found",
                                       Value(Object::from_members({{"available_prompts", std::move(names)}}))});
  }
  bool bad = false;
  auto arguments = arguments_of(params, bad);
  if (bad)
    co_return std::unexpected(
        RpcError{invalid_params, "Failed to parse parameters: invalid type: arguments must be an object", {}});
  if (arguments) {
    std::vector<std::string_view> known;
    if (const Array* list = prompt->arguments.if_array()) {
      for (const Value& a : *list)
        if (const Value* n = a.find("name"); n && n->if_string()) known.push_back(*n->if_string());
    }
    if (auto fault = unknown_parameter_fault(*arguments, known, prompt->name))
      co_return std::unexpected(RpcError{invalid_params, "Failed to parse parameters: " + *fault, {}});
  }
  co_return co_await prompt->handler(std::move(arguments));
}

asio::awaitable<Outcome> dispatch(const RequestScope& rs, std::string_view method, Object* params) {
  auto not_found = [&] { return std::unexpected(RpcError{method_not_found, std::string(method), {}}); };
  // Most requests are tool calls.
  if (method == "tools/call") {
    ToolOutcome outcome = co_await call_tool(rs, params);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return Reply(std::move(*outcome));
  }
  if (method == "initialize") {
    std::vector<Member> caps{{"prompts", Object()}, {"tools", Object()}};
    co_return Value(
        Object::from_members({{"capabilities", Object::from_members(std::move(caps))},
                              {"instructions", Value(rs.agent->instructions())},
                              {"protocolVersion", Value(negotiate(params))},
                              {"serverInfo", Object::from_members({{"name", Value(rs.agent->server_name)},
                                                                   {"version", Value(rs.agent->server_version)}})}}));
  }
  if (method == "ping") co_return Value(Object());
  if (method == "completion/complete") {
    co_return Value(Object::from_members({{"completion", Object::from_members({{"values", Array()}})}}));
  }
  if (method == "resources/list") co_return Value(Object::from_members({{"resources", Array()}}));
  if (method == "resources/templates/list") co_return Value(Object::from_members({{"resourceTemplates", Array()}}));
  if (method == "tools/list") {
    Array tools;
    auto defs = rs.agent->tools();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (family_allowed(rs, defs[i].family)) tools.push_back(rs.agent->tool_listing(i));
    }
    co_return Value(Object::from_members({{"tools", std::move(tools)}}));
  }
  if (method == "prompts/list") {
    Array prompts;
    for (std::size_t i = 0; i < rs.agent->prompts().size(); ++i)
      if (prompt_allowed(rs, rs.agent->prompts()[i])) prompts.push_back(rs.agent->prompt_listing(i));
    co_return Value(Object::from_members({{"prompts", std::move(prompts)}}));
  }
  if (method == "prompts/get") {
    auto prompt = co_await get_prompt(rs, params);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    co_return Reply(std::move(*prompt));
  }
  co_return not_found();
}

// One message of the body: the response to send, or none for a
// notification or a response of the client.
asio::awaitable<std::optional<Response>> handle_message(const RequestScope& rs, Value& msg, bool in_batch) {
  Object* o = msg.if_object();
  auto invalid = [](Value id, std::string text) {
    return response(id, std::unexpected(RpcError{invalid_request, std::move(text), {}}));
  };
  if (!o) co_return invalid(Value(), "Invalid Request: a message must be an object");
  const Value* id = o->find("id");
  bool id_ok = id && valid_id(*id);
  Value echo = id_ok ? *id : Value();
  const Value* version = o->find("jsonrpc");
  if (!version || !version->if_string() || *version->if_string() != "2.0")
    co_return invalid(echo, "Invalid Request: jsonrpc must be \"2.0\"");
  if (id && !id_ok) co_return invalid(Value(), "Invalid Request: id must be a string or an integer");
  const Value* method = o->find("method");
  if (!method) {
    // A response of the client (to a request we never send): acknowledged.
    if (id && (o->contains("result") || o->contains("error"))) co_return std::nullopt;
    co_return invalid(echo, "Invalid Request: no method");
  }
  if (!method->if_string()) co_return invalid(echo, "Invalid Request: method must be a string");
  Value* params = o->find("params");
  if (params && !params->is_null() && !params->is_object())
    co_return invalid(echo, "Invalid Request: params must be an object");
  if (!id) co_return std::nullopt;  // notifications need no answer
  const std::string& name = *method->if_string();
  if (in_batch && name == "initialize")
    co_return invalid(echo, "Invalid Request: initialize cannot be part of a batch");
  Object* p = params ? params->if_object() : nullptr;
  Outcome outcome = co_await dispatch(rs, name, p);
  co_return response(echo, outcome);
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

asio::awaitable<HttpReply> handle_mcp_body(const EngineSettings& s, const HttpRequest& req, bool authenticated) {
  if (req.body.size() > max_body_bytes) co_return plain(413, "Payload Too Large");
  json::TreeShape shape;
  auto parsed = json::parse(req.body, shape);
  if (!parsed) co_return framing_error(parse_error, "Parse error: " + parsed.error().display());
  // The parse tells whether the text nests too deep or gives a key twice;
  // only then is it walked again, for the first such fault and its place.
  if (shape.depth > max_json_depth || shape.repeated_key) {
    if (auto fault = check_structure(req.body)) co_return framing_error(parse_error, "Parse error: " + *fault);
  }

  const Grant grant{s.scopes, authenticated};
  RequestScope rs{s.factory(grant), grant};
  if (Array* batch = parsed->if_array()) {
    if (batch->empty()) co_return framing_error(invalid_request, "Invalid Request: empty batch");
    if (batch->size() > max_batch)
      co_return framing_error(invalid_request,
                              "Invalid Request: a batch holds at most " + std::to_string(max_batch) + " messages");
    std::string out;
    for (Value& m : *batch) {
      // A stopping server begins no more of the batch; its connection is
      // about to close.
      if (cancelled(co_await asio::this_coro::cancellation_state)) break;
      if (auto r = co_await handle_message(rs, m, true)) {
        out.push_back(out.empty() ? '[' : ',');
        out.append(r->text);
      }
    }
    if (out.empty()) co_return reply(202);
    out.push_back(']');
    co_return json_reply(200, std::move(out));
  }
  auto r = co_await handle_message(rs, *parsed, false);
  if (!r) co_return reply(202);
  // A message that is not a request at all is the client's fault.
  co_return json_reply(r->invalid_request ? 400 : 200, std::move(r->text));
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

Engine::Engine(EngineSettings settings) : settings_(std::make_shared<const EngineSettings>(std::move(settings))) {}

void Engine::update(EngineSettings settings) {
  settings_.store(std::make_shared<const EngineSettings>(std::move(settings)));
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
    return answer(reply(200, json::serialize_record_to_text(HealthReply{}).value(), "application/json"));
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

asio::awaitable<HttpReply> Engine::answer(HttpRequest req, const HeadVerdict& verdict) const {
  // Held by the frame for as long as the request is answered.
  std::shared_ptr<const EngineSettings> s = verdict.settings ? verdict.settings : settings_.load();
  co_return co_await handle_mcp_body(*s, req, verdict.authenticated);
}

asio::awaitable<HttpReply> Engine::handle(HttpRequest req) const {
  HeadVerdict verdict = check_head(req);
  if (verdict.answer) co_return std::move(*verdict.answer);
  co_return co_await answer(std::move(req), verdict);
}

HttpReply Engine::handle_now(HttpRequest request) const {
  asio::io_context io;
  auto fut = asio::co_spawn(io, handle(std::move(request)), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace vantle::mcp
