// The commands of the web front end as plain data: the exact command name,
// what it needs in place (the core, the agent-access manager, nothing) and
// the handler that reads the command's arguments from the invoke payload,
// runs its operation and answers. The shell's invoke bridge, the tests and
// the test host all dispatch through the same table.
// Handlers may run concurrently on any thread of the core's executor.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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
// meets the needs of the row, or answers "state not managed for field …"
// without running the handler.
enum class Needs {
  nothing,       // the arguments alone
  core,          // the application core
  agent_access,  // the agent-access manager
};

// One running command as its handler receives it: the table's name for it
// (for its error texts), the payload, and what its row needs. Handles of
// state the row does not need stay null.
struct CommandCall {
  std::string_view name;  // static: the table's own text
  CommandArgs args;
  std::shared_ptr<core::Core> core;      // set when the row needs the core
  std::shared_ptr<mcp::McpManager> mcp;  // set when the row needs agent access
};

// Reads its arguments, awaits one operation and answers. Never throws.
// The call holds what it needs, so it may outlive the application state.
using CommandHandler = boost::asio::awaitable<CommandReply> (*)(CommandCall call);

struct Command {
  std::string_view name;
  Needs needs;
  CommandHandler handler;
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

// The table of every command the core and the agent-access manager serve.
const CommandTable& command_table();

// "Command {name} not found": the answer to a name the table lacks.
std::string command_not_found(std::string_view name);

// Finds `name` in the table, meets its needs from `state` and runs it; an
// unknown name answers command_not_found, a need `state` lacks answers
// "state not managed for field `core`" (or `mcp`) on the command.
// `state` must outlive the awaitable.
boost::asio::awaitable<CommandReply> dispatch(std::string name, CommandArgs args, AppState& state);

}  // namespace vantle::desktop
