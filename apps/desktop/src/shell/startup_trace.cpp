// The start-up's marks.
#include "startup_trace.hpp"

#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>

#include "log.hpp"

namespace vantle::desktop::startup {

namespace {

// Measures the start-up against the moment the kernel started the process, and holds back work
// until the first view is painted. The start time is read once on the boot clock, and marks are
// differences from it. The page's report sets `painted`, runs the waiting callback and then
// converts the page's own wall-clock marks to the same scale. A timer stands in for a report that
// does not come; report and timer both empty the one `waiting` slot, so the callback runs once.
double clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The kernel's start time of this process on the boot clock, in ms; the
// 22nd field of /proc/self/stat, in clock ticks since boot.
double process_start_boot_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold spaces and parentheses: count from the last ')'.
  auto close = stat.rfind(')');
  // Without a readable start time, now is taken instead, so the marks count from the loading of
  // the program.
  if (close == std::string::npos) return clock_ms(CLOCK_BOOTTIME);
  std::size_t pos = close + 2;
  // `pos` stands at field 3, two characters past the parenthesis; 19 steps over a space bring it
  // to field 22.
  for (int field = 3; field < 22 && pos < stat.size(); ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return clock_ms(CLOCK_BOOTTIME);
    ++pos;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const double start = std::strtod(stat.c_str() + pos, nullptr);
  // With 100 ticks a second, a field of 12345 gives 123450 ms after boot.
  return ticks > 0 ? start * 1000.0 / static_cast<double>(ticks) : clock_ms(CLOCK_BOOTTIME);
}

const double kStartBootMs = process_start_boot_ms();
std::atomic<bool> painted{false};
// What waits for the first paint (main thread only).
std::shared_ptr<std::function<void()>> waiting;

void run_waiting() {
  // The slot is emptied before the call, so neither the timer nor a later report can find the same
  // callback again.
  if (auto then = std::exchange(waiting, nullptr); then && *then) (*then)();
}

std::int64_t rounded(double ms) { return static_cast<std::int64_t>(std::llround(ms)); }

}  // namespace

const base::Logger& trace_log() {
  static const auto& l = base::logger("vantle_desktop::startup");
  return l;
}

double ms_since_process_start() { return clock_ms(CLOCK_BOOTTIME) - kStartBootMs; }

bool tracing() { return !painted.load(std::memory_order_relaxed) && trace_log().enabled(base::Level::trace); }

std::int64_t at_ms() { return rounded(ms_since_process_start()); }

void mark(std::string_view what, std::string_view detail) {
  if (!trace_log().enabled(base::Level::trace)) return;
  if (detail.empty()) {
    trace_log().trace(what, {{"at_ms", at_ms()}});
  } else {
    trace_log().trace(what, {{"at_ms", at_ms()}, {"detail", detail}});
  }
}

std::string page_painted(std::string_view args_json) {
  if (painted.load()) return "null";
  // Taken before the parsing, so that the work of reading the report is not counted in the paint
  // time.
  const std::int64_t at = rounded(ms_since_process_start());
  auto args = json::parse(args_json);
  const json::Value* view = args ? args->find("view") : nullptr;
  if (!view || !view->if_string()) {
    log().warn("the page's report of its first view does not read", {{"ms", at}});
    return "null";
  }
  // The exchange decides between two reports that both passed the check above. It comes after the
  // validation, so an unreadable report does not use up the one that counts.
  if (painted.exchange(true)) return "null";
  std::int64_t rows = 0;
  if (const json::Value* r = args->find("rows")) {
    if (auto u = r->if_u64()) rows = static_cast<std::int64_t>(*u);
  }
  log().info("first view painted", {{"view", *view->if_string()}, {"rows", rows}, {"ms", at}});
  run_waiting();
  const json::Value* marks = args->find("marks");
  if (!marks || !marks->if_object() || !trace_log().enabled(base::Level::trace)) return "null";
  // The page's marks are wall-clock times; the process started this long
  // before the wall clock's now.
  const double start_epoch_ms = clock_ms(CLOCK_REALTIME) - ms_since_process_start();
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& member : *marks->if_object()) {
    double epoch = 0;
    if (auto f = member.value.if_f64()) {
      epoch = *f;
    } else if (auto u = member.value.if_u64()) {
      epoch = static_cast<double>(*u);
    } else {
      // A mark that is not a number is left out; the others are still logged.
      continue;
    }
    ordered.emplace_back(epoch - start_epoch_ms, member.key);
  }
  // Pairs sort by time first and by name where times are equal.
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [ms, name] : ordered) {
    trace_log().trace("page", {{"at_ms", rounded(ms)}, {"mark", name}});
  }
  return "null";
}

void after_first_paint(std::chrono::milliseconds at_most, std::function<void()> then) {
  if (painted.load()) {
    then();
    return;
  }
  waiting = std::make_shared<std::function<void()>>(std::move(then));
  // The timer holds a weak reference, so it does not keep the callback alive: once the paint has
  // run and dropped it, `lock` gives null and the timer does nothing.
  std::weak_ptr<std::function<void()>> weak = waiting;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(at_most.count()),
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<std::weak_ptr<std::function<void()>>*>(data);
        // Still the one waiting: the page never said it was painted.
        if (auto then = w->lock(); then && then == waiting) {
          mark("no first paint reported; going on");
          run_waiting();
        }
        // Fires once; removing the source also calls the destroy function below, which frees the
        // weak pointer made for it.
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<std::function<void()>>(weak),
      +[](gpointer data) { delete static_cast<std::weak_ptr<std::function<void()>>*>(data); });
}

}  // namespace vantle::desktop::startup
