// Tool families, the handler bundle and the tool result forms.
#include <vantle/mcp/tool_table.hpp>

#include <algorithm>
#include <cmath>

#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/json/writer.hpp>
#include <vantle/mcp/params.hpp>

namespace vantle::mcp {

// The return after the switch is reached only by a value outside the named families. It is
// labelled "read" here, while family_enabled answers false for it. A new family needs a case in
// both.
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

// Both tables are sorted by name because tool() and prompt() find their entry by binary search.
// The index that tool_listing and prompt_listing take counts in this sorted order, not in the
// order the caller passed. Names should be unique: the order of two equal ones is unspecified
// after std::sort, and a lookup finds only the first.
AgentServer::AgentServer(std::vector<ToolDef> tools, std::vector<PromptDef> prompts, std::string instructions)
    : tools_(std::move(tools)), prompts_(std::move(prompts)), instructions_(std::move(instructions)) {
  std::sort(tools_.begin(), tools_.end(), [](const ToolDef& a, const ToolDef& b) { return a.name < b.name; });
  std::sort(prompts_.begin(), prompts_.end(), [](const PromptDef& a, const PromptDef& b) { return a.name < b.name; });
}

// The index is not checked, so i must be below the number of tools. A tool without a schema is
// listed with empty_input_schema(), which keeps inputSchema present for every tool.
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
  // An empty description is left out rather than listed as an empty string.
  if (!p.description.empty()) m.push_back({"description", json::Value(p.description)});
  return json::Object::from_members(std::move(m));
}

// lower_bound gives the first name that is not less than the one asked for, so equality is checked
// after it: with get_thread and list_threads in the table, get_x lands on list_threads and the
// answer is null. The pointer refers into tools_ and lives no longer than the server.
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

// Whether the value is a list is noted here because the result keeps only its text, and
// write_tool_result needs to know which form to give it. A value that cannot be written becomes an
// error result, not a failure of the call.
ToolResult tool_result(const json::Value& value) {
  auto text = json::write(value);
  if (!text) return tool_error_result("the result holds text that is not UTF-8");
  return tool_result_text(std::move(*text), value.is_array());
}

// The caller vouches for both arguments, since nothing here checks them: the text must be one
// non-empty JSON value, as write_tool_result copies it out raw and looks at its first character,
// and is_list must be true just when that value is an array.
ToolResult tool_result_text(std::string compact_json, bool is_list) {
  ToolResult r;
  r.json = std::move(compact_json);
  r.is_list = is_list;
  return r;
}

ToolResult tool_error_result(std::string text) {
  ToolResult r;
  r.error_text = std::move(text);
  return r;
}

ToolResult tool_error_result(RpcError error) {
  ToolResult r = tool_error_result(std::move(error.message));
  // Data is kept only when it is an object, the one form structuredContent takes. If it cannot be
  // written as JSON, error_data stays empty and the result goes out with the message alone.
  if (error.data && error.data->is_object()) {
    if (auto text = json::write(*error.data)) r.error_data = std::move(*text);
  }
  return r;
}

// The reply is put together from raw pieces, so each branch has to close what it opened. A result
// holding {"a":1} carries it twice: indented inside the text string, and as it stands under
// structuredContent. An error text that is not valid UTF-8 is replaced as a whole by a fixed
// sentence.
void write_tool_result(json::Writer& w, const ToolResult& result) {
  w.raw(R"({"content":[{"text":)");
  if (result.is_error()) {
    // A message that is not UTF-8 goes out with its bytes replaced: the
    // reply must stay JSON.
    w.string(json::valid_utf8(result.error_text) ? std::string_view(result.error_text) : "(the message is not UTF-8)");
    w.raw(R"(,"type":"text"}],"isError":true)");
    if (!result.error_data.empty()) {
      w.raw(R"(,"structuredContent":)");
      w.raw(result.error_data);
    }
    w.raw('}');
    return;
  }
  // The value is written once; the text is its indentation.
  json::append_indented_string(w.out, result.json);
  w.raw(R"(,"type":"text"}],"isError":false)");
  // structuredContent must be an object, so a list is wrapped: [1,2] goes out as {"items":[1,2]}.
  if (result.is_list) {
    w.raw(R"(,"structuredContent":{"items":)");
    w.raw(result.json);
    w.raw('}');
  } else if (result.json.front() == '{') {
    w.raw(R"(,"structuredContent":)");
    w.raw(result.json);
  }
  // A value that is neither an object nor a list has no structured form.
  w.raw('}');
}

