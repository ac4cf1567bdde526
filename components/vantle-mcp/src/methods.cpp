// The method table and the methods. Tool calls and prompts pass the scope
// gate first: a family switched off in the settings, or one that needs the
// token the request did not present, is refused before its handler runs;
// what the handler then refuses or fails at is its result, flagged isError.
#include "methods.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <vantle/base/log.hpp>
#include <vantle/mcp/engine.hpp>
#include <vantle/mcp/params.hpp>

namespace vantle::mcp::detail {

namespace asio = boost::asio;
using json::Array;
using json::Member;
using json::Object;
using json::Value;

namespace {

const base::Logger& tools_log() {
  static const auto& l = base::logger("vantle_mcp::tools");
  return l;
}

// Echoes the client's version only on an exact match with a supported one. A missing, non-string
// or unknown version is no error: the latest is offered, and the client decides whether to go on.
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
  // Tells two empty results apart: absent or null arguments leave `bad` false and count as none
  // given, while a value of another type, such as an array or a string, sets it.
  bad = false;
  if (!params) return std::nullopt;
  Value* a = params->find("arguments");
  if (!a || a->is_null()) return std::nullopt;
  if (Object* o = a->if_object()) return std::move(*o);
  bad = true;
  return std::nullopt;
}

// Tests what this request may use, which can be less than what the settings enable; call_tool
// compares the two to choose its message.
bool family_allowed(const RequestScope& rs, ToolFamily f) { return family_enabled(rs.grant.usable(), f); }

// Every family the prompt needs must be allowed. A prompt that needs none passes, as all_of is
// true for an empty range.
bool prompt_allowed(const RequestScope& rs, const PromptDef& p) {
  return std::all_of(p.needs.begin(), p.needs.end(), [&](ToolFamily f) { return family_allowed(rs, f); });
}

// Checks run from the request inwards: task, name, tool, scope, arguments, cancellation. Faults up
// to the scope gate are JSON-RPC errors; bad arguments and the tool's own failures are flagged
// results.
asio::awaitable<Outcome> call_tool(const RequestScope& rs, Object* params) {
  if (params) {
    if (const Value* task = params->find("task"); task && !task->is_null())
      co_return std::unexpected(RpcError{internal_error, "Task processing not implemented", {}});
  }
  const Value* name_v = params ? params->find("name") : nullptr;
  if (!name_v || !name_v->if_string())
    co_return std::unexpected(RpcError{invalid_params, "tools/call needs a tool name", {}});
  // This reference points into params and is still used after arguments_of has run. That holds
  // because only the "arguments" value is moved out, and the object's members stay in place.
  const std::string& name = *name_v->if_string();
  const ToolDef* tool = rs.agent->tool(name);
  if (!tool) co_return std::unexpected(RpcError{invalid_params, "unknown tool: " + name, {}});
  const ToolFamily family = tool->family;
  // Two tests give two answers. A family outside `enabled` is off for everyone and must be
  // switched on in the settings; one that is enabled but not usable only lacks the token. Testing
  // `usable` alone could not tell the caller which remedy applies.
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
    // A tool that publishes no schema is checked against the empty one instead of skipping the
    // check.
    const Value& schema = tool->input_schema ? *tool->input_schema : *empty_input_schema();
    if (auto fault = unknown_parameter_fault(*arguments, schema_keys(schema), name))
      co_return tool_error_result(std::move(*fault));
  }
  // The last look before the tool's work begins: a call already cut off by a stop must not start
  // its handler. Once started, the handler is awaited to its end, and its outcome is returned.
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(RpcError{internal_error, "the agent server is stopping", {}});
  ToolOutcome outcome = co_await tool->handler(std::move(arguments));
  // Whatever the tool refused or failed at (its arguments, ids the local
  // copy lacks, the core's refusals, the store's failures) is its result,
  // flagged, which the model reads and can mend its call by; some hosts
  // never show the model a JSON-RPC error. Those stay for the request's
  // own faults, answered above.
  if (!outcome) co_return tool_error_result(std::move(outcome.error()));
  co_return Reply(std::move(*outcome));
}

