// The commands of the web front end as plain data: the exact command name,
// what it needs in place (the core, the agent-access manager, the shell's
// own state, nothing) and the handler that reads the command's arguments
// from the invoke payload, runs its operation and answers. The shell's
// invoke bridge, the tests and the test host all dispatch through the one
// table.
// Handlers may run concurrently on any thread of the core's executor.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "commands/app_state.hpp"

namespace vantle::desktop {

// A command's answer: the JSON text of its result ("null" when it has none),
// or the display text of its failure, which the page shows unchanged.
using CommandReply = std::expected<std::string, std::string>;

// The invoke payload: the text of one JSON value (normally the arguments
// object), or raw bytes, which no command accepts as an argument.
class CommandArgs {
 public:
  CommandArgs() : text_("{}") {}
  // JSON text; implicit so that a bridge can hand its payload text over.
  CommandArgs(std::string json) : text_(std::move(json)) {}
  CommandArgs(const char* json) : text_(json) {}
  static CommandArgs bytes(std::string data) {
    CommandArgs a(std::move(data));
    a.bytes_ = true;
    return a;
  }

  bool is_bytes() const { return bytes_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool bytes_ = false;
};

// What a command needs in place before its handler runs. The dispatcher
// opens the row's need and hands its handle to the handler, or answers
// "state not managed for field …" without running it.
enum class Needs {
  nothing,       // the arguments alone
  start,         // the start's database upgrade, if one is under way; answered at once
  core,          // the application core
  agent_access,  // the agent-access manager
  shell,         // the window's own state: the updater, the restart, the profile
};

// One running command as its handler receives it: the table's name for it
// (for its error texts) and the payload.
struct CommandCall {
  std::string_view name;  // static: the table's own text
  CommandArgs args;
};

// A handler reads its arguments, does its one operation and answers; it
// never throws. One that returns an awaitable runs as a task on the core's
// executor; the dispatcher keeps its handle alive until it has answered.
// One that returns the reply itself is answered at once, on the caller's
// thread (the page's, in the shell), and waits for nothing.
using TaskHandler = boost::asio::awaitable<CommandReply> (*)(CommandCall call);
using AtOnceHandler = CommandReply (*)(const CommandCall& call);
// `upgrade` is null when the start upgrades nothing.
using StartHandler = CommandReply (*)(const CommandCall& call, const StartupUpgrade* upgrade);
using CoreHandler = boost::asio::awaitable<CommandReply> (*)(CommandCall call, core::Core& core);
using AgentAccessHandler = boost::asio::awaitable<CommandReply> (*)(CommandCall call, mcp::McpManager& manager);
using ShellHandler = boost::asio::awaitable<CommandReply> (*)(CommandCall call, ShellCommandState& shell);
using CommandHandler =
    std::variant<TaskHandler, AtOnceHandler, StartHandler, CoreHandler, AgentAccessHandler, ShellHandler>;

// The need whose handle a handler of alternative `index` takes.
constexpr Needs need_of_handler(std::size_t index) {
  constexpr std::array<Needs, std::variant_size_v<CommandHandler>> needs{
      Needs::nothing, Needs::nothing, Needs::start, Needs::core, Needs::agent_access, Needs::shell};
  return needs[index];
}

struct Command {
  std::string_view name;
  Needs needs;
  CommandHandler handler;

  // Rows are made at compile time only, so a row whose handler does not
  // take the handle of its need is a compile error, not a wrong dispatch.
  consteval Command(std::string_view name, Needs needs, CommandHandler handler)
      : name(name), needs(needs), handler(handler) {
    if (need_of_handler(handler.index()) != needs) throw "the handler does not take the handle of the row's need";
  }

  bool at_once() const {
    return std::holds_alternative<AtOnceHandler>(handler) || std::holds_alternative<StartHandler>(handler);
  }
};

class CommandTable {
 public:
  // `commands` sorted by name, names unique; the table keeps the span.
  explicit constexpr CommandTable(std::span<const Command> commands) : commands_(commands) {}

  // The row of exactly `name` (bytes, letter case matters), or null.
  const Command* find(std::string_view name) const;
  std::span<const Command> commands() const { return commands_; }

 private:
  std::span<const Command> commands_;
};

// The one table of the page's commands: the core's, the agent-access
// manager's and the shell's own.
const CommandTable& command_table();

// "Command {name} not found": the answer to a name the table lacks.
std::string command_not_found(std::string_view name);

// Finds `name` in the table, meets its needs from `state` and runs it; an
// unknown name answers command_not_found, a need `state` lacks answers
// "state not managed for field `core`" (or `mcp`, `shell`) on the command.
// While the start upgrades the database, a row that needs the core or the
// agent-access manager waits for its end ("the mail database could not be
// opened" should it fail). `state` must outlive the awaitable.
boost::asio::awaitable<CommandReply> dispatch(std::string name, CommandArgs args, AppState& state);
// The same for a row of the table.
boost::asio::awaitable<CommandReply> dispatch(const Command& command, CommandArgs args, AppState& state);

// The answer of a row that is answered at once (`command.at_once()`).
CommandReply answer_at_once(const Command& command, CommandArgs args, const AppState& state);

}  // namespace vantle::desktop
