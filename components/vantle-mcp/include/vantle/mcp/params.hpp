// The parameter records of the agent tools and prompts: one record per tool
// that takes arguments, read from the call's `arguments` object (null for an
// optional field means absent, the first faulty or missing field in
// declaration order reported in words a model can act on), and the JSON
// Schema each publishes as its `inputSchema`, which says what the reading
// enforces. A key the schema does not name is refused before the reading
// (unknown_parameter_fault, which the engine applies to every call): a
// camelCase slip would otherwise leave a filter out and widen what a call
// does.
// Records are plain values; the schemas are built once and shared.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp {

using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;
using OptTextList = std::optional<std::vector<std::string>>;
using OptBool = std::optional<bool>;
// A page size: absent, or a whole number from page_size_min to page_size_max.
using OptCount = std::optional<std::uint32_t>;

inline constexpr std::uint32_t page_size_min = 1;
inline constexpr std::uint32_t page_size_max = 100;

// The description of each field of a record, in declaration order (empty:
// the property gets no "description"), and for a list how many entries it
// must hold (0: no bound). Found beside the record by argument-dependent
// lookup, like json_record.
struct ParamDoc {
  std::string_view key;
  std::string_view description;
  std::size_t min_items = 0;
  std::size_t max_items = 0;
};

#define VANTLE_MCP_PARAMS(Type, ...) \
  constexpr auto json_record(std::type_identity<Type>) { return json::record(#Type, __VA_ARGS__); }

struct ListMailboxesParams {
  Text account_id;
};
struct ListMessagesParams {
  Text account_id;
  Text mailbox_id;
  OptCount limit;
  OptText cursor;
  OptBool unread_only;
};
struct ListThreadsParams {
  Text account_id;
  Text mailbox_id;
  OptCount limit;
  OptText cursor;
};
struct GetThreadParams {
  Text account_id;
  Text thread_id;
};
struct GetMessageParams {
  Text account_id;
  Text email_id;
  OptBool include_html;
};
struct SearchParams {
  Text query;
  OptText account_id;
  OptCount limit;
  OptText cursor;
};
struct ListContactsParams {
  OptText query;
};
struct ListCalendarEventsParams {
  OptText start;
  OptText end;
};
struct DraftParams {
  Text account_id;
  TextList to;
  OptTextList cc;
  OptTextList bcc;
  Text subject;
  Text body_text;
  OptText in_reply_to_email_id;
};
struct ReplyParams {
  Text account_id;
  Text email_id;
  Text body_text;
  OptBool reply_all;
  OptBool send;
};
struct SetSpamParams {
  Text account_id;
  TextList thread_ids;
  bool spam = false;
  OptText from_mailbox_id;
};
struct OutboxIdParams {
  Text outbox_id;
};
struct SendDraftParams {
  Text draft_local_id;
};
struct TriagePromptArgs {
  OptText account_id;
};
struct MoveThreadsParams {
  Text account_id;
  TextList thread_ids;
  Text to_mailbox_id;
  OptText from_mailbox_id;
};
struct MarkMessagesParams {
  Text account_id;
  TextList email_ids;
  OptBool read;
  OptBool flagged;
};
struct TrashThreadsParams {
  Text account_id;
  TextList thread_ids;
  OptText from_mailbox_id;
};
struct UndoMoveParams {
  Text account_id;
  Text undo;
};

using json::field;

VANTLE_MCP_PARAMS(ListMailboxesParams, field("account_id", &ListMailboxesParams::account_id))
VANTLE_MCP_PARAMS(ListMessagesParams, field("account_id", &ListMessagesParams::account_id),
                  field("mailbox_id", &ListMessagesParams::mailbox_id), field("limit", &ListMessagesParams::limit),
                  field("cursor", &ListMessagesParams::cursor), field("unread_only", &ListMessagesParams::unread_only))
VANTLE_MCP_PARAMS(ListThreadsParams, field("account_id", &ListThreadsParams::account_id),
                  field("mailbox_id", &ListThreadsParams::mailbox_id), field("limit", &ListThreadsParams::limit),
                  field("cursor", &ListThreadsParams::cursor))
VANTLE_MCP_PARAMS(GetThreadParams, field("account_id", &GetThreadParams::account_id),
                  field("thread_id", &GetThreadParams::thread_id))
VANTLE_MCP_PARAMS(GetMessageParams, field("account_id", &GetMessageParams::account_id),
                  field("email_id", &GetMessageParams::email_id),
                  field("include_html", &GetMessageParams::include_html))
VANTLE_MCP_PARAMS(SearchParams, field("query", &SearchParams::query), field("account_id", &SearchParams::account_id),
                  field("limit", &SearchParams::limit), field("cursor", &SearchParams::cursor))
VANTLE_MCP_PARAMS(ListContactsParams, field("query", &ListContactsParams::query))
VANTLE_MCP_PARAMS(ListCalendarEventsParams, field("start", &ListCalendarEventsParams::start),
                  field("end", &ListCalendarEventsParams::end))
VANTLE_MCP_PARAMS(DraftParams, field("account_id", &DraftParams::account_id), field("to", &DraftParams::to),
                  field("cc", &DraftParams::cc), field("bcc", &DraftParams::bcc),
                  field("subject", &DraftParams::subject), field("body_text", &DraftParams::body_text),
                  field("in_reply_to_email_id", &DraftParams::in_reply_to_email_id))
VANTLE_MCP_PARAMS(ReplyParams, field("account_id", &ReplyParams::account_id), field("email_id", &ReplyParams::email_id),
                  field("body_text", &ReplyParams::body_text), field("reply_all", &ReplyParams::reply_all),
                  field("send", &ReplyParams::send))
VANTLE_MCP_PARAMS(SetSpamParams, field("account_id", &SetSpamParams::account_id),
                  field("thread_ids", &SetSpamParams::thread_ids), field("spam", &SetSpamParams::spam),
                  field("from_mailbox_id", &SetSpamParams::from_mailbox_id))
VANTLE_MCP_PARAMS(OutboxIdParams, field("outbox_id", &OutboxIdParams::outbox_id))
VANTLE_MCP_PARAMS(SendDraftParams, field("draft_local_id", &SendDraftParams::draft_local_id))
VANTLE_MCP_PARAMS(TriagePromptArgs, field("account_id", &TriagePromptArgs::account_id))
VANTLE_MCP_PARAMS(MoveThreadsParams, field("account_id", &MoveThreadsParams::account_id),
                  field("thread_ids", &MoveThreadsParams::thread_ids),
                  field("to_mailbox_id", &MoveThreadsParams::to_mailbox_id),
                  field("from_mailbox_id", &MoveThreadsParams::from_mailbox_id))
VANTLE_MCP_PARAMS(MarkMessagesParams, field("account_id", &MarkMessagesParams::account_id),
                  field("email_ids", &MarkMessagesParams::email_ids), field("read", &MarkMessagesParams::read),
                  field("flagged", &MarkMessagesParams::flagged))
VANTLE_MCP_PARAMS(TrashThreadsParams, field("account_id", &TrashThreadsParams::account_id),
                  field("thread_ids", &TrashThreadsParams::thread_ids),
                  field("from_mailbox_id", &TrashThreadsParams::from_mailbox_id))
VANTLE_MCP_PARAMS(UndoMoveParams, field("account_id", &UndoMoveParams::account_id),
                  field("undo", &UndoMoveParams::undo))

#undef VANTLE_MCP_PARAMS

// The descriptions, one per field in declaration order.
template <class T>
struct ParamDocs;

// The meta-schema the input schemas declare.
inline constexpr std::string_view json_schema_draft = "https://json-schema.org/draft/2020-12/schema";

namespace detail {

// The kinds of value a field takes, whether required or not.
enum class ParamKind { text, text_list, boolean, page_size };

template <class M>
constexpr ParamKind param_kind() {
  if constexpr (std::is_same_v<M, Text> || std::is_same_v<M, OptText>) {
    return ParamKind::text;
  } else if constexpr (std::is_same_v<M, TextList> || std::is_same_v<M, OptTextList>) {
    return ParamKind::text_list;
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, OptBool>) {
    return ParamKind::boolean;
  } else if constexpr (std::is_same_v<M, OptCount>) {
    return ParamKind::page_size;
  } else {
    static_assert(sizeof(M) == 0, "parameter records hold texts, lists of texts, booleans and page sizes only");
  }
}

// The property's schema. One type each: an optional field is left out (or
// given as null, which the reading takes as left out), so the schema needs
// no "null" type, which single-type dialects refuse.
json::Value property_schema(ParamKind kind, const ParamDoc& doc);

// What is wrong with `value` (present, not null) for a field of `kind`, in
// words: "limit must be a whole number from 1 to 100"; none when it fits.
std::optional<std::string> value_fault(ParamKind kind, const ParamDoc& doc, const json::Value& value);
// "account_id is required (a text)".
std::string missing_fault(ParamKind kind, const ParamDoc& doc);

template <class T>
constexpr bool docs_match_fields() {
  constexpr auto& docs = ParamDocs<T>::docs;
  if (docs.size() != json::field_count<T>) return false;
  return json::for_each_field<T>([&]<std::size_t I>() { return docs[I].key == json::field_at<T, I>.key; });
}

}  // namespace detail

// The record's object schema: "type" "object", one "properties" entry per
// field, "required" (the required fields in declaration order) when there
// are any, and "additionalProperties" false.
template <class T>
json::Object json_schema() {
  static_assert(detail::docs_match_fields<T>(), "ParamDocs must list the record's fields in order");
  std::vector<json::Member> props;
  json::Array required;
  json::for_each_field<T>([&]<std::size_t I>() {
    constexpr const auto& f = json::field_at<T, I>;
    constexpr ParamDoc doc = ParamDocs<T>::docs[I];
    json::Value schema = detail::property_schema(detail::param_kind<json::field_member_t<T, I>>(), doc);
    std::string_view description = doc.description;
    if (!description.empty()) schema.if_object()->insert_or_assign("description", json::Value(description));
    props.push_back({std::string(f.key), std::move(schema)});
    if (f.read == json::Read::required) required.push_back(json::Value(f.key));
    return true;
  });
  std::vector<json::Member> root;
  root.push_back({"additionalProperties", false});
  root.push_back({"properties", json::Object::from_members(std::move(props))});
  if (!required.empty()) root.push_back({"required", std::move(required)});
  root.push_back({"type", "object"});
  return json::Object::from_members(std::move(root));
}

// The published input schema: the object schema with "$schema" (draft
// 2020-12) and neither "title" nor "description" at the root. Built once per
// record and shared.
template <class T>
std::shared_ptr<const json::Value> input_schema() {
  static const std::shared_ptr<const json::Value> schema = [] {
    json::Object o = json_schema<T>();
    o.insert_or_assign("$schema", json::Value(json_schema_draft));
    return std::make_shared<const json::Value>(std::move(o));
  }();
  return schema;
}

// The input schema of the tools without arguments: an object with no properties.
std::shared_ptr<const json::Value> empty_input_schema();

// The first key of `arguments` (in key order) that is not among `known`, in
// words naming the nearest known key when one is near ("unknown parameter
// fromMailboxId — did you mean from_mailbox_id?") or else what `what`
// (a tool or prompt name) takes; none when every key is known.
std::optional<std::string> unknown_parameter_fault(const json::Object& arguments,
                                                   const std::vector<std::string_view>& known, std::string_view what);
// The keys of an input schema's "properties".
std::vector<std::string_view> schema_keys(const json::Value& schema);

// The first fault of `arguments` for T, in declaration order, in words that
// say what to change; none when T can be read from them.
template <class T>
std::optional<std::string> argument_fault(const json::Object& arguments) {
  std::optional<std::string> fault;
  json::for_each_field<T>([&]<std::size_t I>() {
    constexpr const auto& f = json::field_at<T, I>;
    constexpr ParamDoc doc = ParamDocs<T>::docs[I];
    constexpr detail::ParamKind kind = detail::param_kind<json::field_member_t<T, I>>();
    const json::Value* v = arguments.find(f.key);
    if (!v || v->is_null()) {
      if (f.read == json::Read::required) fault = detail::missing_fault(kind, doc);
    } else {
      fault = detail::value_fault(kind, doc, *v);
    }
    return !fault;
  });
  return fault;
}

// Reads a tool's arguments (an empty object when the call had none) into T;
// a failure is -32602 with the first fault in words (argument_fault).
template <class T>
std::expected<T, RpcError> extract_params(std::optional<json::Object> arguments) {
  json::Value v = arguments ? json::Value(std::move(*arguments)) : json::Value(json::Object());
  if (auto fault = argument_fault<T>(*v.if_object()))
    return std::unexpected(RpcError{invalid_params, std::move(*fault), {}});
  // A count given as 5.0 or 1e2 passed as whole; the record reads it as one.
  json::for_each_field<T>([&]<std::size_t I>() {
    constexpr const auto& f = json::field_at<T, I>;
    if constexpr (detail::param_kind<json::field_member_t<T, I>>() == detail::ParamKind::page_size) {
      json::Value* n = v.if_object()->find(f.key);
      if (n && n->if_f64()) *n = json::Value(static_cast<std::uint64_t>(*n->if_f64()));
    }
    return true;
  });
  auto r = json::deserialize_record_from_value<T>(std::move(v));
  if (!r) return std::unexpected(RpcError{invalid_params, "the arguments cannot be read: " + r.error().message(), {}});
  return std::move(*r);
}

// The same for a prompt's arguments: "Failed to parse parameters: {}" when
// present arguments cannot be read, "Missing required parameters: {}" when
// absent ones cannot.
std::expected<TriagePromptArgs, RpcError> extract_prompt_args(std::optional<json::Object> arguments);

// A prompt's argument list from the record's schema: one entry per property
// in key order, with its description and whether it is required.
template <class T>
json::Value prompt_arguments() {
  json::Object schema = json_schema<T>();
  const json::Value* props = schema.find("properties");
  const json::Value* req = schema.find("required");
  json::Array out;
  for (const auto& [key, prop] : *props->if_object()) {
    bool required = false;
    if (req) {
      for (const auto& r : *req->if_array()) required = required || (r.if_string() && *r.if_string() == key);
    }
    std::vector<json::Member> m{{"name", json::Value(key)}, {"required", json::Value(required)}};
    if (const json::Value* d = prop.find("description")) m.push_back({"description", *d});
    out.push_back(json::Object::from_members(std::move(m)));
  }
  return out;
}

namespace detail {
template <class T, class Fn>
boost::asio::awaitable<ToolOutcome> run_route(std::shared_ptr<const Fn> fn, std::optional<json::Object> arguments) {
  auto params = extract_params<T>(std::move(arguments));
  if (!params) co_return std::unexpected(std::move(params.error()));
  co_return co_await (*fn)(std::move(*params));
}
}  // namespace detail

// A tool route over a record: reads the arguments into T, then awaits
// `fn(T)`. A reading failure never reaches `fn`. Each call shares `fn`
// rather than copying it, captures and all (a result held ready was copied
// whole on every call).
template <class T, class Fn>
ToolHandler route(Fn fn) {
  return [fn = std::make_shared<const Fn>(std::move(fn))](std::optional<json::Object> arguments) {
    return detail::run_route<T>(fn, std::move(arguments));
  };
}

}  // namespace vantle::mcp

#include <vantle/mcp/param_docs.hpp>
