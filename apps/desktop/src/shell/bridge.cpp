// The invoke dispatch.
#include "bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

#include "app.hpp"
#include "dropped_files.hpp"
#include "startup_trace.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;

namespace {

// A task's end as the page's answer: the reply, or the text of what escaped.
struct Answer {
  std::shared_ptr<std::move_only_function<void(InvokeAnswer)>> reply;
  // While the start is traced: the command and when it came.
  std::string traced;
  double started_ms = 0;
  std::shared_ptr<CommandGate> gate;
  void operator()(std::exception_ptr error, CommandReply result) const {
    answer(std::move(error), std::move(result));
    if (gate) gate->leave();
  }

  void answer(std::exception_ptr error, CommandReply result) const {
    if (!traced.empty()) {
      startup::trace_log().trace(
          "command answered",
          {{"at_ms", startup::at_ms()},
           {"cmd", traced},
           {"took_us", static_cast<std::int64_t>((startup::ms_since_process_start() - started_ms) * 1000)}});
    }
    if (error) {
      std::string why = "unknown error";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      (*reply)(std::unexpected("the command failed: " + why));
      return;
    }
    (*reply)(std::move(result));
  }
};

asio::awaitable<CommandReply> run_table(std::shared_ptr<AppState> state, std::string name, std::string args) {
  if (state->upgrade) {
    co_await state->upgrade->finished();
    if (!state->core) co_return std::unexpected(std::string("the mail database could not be opened"));
  }
  co_return co_await dispatch(std::move(name), CommandArgs(std::move(args)), *state);
}

asio::awaitable<CommandReply> run_shell(ShellCommand command, std::string args) {
  co_return co_await command(std::move(args));
}

}  // namespace

InvokeBridge::InvokeBridge(asio::any_io_executor ex, std::shared_ptr<AppState> state,
                           std::map<std::string, ShellCommand, std::less<>> shell, std::shared_ptr<CommandGate> gate)
    : ex_(std::move(ex)),
      state_(std::move(state)),
      shell_(std::make_shared<const std::map<std::string, ShellCommand, std::less<>>>(std::move(shell))),
      gate_(std::move(gate)) {}

void InvokeBridge::operator()(Invoke invoke) const {
  if (invoke.cmd == "app_version") {
    invoke.reply("\"" + std::string(kVersion) + "\"");
    return;
  }
  if (invoke.cmd == "get_upgrade_state") {
    // While the database is upgraded at the start: how far, for the page
    // to show instead of a frozen window; null otherwise.
    if (!state_->upgrade) {
      invoke.reply("null");
      return;
    }
    const auto now = state_->upgrade->state();
    invoke.reply(now.done ? std::string("null") : "{\"percent\":" + std::to_string(now.percent) + "}");
    return;
  }
  if (invoke.cmd == "report_first_paint") {
    invoke.reply(startup::page_painted(invoke.args));
    return;
  }
  Answer answer;
  if (startup::tracing()) {
    startup::trace_log().trace("command", {{"at_ms", startup::at_ms()}, {"cmd", invoke.cmd}});
    answer.traced = invoke.cmd;
    answer.started_ms = startup::ms_since_process_start();
  }
  if (invoke.cmd == "stat_dropped_files") {
    // A few metadata reads while the page waits.
    invoke.reply(stat_dropped_files_command(invoke.args));
    return;
  }
  answer.reply = std::make_shared<std::move_only_function<void(InvokeAnswer)>>(std::move(invoke.reply));
  const auto shell = shell_->find(invoke.cmd);
  const bool known = shell != shell_->end() || command_table().find(invoke.cmd);
  if (known && gate_) {
    if (!gate_->enter()) {
      (*answer.reply)(std::unexpected(std::string(kClosingRefusal)));
      return;
    }
    answer.gate = gate_;
  }
  if (shell != shell_->end()) {
    asio::co_spawn(ex_, run_shell(shell->second, std::move(invoke.args)), std::move(answer));
    return;
  }
  if (known) {
    asio::co_spawn(ex_, run_table(state_, std::move(invoke.cmd), std::move(invoke.args)), std::move(answer));
    return;
  }
  (*answer.reply)(std::unexpected(command_not_found(invoke.cmd)));
}

}  // namespace vantle::desktop
