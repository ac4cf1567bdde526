// The command table and the dispatch over it.
#include "commands/command_table.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop {

namespace {

namespace c = commands;

// Sorted by name (checked at compile time below). A row's needs are what
// its handler takes from the call: Needs::core gives it `call.core`,
// Needs::agent_access `call.mcp`.
constexpr std::array kCommands{
    Command{"autocomplete_recipients", Needs::core, &c::autocomplete_recipients},
    Command{"cancel_send", Needs::core, &c::cancel_send},
    Command{"delete_threads", Needs::core, &c::delete_threads},
    Command{"discover_login_methods", Needs::core, &c::discover_login_methods},
    Command{"get_message_body", Needs::core, &c::get_message_body},
    Command{"get_outbox", Needs::core, &c::get_outbox},
    Command{"get_sign_in_identity", Needs::core, &c::get_sign_in_identity},
    Command{"get_sync_status", Needs::core, &c::get_sync_status},
    Command{"get_thread", Needs::core, &c::get_thread},
    Command{"get_unsent_work", Needs::core, &c::get_unsent_work},
    Command{"list_accounts", Needs::core, &c::list_accounts},
    Command{"list_contacts", Needs::core, &c::list_contacts},
    Command{"list_events", Needs::core, &c::list_events},
    Command{"list_mailboxes", Needs::core, &c::list_mailboxes},
    Command{"login_oidc", Needs::core, &c::login_oidc},
    Command{"login_password", Needs::core, &c::login_password},
    Command{"mcp_regenerate_token", Needs::agent_access, &c::mcp_regenerate_token},
    Command{"mcp_set_config", Needs::agent_access, &c::mcp_set_config},
    Command{"mcp_status", Needs::agent_access, &c::mcp_status},
    Command{"move_threads", Needs::core, &c::move_threads},
    Command{"query_threads", Needs::core, &c::query_threads},
    Command{"reconnect", Needs::core, &c::reconnect},
    Command{"remove_account", Needs::core, &c::remove_account},
    Command{"resend_mfa_code", Needs::core, &c::resend_mfa_code},
    Command{"restore_mailboxes", Needs::core, &c::restore_mailboxes},
    Command{"retry_send", Needs::core, &c::retry_send},
    Command{"save_draft", Needs::core, &c::save_draft},
    Command{"search", Needs::core, &c::search},
    Command{"search_plain_words", Needs::nothing, &c::search_plain_words},
    Command{"send_draft", Needs::core, &c::send_draft},
    Command{"set_keywords", Needs::core, &c::set_keywords},
    Command{"set_spam", Needs::core, &c::set_spam},
    Command{"sign_out", Needs::core, &c::sign_out},
    Command{"verify_mfa_code", Needs::core, &c::verify_mfa_code},
};

static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name));
static_assert(std::ranges::adjacent_find(kCommands, {}, &Command::name) == kCommands.end());

constexpr CommandTable kTable{kCommands};

}  // namespace

const Command* CommandTable::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(commands_, name, {}, &Command::name);
  if (it == commands_.end() || it->name != name) return nullptr;
  return &*it;
}

const CommandTable& command_table() { return kTable; }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// The call of `command` with its needs taken from `state`, or the text of
// the need that is missing.
std::expected<CommandCall, std::string> meet_needs(const Command& command, CommandArgs args, const AppState& state) {
  CommandCall call{.name = command.name, .args = std::move(args), .core = nullptr, .mcp = nullptr};
  switch (command.needs) {
    case Needs::nothing: break;
    case Needs::core:
      if (!state.core) return std::unexpected(state_not_managed("core", command.name));
      call.core = state.core;
      break;
    case Needs::agent_access:
      if (!state.mcp) return std::unexpected(state_not_managed("mcp", command.name));
      call.mcp = state.mcp;
      break;
  }
  return call;
}

}  // namespace

boost::asio::awaitable<CommandReply> dispatch(std::string name, CommandArgs args, AppState& state) {
  const Command* command = command_table().find(name);
  if (!command) co_return CommandReply(std::unexpect, command_not_found(name));
  auto call = meet_needs(*command, std::move(args), state);
  if (!call) co_return CommandReply(std::unexpect, std::move(call.error()));
  co_return co_await command->handler(std::move(*call));
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

}  // namespace vantle::desktop
