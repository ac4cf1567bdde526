// What the tool routes share: the core handle they hold, the result forms,
// and one maker per route, kept in the file of its family (read_tools,
// modify_tools, send_tools; the prompts in prompts). Internal to the tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <vantle/core/core.hpp>
#include <vantle/json/record.hpp>
#include <vantle/mcp/params.hpp>
#include <vantle/mcp/tool_table.hpp>
#include <vantle/mcp/tools/agent.hpp>

namespace vantle::mcp::tools {

using CorePtr = std::shared_ptr<core::Core>;

// A page's size: 25 when absent, 1 to 100.
inline std::uint32_t page_limit(const std::optional<std::uint32_t>& limit) {
  return std::clamp<std::uint32_t>(limit.value_or(25), 1, 100);
}

template <class T>
ToolOutcome record_result(const T& record) {
  return record_tool_result(record);
}

template <class T>
ToolOutcome outcome_of(std::expected<T, core::CoreError> r) {
  if (!r) return std::unexpected(map_core_error(r.error()));
  return record_result(*r);
}

inline RpcError invalid(std::string text) { return RpcError{invalid_params, std::move(text), {}}; }

// The read family (read_tools.cpp).
ToolHandler list_accounts(CorePtr core);
ToolHandler list_mailboxes(CorePtr core);
ToolHandler list_threads(CorePtr core);
ToolHandler list_messages(CorePtr core);
ToolHandler get_thread(CorePtr core);
ToolHandler search(CorePtr core);
ToolHandler get_message(CorePtr core);
ToolHandler list_contacts(CorePtr core);
ToolHandler get_outbox(CorePtr core);
ToolHandler list_calendar_events(CorePtr core);
ToolHandler get_sync_status(CorePtr core);

// The modify family (modify_tools.cpp).
ToolHandler mark_messages(CorePtr core);
ToolHandler move_threads(CorePtr core);
ToolHandler trash_threads(CorePtr core);
ToolHandler undo_move(CorePtr core);
ToolHandler set_spam(CorePtr core);

// The send family (send_tools.cpp); `cancel` picks cancel_send over retry_send.
ToolHandler create_draft(CorePtr core);
ToolHandler send_email(CorePtr core);
ToolHandler send_draft(CorePtr core);
ToolHandler outbox_action(CorePtr core, bool cancel);
ToolHandler reply_to_email(CorePtr core);

// The prompts (prompts.cpp).
PromptHandler triage_inbox_prompt();
PromptHandler draft_replies_prompt();

}  // namespace vantle::mcp::tools
