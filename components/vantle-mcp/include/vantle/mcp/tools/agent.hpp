// The agent server over the mail core: the 21 tools in three families with
// their descriptions, annotations and input schemas, the instructions text
// with its line on the families this caller may not use, the routes that
// call the core, and the mapping of core errors to JSON-RPC errors.
// Built once per grant by agent_factory(); immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include <vantle/core/core.hpp>
#include <vantle/core/error.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp::tools {

// The one answer to an account_id that list_accounts does not give.
inline constexpr std::string_view unknown_account_text = "unknown account_id \xE2\x80\x94 see list_accounts";

// The instructions: the fixed guidance followed by a line on the families
// the user switched off, and those withheld from a caller without the token.
std::string instructions_for(const Grant& grant);

// The handler of one request over `core` (which may be null for a listing
// that never calls a tool).
std::shared_ptr<const AgentServer> make_agent_server(std::shared_ptr<core::Core> core, const Grant& grant);

// The factory the manager calls for every POST; it hands out one shared
// handler per grant.
AgentFactory agent_factory(std::shared_ptr<core::Core> core);

// -32602 for the caller's faults (bad input, rights, no account, unknown
// ids), -32603 for internal ones.
RpcError map_core_error(const core::CoreError& error);

}  // namespace vantle::mcp::tools