// The reply is built in a writer of its own and then appended, so what out already holds stays in
// front of it.
void write_tool_result(std::string& out, const ToolResult& result) {
  json::Writer w;
  write_tool_result(w, result);
  out.append(w.out);
}

// Parsing the written text gives a value that matches the sent form exactly. The parse is
// dereferenced unchecked, which relies on the result's json and error_data being valid JSON.
json::Value tool_result_value(const ToolResult& result) {
  std::string text;
  write_tool_result(text, result);
  return *json::parse(text);
}

std::shared_ptr<const json::Value> empty_input_schema() {
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe.
  static const auto schema = std::make_shared<const json::Value>(json::Object::from_members(
      {{"additionalProperties", false}, {"properties", json::Object()}, {"type", "object"}}));
  return schema;
}

namespace {

// A key as a slip would change it: letters in lower case, without the
// separators, so that fromMailboxId and from-mailbox-id are from_mailbox_id.
std::string folded(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    // Only the ASCII letters A to Z change; the bytes of other UTF-8 characters pass through as
    // they are.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The edits (insertions, deletions, substitutions, swaps of neighbours)
// that turn one into the other.
std::size_t edits(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: cur is the row for the first i characters of a,
  // prev the one before it, and before the one before that, which only the swap step reads.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty text into the first j characters of b takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // A swap of neighbours counts as one edit: ab to ba takes before[0] + 1 = 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    // The order matters: prev must be saved into before ahead of being overwritten with cur.
    before = prev;
    prev = cur;
  }
  return prev[b.size()];
}

}  // namespace

// Stops at the first key that is not known and describes that one only; nullopt means every key is
// known. Keys are matched exactly, so fromMailboxId is still a fault, but folding lets the answer
// suggest from_mailbox_id.
std::optional<std::string> unknown_parameter_fault(const json::Object& arguments,
                                                   const std::vector<std::string_view>& known, std::string_view what) {
  for (const auto& [key, value] : arguments) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // Near: the same once folded, or a slip of a letter or two (one in a
    // short name) away.
    const std::string k = folded(key);
    std::string_view nearest;
    std::size_t best = 0;
    for (std::string_view name : known) {
      const std::string n = folded(name);
      std::size_t d = edits(k, n);
      // The shorter folded name sets the limit. For querry against query it has 5 characters, so
      // one edit is allowed and the single extra r passes; from 6 characters on, two are allowed.
      if (d > (std::min(k.size(), n.size()) < 6 ? 1u : 2u)) continue;
      // best means nothing until nearest is set, hence the test for empty first. The strict
      // comparison keeps the earlier name when two are equally near.
      if (nearest.empty() || d < best) nearest = name, best = d;
    }
    std::string text = "unknown parameter " + key + " \xE2\x80\x94 ";
    if (!nearest.empty()) return text + "did you mean " + std::string(nearest) + "?";
    if (known.empty()) return text + std::string(what) + " takes no parameters";
    text += std::string(what) + " takes ";
    for (std::size_t i = 0; i < known.size(); ++i) text += (i ? ", " : "") + std::string(known[i]);
    return text;
  }
  return std::nullopt;
}

// The views point into the schema's own keys, so the schema must outlive the result. Without an
// object under properties the list is empty.
std::vector<std::string_view> schema_keys(const json::Value& schema) {
  std::vector<std::string_view> keys;
  if (const json::Value* props = schema.find("properties"); props && props->if_object()) {
    for (const auto& [key, value] : *props->if_object()) keys.push_back(key);
  }
  return keys;
}

