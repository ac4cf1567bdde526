// Where the start-up's time goes. Each milestone of the start (the display,
// the store, the window, the web process, every request of the page and
// every command until the first view is painted, the page's own marks) is
// logged on the channel vantle_desktop::startup at trace level with the
// milliseconds since the kernel started this process; the first painted
// view is logged at info level on the shell's channel, whatever the filter
// of the trace. VANTLE_LOG=vantle_desktop::startup=trace,vantle=debug,info
// shows the whole trace. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <vantle/base/log.hpp>

namespace vantle::desktop::startup {

// The trace's channel.
const base::Logger& trace_log();

// Milliseconds since the kernel started this process (its start time has
// the kernel's tick of 10 ms; differences between marks are exact).
double ms_since_process_start();

// True until the first view has been painted and while the trace is on:
// the cheap check before logging the per-request and per-command marks.
bool tracing();

// ms_since_process_start() rounded, for the `at_ms` field of a mark.
std::int64_t at_ms();

// Logs one milestone with its time (and a detail when given).
void mark(std::string_view what, std::string_view detail = {});

// The page's report of its first painted view: {"view": "thread-list" |
// "onboarding" | …, "rows": n, "marks": {name: epoch milliseconds, …}}.
// Logs info "first view painted" with the view, the rows and the time since
// the process started, then each of the page's marks at trace level, in
// the process's time. Only the first report that reads counts; one that
// does not is logged as such. Returns the reply for the page ("null").
std::string page_painted(std::string_view args_json);

// Runs `then` once, on the main thread: when the page has reported its first
// painted view, or after `at_most` if it never does. Main thread only.
void after_first_paint(std::chrono::milliseconds at_most, std::function<void()> then);

}  // namespace vantle::desktop::startup
