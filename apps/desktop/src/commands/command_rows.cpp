// The one table of the page's commands, every row of the core, the
// agent-access manager and the shell, and the dispatch over it. A new
// command is one row here and one handler.
#include <algorithm>
#include <array>

#include <vantle/mcp/manager.hpp>

#include "commands/command_table.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"
#include "dropped_files.hpp"
#include "shell_commands.hpp"

namespace vantle::desktop {

namespace {

namespace c = commands;

// Sorted by name (checked at compile time below). A row's need is the
// handle its handler takes: Needs::core gives it the core, Needs::shell the
// shell's state; a row whose handler takes another does not compile.
constexpr std::array kCommands{
    Command{"app_version", Needs::nothing, &c::app_version},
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
    Command{"get_upgrade_state", Needs::start, &c::get_upgrade_state},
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
    Command{"process_relaunch", Needs::shell, &c::process_relaunch},
    Command{"query_threads", Needs::core, &c::query_threads},
    Command{"reconnect", Needs::core, &c::reconnect},
    Command{"remove_account", Needs::core, &c::remove_account},
    Command{"report_first_paint", Needs::nothing, &c::report_first_paint},
    Command{"resend_mfa_code", Needs::core, &c::resend_mfa_code},
    Command{"restore_mailboxes", Needs::core, &c::restore_mailboxes},
    Command{"retry_send", Needs::core, &c::retry_send},
    Command{"save_draft", Needs::core, &c::save_draft},
    Command{"search", Needs::core, &c::search},
    Command{"search_plain_words", Needs::nothing, &c::search_plain_words},
    Command{"send_draft", Needs::core, &c::send_draft},
    Command{"set_keywords", Needs::core, &c::set_keywords},
    Command{"set_spam", Needs::core, &c::set_spam},
    Command{"set_window_background", Needs::shell, &c::set_window_background},
    Command{"sign_out", Needs::core, &c::sign_out},
    Command{"stat_dropped_files", Needs::nothing, &c::stat_dropped_files},
    Command{"updater_available", Needs::shell, &c::updater_available},
    Command{"updater_check", Needs::shell, &c::updater_check},
    Command{"updater_download_and_install", Needs::shell, &c::updater_download_and_install},
    Command{"verify_mfa_code", Needs::core, &c::verify_mfa_code},
};

// CommandTable::find does a binary search, so a row out of byte order could be missed at run time
// although it is in the table. Order is by bytes: "get_sign_in_identity" precedes
// "get_sync_status" because 'i' is less than 'y', and "search" precedes "search_plain_words"
// because a prefix sorts first.
static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name));
// The sort check accepts equal neighbours, so duplicates need this test of their own. It relies on
// the order checked above, which puts equal names side by side; find would only ever return the
// first of them.
static_assert(std::ranges::adjacent_find(kCommands, {}, &Command::name) == kCommands.end());

// Holds a span over kCommands, not a copy. Both have static storage, so row pointers from find and
// the name views in a CommandCall stay valid across any suspension.
constexpr CommandTable kTable{kCommands};

// The handle of `field` for `command`, held by the caller while the handler
// borrows it, or the text of the missing state.
template <class T>
std::expected<std::shared_ptr<T>, std::string> opened(const std::shared_ptr<T>& handle, std::string_view field,
                                                      const Command& command) {
  // The handle comes back as a copy of the shared_ptr, so a caller that keeps it in a local owns a
  // share of the object while its handler is suspended, even if the state lets go of its own.
  if (!handle) return std::unexpected(state_not_managed(field, command.name));
  return handle;
}

// The core and the agent-access manager are filled once the start's
// upgrade of the database has ended.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_the_core(const AppState& state) {
  // With no upgrade there is nothing to wait for, and the core is not looked at here. If it is
  // missing then, opened() reports it as state not managed, not as a failed database.
  if (!state.upgrade) co_return std::expected<void, std::string>{};
  co_await state.upgrade->finished();
  // The core can be judged only after the wait, since it is filled when the upgrade ends. Still
  // empty at this point means that the opening failed.
  if (!state.core) co_return std::unexpected(std::string("the mail database could not be opened"));
  co_return std::expected<void, std::string>{};
}

}  // namespace