namespace detail {

json::Value property_schema(ParamKind kind, const ParamDoc& doc) {
  using json::Object;
  using json::Value;
  switch (kind) {
    case ParamKind::text: return Object::from_members({{"type", "string"}});
    case ParamKind::text_list: {
      std::vector<json::Member> m{{"items", Object::from_members({{"type", "string"}})}, {"type", "array"}};
      // A limit of zero stands for no limit and is left out of the schema; value_fault reads it
      // the same way.
      if (doc.max_items) m.push_back({"maxItems", Value(doc.max_items)});
      if (doc.min_items) m.push_back({"minItems", Value(doc.min_items)});
      return Object::from_members(std::move(m));
    }
    case ParamKind::boolean: return Object::from_members({{"type", "boolean"}});
    case ParamKind::page_size:
      return Object::from_members(
          {{"maximum", Value(page_size_max)}, {"minimum", Value(page_size_min)}, {"type", "integer"}});
  }
  return Object();
}

namespace {

std::string_view kind_words(ParamKind kind) {
  switch (kind) {
    case ParamKind::text: return "a text";
    case ParamKind::text_list: return "a list of texts";
    case ParamKind::boolean: return "true or false";
    // The range is spelled out here, while the check and the schema take it from page_size_min and
    // page_size_max; a change to those constants has to be made in this text too.
    case ParamKind::page_size: return "a whole number from 1 to 100";
  }
  return "";
}

// The parser may hold a number in any of three forms, and each is tried. A negative integer is
// turned away before the cast, which would make -1 a huge unsigned number. NaN fails the
// comparison with its own truncation, and infinity fails the upper bound.
bool whole_in(const json::Value& v, std::uint64_t lo, std::uint64_t hi) {
  if (const auto* u = v.if_u64()) return *u >= lo && *u <= hi;
  if (const auto* i = v.if_i64())
    return *i >= 0 && static_cast<std::uint64_t>(*i) >= lo && static_cast<std::uint64_t>(*i) <= hi;
  // JSON Schema's integer is any number without a fraction: 5.0 and 1e2 too.
  if (const auto* d = v.if_f64()) return std::trunc(*d) == *d && *d >= double(lo) && *d <= double(hi);
  return false;
}

}  // namespace

std::optional<std::string> value_fault(ParamKind kind, const ParamDoc& doc, const json::Value& v) {
  auto must_be = [&] { return std::string(doc.key) + " must be " + std::string(kind_words(kind)); };
  switch (kind) {
    case ParamKind::text:
      if (!v.if_string()) return must_be();
      return std::nullopt;
    case ParamKind::boolean:
      if (!v.if_bool()) return must_be();
      return std::nullopt;
    case ParamKind::page_size:
      if (!whole_in(v, page_size_min, page_size_max)) return must_be();
      return std::nullopt;
    case ParamKind::text_list: {
      const json::Array* a = v.if_array();
      if (!a) return must_be();
      // Element types are checked before the count, so a list with a wrong element is told about
      // its type even when its length is also out of range.
      for (const auto& e : *a)
        if (!e.if_string()) return must_be();
      bool too_few = doc.min_items && a->size() < doc.min_items;
      bool too_many = doc.max_items && a->size() > doc.max_items;
      if (too_few || too_many) {
        return std::string(doc.key) + " must hold from " + std::to_string(doc.min_items) + " to " +
               std::to_string(doc.max_items) + " ids; it holds " + std::to_string(a->size());
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string missing_fault(ParamKind kind, const ParamDoc& doc) {
  return std::string(doc.key) + " is required (" + std::string(kind_words(kind)) + ")";
}

}  // namespace detail

// Absent arguments are treated as an empty object, so both cases pass the same checks and differ
// only in the prefix of the message.
std::expected<TriagePromptArgs, RpcError> extract_prompt_args(std::optional<json::Object> arguments) {
  bool present = arguments.has_value();
  json::Value v = present ? json::Value(std::move(*arguments)) : json::Value(json::Object());
  if (auto fault = argument_fault<TriagePromptArgs>(*v.if_object())) {
    std::string prefix = present ? "Failed to parse parameters: " : "Missing required parameters: ";
    return std::unexpected(RpcError{invalid_params, prefix + *fault, {}});
  }
  // This consumes v, so argument_fault, whose messages name the parameter at fault, has to look at
  // it first.
  auto r = json::deserialize_record_from_value<TriagePromptArgs>(std::move(v));
  if (!r) {
    std::string prefix = present ? "Failed to parse parameters: " : "Missing required parameters: ";
    return std::unexpected(RpcError{invalid_params, prefix + r.error().message(), {}});
  }
  return std::move(*r);
}

}  // namespace vantle::mcp
