// What the agent-access server serves: the tool table (name, description,
// input schema, annotations and the route of each tool), the prompts and the
// instructions text, bundled as one AgentServer for one request. The frame
// (engine, HTTP server, manager) only sees this table; the tools over the
// mail core fill it through an AgentFactory, so the frame does not depend on
// the core.
// AgentServer is immutable once built; any thread may read it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>
#include <vantle/mcp/config.hpp>

namespace vantle::mcp {

// The refusal of a call whose `arguments` is not an object.
inline constexpr std::string_view arguments_not_an_object =
    "arguments must be an object holding the tool's parameters by name";

// JSON-RPC error codes the server answers with.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

// A JSON-RPC error: code, message and optional data.
struct RpcError {
  int code = internal_error;
  std::string message;
  std::optional<json::Value> data;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The three tool families the scopes switch.
enum class ToolFamily : std::uint8_t { read = 0, modify = 1, send = 2 };

// "read", "modify", "send".
std::string_view family_label(ToolFamily family);
bool family_enabled(const McpScopes& scopes, ToolFamily family);

// What one request may use: the families the settings enable, and whether
// its caller presented the token. Without the token (where the settings do
// not require it) only reading is served, whatever else is enabled.
struct Grant {
  McpScopes enabled;
  bool token = true;
  McpScopes usable() const { return {enabled.read, token && enabled.modify, token && enabled.send}; }
  friend bool operator==(const Grant&, const Grant&) = default;
};

// A tool call's result. Its value is written once, as compact JSON text
// with every object's members in ascending byte order of their keys; the
// engine writes the result object from it: the value indented by two
// spaces as the one text item of `content`, and the value itself as
// `structuredContent`, where a list is wrapped as {"items": [...]} because
// the protocol wants an object there. A result flagged isError carries a
// text, and the error's details (an object) as `structuredContent` when it
// has any.
struct ToolResult {
  std::string json;        // the value; empty for an error result
  bool is_list = false;    // the value is a list
  std::string error_text;  // the one text item of an error result
  std::string error_data;  // an error result's details as compact JSON text; empty: none
  bool is_error() const { return json.empty(); }
};

// A tool call's result, or an error. The engine answers an error of the
// tool's handler as a result flagged isError with the error's message, so
// the message is written for the model to act on: it says what to change.
using ToolOutcome = std::expected<ToolResult, RpcError>;
// Gets the call's `arguments` (none when the call had none).
using ToolHandler = std::function<boost::asio::awaitable<ToolOutcome>(std::optional<json::Object> arguments)>;

// A prompt's result object (description, messages) or an error.
using PromptOutcome = std::expected<json::Value, RpcError>;
using PromptHandler = std::function<boost::asio::awaitable<PromptOutcome>(std::optional<json::Object> arguments)>;

// One row of the tool table. A tool's family is part of its row, given
// right after its name, so that a tool cannot be served without one (there
// is no default, and a row of the other members alone does not compile).
struct ToolDef {
  ToolDef(std::string name, ToolFamily family, std::string description, std::shared_ptr<const json::Value> input_schema,
          json::Value annotations, ToolHandler handler)
      : name(std::move(name)),
        family(family),
        description(std::move(description)),
        input_schema(std::move(input_schema)),
        annotations(std::move(annotations)),
        handler(std::move(handler)) {}

  std::string name;
  ToolFamily family;
  std::string description;
  std::shared_ptr<const json::Value> input_schema;  // an object
  json::Value annotations;                          // hints that are set (an object)
  ToolHandler handler;                              // none: listed, but "tool not found" when called
};

struct PromptDef {
  std::string name;
  std::string description;
  json::Value arguments = json::Array();  // [{name, description, required}]
  PromptHandler handler;
  // The families whose tools the prompt's text has the agent call: it is
  // listed and served only to a caller that may use all of them.
  std::vector<ToolFamily> needs;
};

// The handler behind one request: its tools and prompts sorted by name, the
// instructions, and the server's name and version for initialize.
class AgentServer {
 public:
  AgentServer(std::vector<ToolDef> tools, std::vector<PromptDef> prompts, std::string instructions);

  const ToolDef* tool(std::string_view name) const;
  const PromptDef* prompt(std::string_view name) const;
  std::span<const ToolDef> tools() const { return tools_; }
  std::span<const PromptDef> prompts() const { return prompts_; }
  // The published definition of tools()[i], as tools/list lists it. Built
  // on demand: most requests of a handler are calls, not listings.
  json::Value tool_listing(std::size_t i) const;
  json::Value prompt_listing(std::size_t i) const;
  const std::string& instructions() const { return instructions_; }

  std::string server_name = "vantle";
  std::string server_version{app_version};

 private:
  std::vector<ToolDef> tools_;
  std::vector<PromptDef> prompts_;
  std::string instructions_;
};

// Builds the handler for one request from what its caller may use (its
// instructions say so). Called for every POST; must not fail.
using AgentFactory = std::function<std::shared_ptr<const AgentServer>(const Grant& grant)>;

// The successful result of `value`. A string of it that is not valid UTF-8
// makes an error result instead.
ToolResult tool_result(const json::Value& value);
// The same from the value's text, written with sorted keys already
// (json::serialize_record_to_sorted_text); `is_list` when it is a list.
ToolResult tool_result_text(std::string compact_json, bool is_list);
// The same for a record (or a list of them), written without a value tree.
template <class T>
ToolResult record_tool_result(const T& record);
// A tool result flagged isError holding `text` as its one text item.
ToolResult tool_error_result(std::string text);
// The same for a tool's error: its message as the text, its data (when an
// object) as the structured content.
ToolResult tool_error_result(RpcError error);

// Writes the result object's JSON text (content, isError, and for a
// success structuredContent), members in key order.
void write_tool_result(json::Writer& w, const ToolResult& result);
// The same, appended to `out`.
void write_tool_result(std::string& out, const ToolResult& result);
// The result object as a value (for tests and the odd caller that wants
// the tree).
json::Value tool_result_value(const ToolResult& result);

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::true_type {};
}  // namespace detail

template <class T>
ToolResult record_tool_result(const T& record) {
  auto text = json::serialize_record_to_sorted_text(record);
  if (!text) return tool_error_result("the result holds text that is not UTF-8");
  return tool_result_text(std::move(*text), detail::IsList<T>::value);
}

}  // namespace vantle::mcp