const CommandTable& command_table() { return kTable; }

// The row must satisfy at_once(): for any other handler the std::get below throws
// std::bad_variant_access. No coroutine is involved, so a caller can use the reply directly on its
// own thread.
CommandReply answer_at_once(const Command& command, CommandArgs args, const AppState& state) {
  const CommandCall call{.name = command.name, .args = std::move(args)};
  if (const auto* handler = std::get_if<AtOnceHandler>(&command.handler)) return (*handler)(call);
  // The upgrade is lent as a raw pointer for the length of this call only, and is null when none
  // was started.
  return std::get<StartHandler>(command.handler)(call, state.upgrade.get());
}

// A coroutine that keeps `command` and `state` by reference, so both must live until it completes.
// Rows of the static table do; a temporary Command would not.
boost::asio::awaitable<CommandReply> dispatch(const Command& command, CommandArgs args, AppState& state) {
  // Has to come before the switch. Needs::nothing covers both TaskHandler and AtOnceHandler, and
  // the std::get<TaskHandler> below would throw for the second kind.
  if (command.at_once()) co_return answer_at_once(command, std::move(args), state);
  CommandCall call{.name = command.name, .args = std::move(args)};
  switch (command.needs) {
    case Needs::nothing:
    // Only TaskHandler rows such as search_plain_words get here. A Needs::start row must carry a
    // StartHandler, which at_once() has already answered, so its label just completes the switch.
    case Needs::start: co_return co_await std::get<TaskHandler>(command.handler)(std::move(call));
    case Needs::core: {
      // Waiting comes before opening: a handle copied from the state earlier could still be empty
      // while the upgrade runs.
      if (auto ready = co_await wait_for_the_core(state); !ready) co_return std::unexpected(std::move(ready.error()));
      auto core = opened(state.core, "core", command);
      if (!core) co_return std::unexpected(std::move(core.error()));
      // The local `core` lives in this coroutine's frame and keeps the object alive until the
      // handler has answered. The first star unwraps the expected, the second the shared_ptr.
      co_return co_await std::get<CoreHandler>(command.handler)(std::move(call), **core);
    }
    case Needs::agent_access: {
      if (auto ready = co_await wait_for_the_core(state); !ready) co_return std::unexpected(std::move(ready.error()));
      auto manager = opened(state.mcp, "mcp", command);
      if (!manager) co_return std::unexpected(std::move(manager.error()));
      co_return co_await std::get<AgentAccessHandler>(command.handler)(std::move(call), **manager);
    }
    // Does not wait for the upgrade, so shell commands such as process_relaunch stay usable while
    // the database is being upgraded.
    case Needs::shell: {
      auto shell = opened(state.shell, "shell", command);
      if (!shell) co_return std::unexpected(std::move(shell.error()));
      co_return co_await std::get<ShellHandler>(command.handler)(std::move(call), **shell);
    }
  }
  // Every enumerator returns above, so this is reached only by a Needs value outside the enum.
  co_return std::unexpected(command_not_found(command.name));
}

// The name is taken by value so that the coroutine frame owns it. For "Search" the lookup lands on
// "app_version", since capitals sort before small letters; the names differ, and the reply is
// "Command Search not found".
boost::asio::awaitable<CommandReply> dispatch(std::string name, CommandArgs args, AppState& state) {
  const Command* command = command_table().find(name);
  // Value and error of a CommandReply are both strings, so std::unexpect is what marks this text
  // as a failure.
  if (!command) co_return CommandReply(std::unexpect, command_not_found(name));
  co_return co_await dispatch(*command, std::move(args), state);
}

}  // namespace vantle::desktop
