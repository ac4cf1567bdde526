// JSON-RPC over the body of POST /mcp: the parse and the faults its tree
// cannot show (nesting deeper than our limit, a key given twice), single
// messages and batches, and each response written in place, a tool's
// result spliced in as the tool wrote it.
#include <vantle/mcp/engine.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <vantle/json/text.hpp>
#include <vantle/json/writer.hpp>

#include "methods.hpp"
#include "replies.hpp"

namespace vantle::mcp {

namespace asio = boost::asio;
using detail::cancelled;
using detail::json_reply;
using detail::Outcome;
using detail::plain;
using detail::reply;
using detail::RequestScope;
using json::Array;
using json::Member;
using json::Object;
using json::Value;

namespace {

Value rpc_error_value(const RpcError& e) {
  Member m[3] = {{"code", Value(e.code)}, {"message", Value(e.message)}, {}};
  std::size_t n = 2;
  if (e.data) m[n++] = {"data", *e.data};
  return Object::from_members(m, m + n);
}

// One response as text, members in key order.
struct Response {
  std::string text;
  bool invalid_request = false;  // the message was not a request at all
};

// A tool result's response, written in a buffer made about its size up
// front and moved out rather than copied: the result is most of the reply,
// tens of kilobytes for a page of threads. None when the id cannot be
// written.
std::optional<std::string> tool_response(const Value& id, const ToolResult& result) {
  json::Writer w;
  // The indented text is about twice the compact one, as a JSON string.
  w.out.reserve(3 * result.json.size() + 2 * result.error_text.size() + 128);
  w.raw(R"({"id":)");
  w.value(id);
  if (w.failed) return std::nullopt;
  w.raw(R"(,"jsonrpc":"2.0","result":)");
  write_tool_result(w, result);
  w.raw('}');
  return std::move(w.out);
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

HttpReply framing_error(int code, std::string message) {
  return json_reply(400, response(Value(), std::unexpected(RpcError{code, std::move(message), {}})).text);
}

// What a request must not hold though its tree cannot show it: nesting
// deeper than our limit, and a key given twice in one object, in the
// envelope, its params, the arguments or deeper (the tree keeps the last
// one, which would let two readers of one request disagree). The first of
// them in the text, and where it is.
std::optional<std::string> structure_fault(const json::TreeShape& shape) {
  const std::optional<json::RepeatedKey>& repeated = shape.repeated_key;
  if (shape.too_deep_at && (!repeated || *shape.too_deep_at < repeated->offset))
    return "nesting deeper than " + std::to_string(max_json_depth) + " levels";
  if (!repeated) return std::nullopt;
  const std::vector<json::PathStep>& path = repeated->path;
  // A message is the body's object, or an object of the body's batch.
  if (path.empty() || (path.size() == 1 && path[0].is_index))
    return "duplicate key `" + repeated->key + "` in a message";
  // Any other object is named by the member it is in, through arrays.
  auto member = std::find_if(path.rbegin(), path.rend(), [](const json::PathStep& s) { return !s.is_index; });
  const std::string under = member == path.rend() ? std::string() : member->key;
  return "duplicate key `" + repeated->key + "` in `" + under + "`";
}

bool valid_id(const Value& id) { return id.is_string() || id.if_u64() || id.if_i64(); }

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
  detail::Method run = detail::find_method(name);
  if (!run) co_return response(echo, std::unexpected(RpcError{method_not_found, name, {}}));
  Outcome outcome = co_await run(rs, params ? params->if_object() : nullptr);
  co_return response(echo, outcome);
}

asio::awaitable<HttpReply> handle_mcp_body(const EngineSettings& s, const HttpRequest& req, bool authenticated) {
  if (req.body.size() > max_body_bytes) co_return plain(413, "Payload Too Large");
  json::TreeShape shape;
  shape.depth_limit = max_json_depth;
  auto parsed = json::parse(req.body, shape);
  if (!parsed) co_return framing_error(parse_error, "Parse error: " + parsed.error().display());
  if (auto fault = structure_fault(shape)) co_return framing_error(parse_error, "Parse error: " + *fault);

  const Grant grant{s.scopes, authenticated};
  RequestScope rs{s.factory(grant), grant};
  if (Array* batch = parsed->if_array()) {
    if (batch->empty()) co_return framing_error(invalid_request, "Invalid Request: empty batch");
    if (batch->size() > max_batch)
      co_return framing_error(invalid_request,
                              "Invalid Request: a batch holds at most " + std::to_string(max_batch) + " messages");
    std::vector<std::string> answers;
    for (Value& m : *batch) {
      // A stopping server begins no more of the batch; its connection is
      // about to close.
      if (cancelled(co_await asio::this_coro::cancellation_state)) break;
      if (auto r = co_await handle_message(rs, m, true)) answers.push_back(std::move(r->text));
    }
    if (answers.empty()) co_return reply(202);
    // Joined once all are in: a writer is not kept across the waits, which
    // may resume on another thread than the one it took its buffer from.
    json::Writer w;
    for (const std::string& a : answers) {
      w.raw(&a == &answers.front() ? '[' : ',');
      w.raw(a);
    }
    w.raw(']');
    co_return json_reply(200, w.text());
  }
  auto r = co_await handle_message(rs, *parsed, false);
  if (!r) co_return reply(202);
  // A message that is not a request at all is the client's fault.
  co_return json_reply(r->invalid_request ? 400 : 200, std::move(r->text));
}

}  // namespace

asio::awaitable<HttpReply> Engine::answer(HttpRequest req, const HeadVerdict& verdict) const {
  // Held by the frame for as long as the request is answered.
  std::shared_ptr<const EngineSettings> s = verdict.settings ? verdict.settings : settings_.load();
  co_return co_await handle_mcp_body(*s, req, verdict.authenticated);
}

}  // namespace vantle::mcp
