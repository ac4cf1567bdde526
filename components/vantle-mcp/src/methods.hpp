// The JSON-RPC methods of the agent endpoint, found by name in one sorted
// table: initialize and version negotiation, the listings, and tools/call
// and prompts/get behind the scope gate. Internal to the engine.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <vantle/json/value.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp::detail {

// One request's handler: the agent server from the factory and what the
// request may reach.
struct RequestScope {
  std::shared_ptr<const AgentServer> agent;
  Grant grant;
};

// What a method answers: a value, or a tool call's result, whose text the
// tool wrote already.
using Reply = std::variant<json::Value, ToolResult>;
using Outcome = std::expected<Reply, RpcError>;

// A method, given the request's params when they are an object. It may take
// what it reads out of them.
using Method = boost::asio::awaitable<Outcome> (*)(const RequestScope& scope, json::Object* params);

// The method of that name; none for a name we do not answer.
Method find_method(std::string_view name);

// Whether the request's work has been cut off (the server is stopping),
// from the cancellation state the calling coroutine awaits itself; a
// coroutine of its own for this cost a frame made and resumed every call.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace vantle::mcp::detail