asio::awaitable<Outcome> get_prompt(const RequestScope& rs, Object* params) {
  const Value* name_v = params ? params->find("name") : nullptr;
  std::string name = name_v && name_v->if_string() ? *name_v->if_string() : std::string();
  const PromptDef* prompt = rs.agent->prompt(name);
  // An unknown prompt, one without a handler and one behind the scope gate all get the same "not
  // found" answer. The attached list is filtered by the same gate, so it names no prompt whose
  // scope the request lacks.
  if (!prompt || !prompt->handler || !prompt_allowed(rs, *prompt)) {
    Array names;
    for (const auto& p : rs.agent->prompts())
      if (prompt_allowed(rs, p)) names.push_back(Value(p.name));
    co_return std::unexpected(RpcError{invalid_params, "prompt '" + name + "' not found",
                                       Value(Object::from_members({{"available_prompts", std::move(names)}}))});
  }
  bool bad = false;
  auto arguments = arguments_of(params, bad);
  // Unlike in call_tool, bad arguments are a JSON-RPC error here, as a prompt's reply has no
  // flagged form in this code.
  if (bad)
    co_return std::unexpected(
        RpcError{invalid_params, "Failed to parse parameters: invalid type: arguments must be an object", {}});
  if (arguments) {
    // The views point into the prompt's own argument list, not into the request, so moving the
    // arguments on to the handler does not touch them. Entries without a string name are skipped.
    std::vector<std::string_view> known;
    if (const Array* list = prompt->arguments.if_array()) {
      for (const Value& a : *list)
        if (const Value* n = a.find("name"); n && n->if_string()) known.push_back(*n->if_string());
    }
    if (auto fault = unknown_parameter_fault(*arguments, known, prompt->name))
      co_return std::unexpected(RpcError{invalid_params, "Failed to parse parameters: " + *fault, {}});
  }
  PromptOutcome outcome = co_await prompt->handler(std::move(arguments));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Reply(std::move(*outcome));
}

asio::awaitable<Outcome> initialize(const RequestScope& rs, Object* params) {
  // Only prompts and tools are announced, each with an empty object, so no optional feature is
  // claimed for them. The resource and completion methods still answer, with empty lists, for
  // clients that ask anyway.
  std::vector<Member> caps{{"prompts", Object()}, {"tools", Object()}};
  co_return Value(
      Object::from_members({{"capabilities", Object::from_members(std::move(caps))},
                            {"instructions", Value(rs.agent->instructions())},
                            {"protocolVersion", Value(negotiate(params))},
                            {"serverInfo", Object::from_members({{"name", Value(rs.agent->server_name)},
                                                                 {"version", Value(rs.agent->server_version)}})}}));
}

asio::awaitable<Outcome> ping(const RequestScope&, Object*) { co_return Value(Object()); }

asio::awaitable<Outcome> complete(const RequestScope&, Object*) {
  co_return Value(Object::from_members({{"completion", Object::from_members({{"values", Array()}})}}));
}

asio::awaitable<Outcome> list_resources(const RequestScope&, Object*) {
  co_return Value(Object::from_members({{"resources", Array()}}));
}

asio::awaitable<Outcome> list_resource_templates(const RequestScope&, Object*) {
  co_return Value(Object::from_members({{"resourceTemplates", Array()}}));
}

asio::awaitable<Outcome> list_tools(const RequestScope& rs, Object*) {
  Array tools;
  auto defs = rs.agent->tools();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // The same gate as in call_tool, so a tool that would be refused for its scope is not listed.
    // The index ties a definition to its listing: tool_listing(i) must describe tools()[i].
    if (family_allowed(rs, defs[i].family)) tools.push_back(rs.agent->tool_listing(i));
  }
  co_return Value(Object::from_members({{"tools", std::move(tools)}}));
}

asio::awaitable<Outcome> list_prompts(const RequestScope& rs, Object*) {
  Array prompts;
  // Filtered like list_tools: a prompt shows up only if all the families it needs are allowed, and
  // prompt_listing must follow the order of prompts().
  for (std::size_t i = 0; i < rs.agent->prompts().size(); ++i)
    if (prompt_allowed(rs, rs.agent->prompts()[i])) prompts.push_back(rs.agent->prompt_listing(i));
  co_return Value(Object::from_members({{"prompts", std::move(prompts)}}));
}

struct Entry {
  std::string_view name;
  Method method;
};

// In byte order of the names, for the binary search.
constexpr std::array methods{
    Entry{"completion/complete", complete},
    Entry{"initialize", initialize},
    Entry{"ping", ping},
    Entry{"prompts/get", get_prompt},
    Entry{"prompts/list", list_prompts},
    Entry{"resources/list", list_resources},
    Entry{"resources/templates/list", list_resource_templates},
    Entry{"tools/call", call_tool},
    Entry{"tools/list", list_tools},
};
// An entry added out of order would make the binary search miss names without any error at run
// time, so it stops the build instead. For example, "resources/list" must come before
// "resources/templates/list", as 'l' sorts before 't'.
static_assert(std::ranges::is_sorted(methods, {}, &Entry::name));

}  // namespace

Method find_method(std::string_view name) {
  // lower_bound gives the first entry not less than the name, which need not be equal: "tools/cal"
  // lands on "tools/call" and is turned down by the comparison, while "zzz" lands on end(), which
  // must be tested before it is dereferenced.
  auto it = std::ranges::lower_bound(methods, name, {}, &Entry::name);
  return it != methods.end() && it->name == name ? it->method : nullptr;
}

}  // namespace vantle::mcp::detail
