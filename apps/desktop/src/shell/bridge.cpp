// The invoke dispatch and the event bridge.
#include "bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

#include <vantle/base/log.hpp>

#include "app.hpp"
#include "commands/interface_events.hpp"
#include "dropped_files.hpp"
#include "log.hpp"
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
      startup::trace_log().trace("command answered", {{"at_ms", startup::at_ms()},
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

namespace {

// What the page needs to read everything again.
asio::awaitable<void> resync(std::weak_ptr<core::Core> weak, const EventSink& sink) {
  auto core = weak.lock();
  if (!core) co_return;
  std::vector<std::string> ids;
  if (auto accounts = co_await core->store().list_accounts(); accounts) {
    for (const auto& a : *accounts) ids.push_back(a.id);
  } else {
    log().warn("resync without the account list", {{"error", accounts.error().message()}});
  }
  std::vector<InterfaceEvent> events = resync_events(ids);
  if (auto rows = co_await core->store().list_outbox(std::nullopt); rows) {
    for (const auto& row : *rows) {
      if (auto e = interface_event(core::CoreEvent::outbox(store::outbox::to_entry(row)))) events.push_back(std::move(*e));
    }
  } else {
    log().warn("resync without the outbox", {{"error", rows.error().message()}});
  }
  for (auto& e : events) sink(std::move(e.name), std::move(e.payload));
}

}  // namespace

asio::awaitable<void> event_bridge(std::weak_ptr<core::Core> core, base::BroadcastReceiver<core::CoreEvent> events,
                                   EventSink sink) {
  for (;;) {
    auto next = co_await events.recv();
    if (next) {
      if (auto e = interface_event(*next)) sink(std::move(e->name), std::move(e->payload));
      continue;
    }
    if (next.error().closed()) co_return;
    const std::uint64_t skipped = next.error().skipped;
    log().warn("event bridge lagged; UI may refetch", {{"skipped", skipped}});
    co_await resync(core, sink);
  }
}

}  // namespace vantle::desktop
