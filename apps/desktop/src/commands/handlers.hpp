// The handlers of the core's and the agent-access manager's commands, one
// function per command, grouped by area in the *_commands.cpp files. Each
// takes the handle its row's need opened and names no command itself.
#pragma once

#include "commands/command_table.hpp"

namespace vantle::desktop::commands {

using boost::asio::awaitable;

#define VANTLE_DECLARE_COMMAND(name) awaitable<CommandReply> name(CommandCall call, core::Core& core)
#define VANTLE_DECLARE_AGENT_ACCESS_COMMAND(name) \
  awaitable<CommandReply> name(CommandCall call, mcp::McpManager& manager)

// Accounts, mailboxes, status.
VANTLE_DECLARE_COMMAND(list_accounts);
VANTLE_DECLARE_COMMAND(remove_account);
VANTLE_DECLARE_COMMAND(sign_out);
VANTLE_DECLARE_COMMAND(list_mailboxes);
VANTLE_DECLARE_COMMAND(get_sync_status);
VANTLE_DECLARE_COMMAND(get_unsent_work);
VANTLE_DECLARE_COMMAND(reconnect);
// Signing in.
VANTLE_DECLARE_COMMAND(discover_login_methods);
VANTLE_DECLARE_COMMAND(login_password);
VANTLE_DECLARE_COMMAND(resend_mfa_code);
VANTLE_DECLARE_COMMAND(verify_mfa_code);
VANTLE_DECLARE_COMMAND(login_oidc);
// The parse of a search query alone.
awaitable<CommandReply> search_plain_words(CommandCall call);
// Reading and changing mail.
VANTLE_DECLARE_COMMAND(query_threads);
VANTLE_DECLARE_COMMAND(get_thread);
VANTLE_DECLARE_COMMAND(get_message_body);
VANTLE_DECLARE_COMMAND(search);
VANTLE_DECLARE_COMMAND(get_sign_in_identity);
VANTLE_DECLARE_COMMAND(set_keywords);
VANTLE_DECLARE_COMMAND(move_threads);
VANTLE_DECLARE_COMMAND(delete_threads);
VANTLE_DECLARE_COMMAND(restore_mailboxes);
VANTLE_DECLARE_COMMAND(set_spam);
// Drafts and the outbox.
VANTLE_DECLARE_COMMAND(save_draft);
VANTLE_DECLARE_COMMAND(send_draft);
VANTLE_DECLARE_COMMAND(cancel_send);
VANTLE_DECLARE_COMMAND(retry_send);
VANTLE_DECLARE_COMMAND(get_outbox);
// Contacts and calendar.
VANTLE_DECLARE_COMMAND(list_contacts);
VANTLE_DECLARE_COMMAND(autocomplete_recipients);
VANTLE_DECLARE_COMMAND(list_events);
// Agent access.
VANTLE_DECLARE_AGENT_ACCESS_COMMAND(mcp_status);
VANTLE_DECLARE_AGENT_ACCESS_COMMAND(mcp_set_config);
VANTLE_DECLARE_AGENT_ACCESS_COMMAND(mcp_regenerate_token);

#undef VANTLE_DECLARE_COMMAND
#undef VANTLE_DECLARE_AGENT_ACCESS_COMMAND

}  // namespace vantle::desktop::commands
