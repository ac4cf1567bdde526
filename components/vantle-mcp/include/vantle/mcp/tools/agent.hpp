// The agent server over the mail core: the 21 tools in three families with
// their descriptions, annotations and input schemas, the instructions text
// with its line on the switched-off families, the routes that call the core,
// and the mapping of core errors to JSON-RPC errors.
// Built once per scope setting by agent_factory(); immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include <vantle/core/core.hpp>
#include <vantle/core/error.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp::tools {

// The instructions: the fixed guidance followed by the scope line.
std::string instructions_for(const McpScopes& scopes);

// The handler of one request over `core` (which may be null for a listing
// that never calls a tool).
std::shared_ptr<const AgentServer> make_agent_server(std::shared_ptr<core::Core> core, const McpScopes& scopes);

// The factory the manager calls for every POST; it hands out one shared
// handler per scope setting.
AgentFactory agent_factory(std::shared_ptr<core::Core> core);

// -32602 for the caller's faults (bad input, rights, no account, unknown
// ids), -32603 for internal ones.
RpcError map_core_error(const core::CoreError& error);

}  // namespace vantle::mcp::tools
