// Tool families, the handler bundle and the tool result forms.
#include <vantle/mcp/tool_table.hpp>

#include <algorithm>

#include <vantle/json/text.hpp>
#include <vantle/mcp/params.hpp>
#include <vantle/mcp/pretty.hpp>

namespace vantle::mcp {

std::optional<ToolFamily> tool_family_of(std::string_view name) {
  static constexpr std::string_view read[] = {"list_accounts", "list_mailboxes",  "list_messages",
                                              "list_threads",  "get_thread",      "get_message",
                                              "search",        "list_contacts",   "list_calendar_events",
                                              "get_outbox",    "get_sync_status"};
  static constexpr std::string_view modify[] = {"mark_messages", "move_threads", "set_spam", "trash_threads"};
  static constexpr std::string_view send[] = {"create_draft", "send_email",  "send_draft",
                                              "reply_to_email", "cancel_send", "retry_send"};
  for (auto n : read)
    if (n == name) return ToolFamily::read;
  for (auto n : modify)
    if (n == name) return ToolFamily::modify;
  for (auto n : send)
    if (n == name) return ToolFamily::send;
  return std::nullopt;
}

std::string_view family_label(ToolFamily family) {
  switch (family) {
    case ToolFamily::read: return "read";
    case ToolFamily::modify: return "modify";
    case ToolFamily::send: return "send";
  }
  return "read";
}

bool family_enabled(const McpScopes& scopes, ToolFamily family) {
  switch (family) {
    case ToolFamily::read: return scopes.read;
    case ToolFamily::modify: return scopes.modify;
    case ToolFamily::send: return scopes.send;
  }
  return false;
}

AgentServer::AgentServer(std::vector<ToolDef> tools, std::vector<PromptDef> prompts, std::string instructions)
    : tools_(std::move(tools)), prompts_(std::move(prompts)), instructions_(std::move(instructions)) {
  std::sort(tools_.begin(), tools_.end(), [](const ToolDef& a, const ToolDef& b) { return a.name < b.name; });
  std::sort(prompts_.begin(), prompts_.end(), [](const PromptDef& a, const PromptDef& b) { return a.name < b.name; });
}

json::Value AgentServer::tool_listing(std::size_t i) const {
  const ToolDef& t = tools_[i];
  std::vector<json::Member> m{{"annotations", t.annotations},
                              {"description", json::Value(t.description)},
                              {"inputSchema", t.input_schema ? *t.input_schema : *empty_input_schema()},
                              {"name", json::Value(t.name)}};
  return json::Object::from_members(std::move(m));
}

json::Value AgentServer::prompt_listing(std::size_t i) const {
  const PromptDef& p = prompts_[i];
  std::vector<json::Member> m{{"arguments", p.arguments}, {"name", json::Value(p.name)}};
  if (!p.description.empty()) m.push_back({"description", json::Value(p.description)});
  return json::Object::from_members(std::move(m));
}

const ToolDef* AgentServer::tool(std::string_view name) const {
  auto it = std::lower_bound(tools_.begin(), tools_.end(), name,
                             [](const ToolDef& t, std::string_view n) { return t.name < n; });
  return it != tools_.end() && it->name == name ? &*it : nullptr;
}

const PromptDef* AgentServer::prompt(std::string_view name) const {
  auto it = std::lower_bound(prompts_.begin(), prompts_.end(), name,
                             [](const PromptDef& p, std::string_view n) { return p.name < n; });
  return it != prompts_.end() && it->name == name ? &*it : nullptr;
}

namespace {
json::Value text_content(std::string text) {
  json::Member item[] = {{"text", json::Value(std::move(text))}, {"type", "text"}};
  json::Array content;
  content.push_back(json::Object::from_members(std::begin(item), std::end(item)));
  return content;
}
}  // namespace

json::Value tool_result(json::Value value) {
  // Members are built in place and moved: a braced list of members would
  // copy the whole result.
  auto text = pretty_json_text(value);
  json::Member m[3] = {{"content", text_content(text ? std::move(*text) : std::string("null"))}, {"isError", false}, {}};
  // structuredContent must be an object: a list travels as {"items": [...]}
  // there, while the text keeps the list itself.
  std::size_t n = 2;
  if (value.is_object()) {
    m[n++] = {"structuredContent", std::move(value)};
  } else if (value.is_array()) {
    json::Member items[] = {{"items", std::move(value)}};
    m[n++] = {"structuredContent", json::Object::from_members(std::begin(items), std::end(items))};
  }
  return json::Object::from_members(m, m + n);
}

json::Value tool_error_result(std::string text) {
  return json::Object::from_members({{"content", text_content(std::move(text))}, {"isError", true}});
}

std::shared_ptr<const json::Value> empty_input_schema() {
  static const auto schema = std::make_shared<const json::Value>(
      json::Object::from_members({{"properties", json::Object()}, {"type", "object"}}));
  return schema;
}

std::expected<TriagePromptArgs, RpcError> extract_prompt_args(std::optional<json::Object> arguments) {
  bool present = arguments.has_value();
  json::Value v = present ? json::Value(std::move(*arguments)) : json::Value(json::Object());
  auto r = json::deserialize_record_from_value<TriagePromptArgs>(std::move(v));
  if (!r) {
    std::string prefix = present ? "Failed to parse parameters: " : "Missing required parameters: ";
    return std::unexpected(RpcError{invalid_params, prefix + r.error().message(), {}});
  }
  return std::move(*r);
}

}  // namespace vantle::mcp
