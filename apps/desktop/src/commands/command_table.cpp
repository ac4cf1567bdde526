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

// Sorted by name (checked at compile time below).
constexpr std::array kCommands{
    Command{"autocomplete_recipients", &c::autocomplete_recipients},
    Command{"cancel_send", &c::cancel_send},
    Command{"delete_threads", &c::delete_threads},
    Command{"discover_login_methods", &c::discover_login_methods},
    Command{"get_message_body", &c::get_message_body},
    Command{"get_outbox", &c::get_outbox},
    Command{"get_sign_in_identity", &c::get_sign_in_identity},
    Command{"get_sync_status", &c::get_sync_status},
    Command{"get_thread", &c::get_thread},
    Command{"get_unsent_work", &c::get_unsent_work},
    Command{"list_accounts", &c::list_accounts},
    Command{"list_contacts", &c::list_contacts},
    Command{"list_events", &c::list_events},
    Command{"list_mailboxes", &c::list_mailboxes},
    Command{"login_oidc", &c::login_oidc},
    Command{"login_password", &c::login_password},
    Command{"mcp_regenerate_token", &c::mcp_regenerate_token},
    Command{"mcp_set_config", &c::mcp_set_config},
    Command{"mcp_status", &c::mcp_status},
    Command{"move_threads", &c::move_threads},
    Command{"query_threads", &c::query_threads},
    Command{"remove_account", &c::remove_account},
    Command{"resend_mfa_code", &c::resend_mfa_code},
    Command{"restore_mailboxes", &c::restore_mailboxes},
    Command{"retry_send", &c::retry_send},
    Command{"save_draft", &c::save_draft},
    Command{"search", &c::search},
    Command{"search_plain_words", &c::search_plain_words},
    Command{"send_draft", &c::send_draft},
    Command{"set_keywords", &c::set_keywords},
    Command{"set_spam", &c::set_spam},
    Command{"sign_out", &c::sign_out},
    Command{"verify_mfa_code", &c::verify_mfa_code},
};

static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name));
static_assert(std::ranges::adjacent_find(kCommands, {}, &Command::name) == kCommands.end());

constexpr CommandTable kTable{kCommands};

}  // namespace

CommandHandler CommandTable::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(commands_, name, {}, &Command::name);
  if (it == commands_.end() || it->name != name) return nullptr;
  return it->handler;
}

const CommandTable& command_table() { return kTable; }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

boost::asio::awaitable<CommandReply> dispatch(std::string name, CommandArgs args, AppState& state) {
  CommandHandler handler = command_table().find(name);
  if (!handler) co_return CommandReply(std::unexpect, command_not_found(name));
  co_return co_await handler(std::move(args), state);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

CommandReply password_login_reply(const core::PasswordLoginPayload& payload) {
  if (auto* accounts = std::get_if<std::vector<store::Account>>(&payload.result)) {
    auto list = json_reply(*accounts);
    if (!list) return list;
    return R"({"kind":"connected","accounts":)" + *list + "}";
  }
  const auto& mfa = std::get<core::MfaRequired>(payload.result);
  auto token = json_reply(std::string(mfa.mfa_token.expose()));
  if (!token) return token;
  return R"({"kind":"mfaRequired","mfaToken":)" + *token + R"(,"webauthnOnly":)" +
         (mfa.webauthn_only ? "true" : "false") + "}";
}

}  // namespace vantle::desktop
