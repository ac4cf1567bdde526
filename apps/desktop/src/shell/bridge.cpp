// The invoke dispatch.
#include "bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

#include "startup_trace.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;

namespace {

// A task's end as the page's answer: the reply, or the text of what escaped.
struct Answer {
  // Shared because a move_only_function cannot be copied, and because the pointer lets the const
  // call operator invoke it.
  std::shared_ptr<std::move_only_function<void(InvokeAnswer)>> reply;
  // While the start is traced: the command and when it came.
  std::string traced;
  double started_ms = 0;
  // Set only after enter() has succeeded, so each leave() matches one enter(); null when the
  // bridge has no gate.
  std::shared_ptr<CommandGate> gate;
  void operator()(std::exception_ptr error, CommandReply result) const {
    answer(std::move(error), std::move(result));
    // Leaving comes after the reply, so the gate still counts the task while its answer is being
    // delivered.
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
    // An exception that escaped the task becomes error text here, so the page still gets its
    // answer; one not derived from std::exception reads "unknown error".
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

// The state stays alive while the command runs; the row is the table's.
asio::awaitable<CommandReply> run_task(std::shared_ptr<AppState> state, const Command& command, std::string args) {
  // The coroutine owns `state` and `args` by value, since the caller's Invoke may be gone before
  // it first runs.
  co_return co_await dispatch(command, CommandArgs(std::move(args)), *state);
}

}  // namespace

InvokeBridge::InvokeBridge(asio::any_io_executor ex, std::shared_ptr<AppState> state, std::shared_ptr<CommandGate> gate)
    : ex_(std::move(ex)), state_(std::move(state)), gate_(std::move(gate)) {}

void InvokeBridge::operator()(Invoke invoke) const {
  const Command* command = command_table().find(invoke.cmd);
  if (!command) {
    invoke.reply(std::unexpected(command_not_found(invoke.cmd)));
    return;
  }
  // These rows run on the calling thread and pass neither the gate nor the trace, so they are
  // answered even once the gate is closed.
  if (command->at_once()) {
    invoke.reply(answer_at_once(*command, CommandArgs(std::move(invoke.args)), *state_));
    return;
  }
  Answer answer;
  if (startup::tracing()) {
    startup::trace_log().trace("command", {{"at_ms", startup::at_ms()}, {"cmd", invoke.cmd}});
    answer.traced = invoke.cmd;
    answer.started_ms = startup::ms_since_process_start();
  }
  answer.reply = std::make_shared<std::move_only_function<void(InvokeAnswer)>>(std::move(invoke.reply));
  if (gate_) {
    // Entering before the spawn means a task is counted from before it can run, not from when a
    // thread picks it up.
    if (!gate_->enter()) {
      (*answer.reply)(std::unexpected(std::string(kClosingRefusal)));
      return;
    }
    answer.gate = gate_;
  }
  // The Answer is the completion handler: it receives the task's exception or its reply, on an
  // executor thread.
  asio::co_spawn(ex_, run_task(state_, *command, std::move(invoke.args)), std::move(answer));
}

}  // namespace vantle::desktop
