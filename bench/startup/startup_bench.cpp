// The application's start, process start to the first painted thread rows,
// beside a bare WebKitGTK window's start to its painted trivial page: each
// iteration starts the program as a new process and takes the time from
// spawning it to the line that says its first view is on screen, and the
// peak resident memory of its web process at that moment.
//
// BM_StartupToThreadList: the shipped executable (vantle) on a profile
// signed in to the fake mail service and JMAP server in this process (2000
// generated e-mails by default, synced before timing, the keys in the
// desktop's keychain), so every start restores the account and goes online
// while the page reads its first thread page from the store.
// BM_StartupToThreadList_Reference: bench_startup_bare, a fresh context
// with the sandbox on loading a page of one paragraph.
// Each side starts once untimed first, so both find the libraries in the
// page cache and their website data made; then each start is a repetition,
// the two sides' repetitions interleaved at random, and the medians (with
// the mean and the spread) are reported.
//
// The keys go to the Secret Service, so it runs inside the private session
// of the keychain tests:
//   xvfb-run -a testing/keyring-session.sh build/bench/startup/bench_startup
//       [--emails N] [--app-log FILE] [--app VANTLE] [benchmark flags]
// Standard output carries only the benchmark's report (JSON with
// --benchmark_format=json); this program's log goes to standard error, and
// the started programs' own log lines to --app-log FILE when given (set
// VANTLE_LOG=vantle_desktop::startup=trace,vantle=debug,info for the
// application's start-up trace). --app starts another build of the
// executable (one that reports its first painted view) in place of this one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/platform/os_keychain.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/generated_mail.hpp>

#include "setup.hpp"
#include "shutdown.hpp"
#include "support/web_processes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantle::bench::status_kb;
using vantle::bench::web_processes;

std::string g_app_log;           // where the started programs' lines go; empty: nowhere
std::string g_app = VANTLE_APP;  // the executable started; --app PATH compares another build

// The processor time `pid` has used (user and system), in ms.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // utime and stime are the 14th and 15th fields; the 3rd follows the ')'.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A started program with its standard output on a pipe.
class Child {
 public:
  Child(const std::string& program, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view var(*e);
      if (!env.contains(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    started_ = Clock::now();
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      close(out_);
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The first output line that contains `needle`, read until `limit`; the
  // lines go to the application log. Nothing when the program ended or the
  // time ran out.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        keep(line);
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Asks the program to end and waits for it, keeping its output meanwhile;
  // the time it took, or nothing when it did not end within `limit`. (Its
  // web processes may keep the pipe open a little longer.)
  std::optional<double> end(std::chrono::seconds limit) {
    const auto asked = Clock::now();
    kill(pid_, SIGTERM);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (Clock::now() - asked > limit) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    pid_ = -1;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      keep(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return took;
  }

 private:
  void keep(const std::string& line) {
    if (g_app_log.empty()) return;
    std::ofstream(g_app_log, std::ios::app) << line << '\n';
  }

  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
  std::string buffer_;
};

// The number after "key=" in a log line; -1 when absent.
long field_of(const std::string& line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  auto at = line.find(k);
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + k.size());
}

std::string word_of(const std::string& line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  auto at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return line.substr(at, line.find(' ', at) - at);
}

struct Profile {
  vantle::testing::FakeMailServiceOptions service_options;
  std::unique_ptr<vantle::testing::FakeJmapServer> jmap;
  std::unique_ptr<vantle::testing::FakeMailService> service;
  boost::asio::thread_pool runtime{2};
  fs::path root;  // XDG_DATA_HOME of the started programs

  // Signs in to the fakes with the keys in the keychain and syncs once,
  // then ends that session as the application would, leaving the profile
  // for the started programs.
  explicit Profile(std::size_t emails) {
    char tmpl[] = "/tmp/vantle-bench-startup-XXXXXX";
    root = mkdtemp(tmpl);
    service_options.email = "demo@example.test";
    service_options.password = "demo";
    service_options.receive_key = "receive-bench";
    jmap = std::make_unique<vantle::testing::FakeJmapServer>(
        vantle::testing::FakeJmapOptions{.account_id = service_options.email, .username = service_options.email});
    jmap->require_bearer(service_options.receive_key);
    vantle::testing::put_generated_mail(*jmap, emails);
    service = std::make_unique<vantle::testing::FakeMailService>(jmap->http(), service_options);

    vantle::desktop::SetupOptions setup;
    setup.profile_dir = root / "app.vantle.desktop";
    setup.keychain = std::make_shared<vantle::platform::OsKeychain>();
    auto made = vantle::desktop::setup_app(runtime.get_executor(), setup);
    if (!made) throw std::runtime_error(made.error());
    auto state = *made;
    auto core = state->core;
    auto signed_in = boost::asio::co_spawn(
                         runtime,
                         [core, url = service->base_url()]() -> boost::asio::awaitable<std::string> {
                           auto r = co_await core->login_password(url, "demo@example.test",
                                                                  vantle::base::Secret(std::string("demo")));
                           co_return r ? std::string() : r.error().message();
                         },
                         boost::asio::use_future)
                         .get();
    if (!signed_in.empty()) {
      throw std::runtime_error("sign-in failed (" + signed_in +
                               "); run inside testing/keyring-session.sh for a Secret Service");
    }
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    for (;;) {
      auto status = boost::asio::co_spawn(runtime, core->sync_status(), boost::asio::use_future).get();
      if (status && status->last_synced_at && !status->syncing_phase) break;
      if (Clock::now() > deadline) throw std::runtime_error("the profile never finished its first sync");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    vantle::desktop::shut_down(runtime.get_executor(), state, nullptr, Clock::now() + std::chrono::seconds(30));
  }

  ~Profile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Profile* profile = nullptr;

// One start: the time to `needle` on the program's output, and the memory then.
struct Start {
  double ms = 0;
  long web_peak_kb = 0;
  long ui_peak_kb = 0;
  double web_cpu_ms = 0;  // processor time used by then
  double ui_cpu_ms = 0;
  std::string line;
};

std::optional<Start> start_once(const std::string& program, const std::map<std::string, std::string>& env,
                                std::string_view needle, std::string& why) {
  Child child(program, env);
  auto line = child.wait_for_line(needle, std::chrono::seconds(60));
  if (!line) {
    why = program + " showed nothing within a minute";
    return std::nullopt;
  }
  Start s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started()).count();
  for (pid_t web : web_processes(child.pid())) {
    s.web_peak_kb += status_kb(web, "VmHWM:");
    s.web_cpu_ms += cpu_ms(web);
  }
  s.ui_peak_kb = status_kb(child.pid(), "VmHWM:");
  s.ui_cpu_ms = cpu_ms(child.pid());
  s.line = *line;
  if (!child.end(std::chrono::seconds(30))) {
    why = program + " did not end when asked";
    return std::nullopt;
  }
  return s;
}

void run_starts(benchmark::State& st, const std::string& program, const std::map<std::string, std::string>& env,
                std::string_view needle, bool app) {
  std::string why;
  for (auto _ : st) {
    auto s = start_once(program, env, needle, why);
    if (!s) {
      st.SkipWithError(why.c_str());
      return;
    }
    // The page reports its first painted rows (or a mailbox its answer says
    // is empty, which this profile's inbox is not), never a placeholder.
    if (app && (word_of(s->line, "view") != "thread-list" || field_of(s->line, "rows") <= 0)) {
      why = "the first view was not the thread list's rows: " + s->line;
      st.SkipWithError(why.c_str());
      return;
    }
    st.SetIterationTime(s->ms / 1000.0);
    st.counters["web_peak_kb"] = static_cast<double>(s->web_peak_kb);
    st.counters["ui_peak_kb"] = static_cast<double>(s->ui_peak_kb);
    st.counters["web_cpu_ms"] = s->web_cpu_ms;
    st.counters["ui_cpu_ms"] = s->ui_cpu_ms;
    if (app) st.counters["rows"] = static_cast<double>(field_of(s->line, "rows"));
  }
}

const std::map<std::string, std::string> app_env() {
  return {{"XDG_DATA_HOME", profile->root.string()}, {"NO_COLOR", "1"}, {"NO_AT_BRIDGE", "1"}};
}
const std::map<std::string, std::string> bare_env() {
  return {{"XDG_DATA_HOME", (profile->root / "bare").string()}, {"NO_AT_BRIDGE", "1"}};
}
constexpr std::string_view kAppPainted = "first view painted";
constexpr std::string_view kBarePainted = "painted";

void BM_StartupToThreadList(benchmark::State& st) { run_starts(st, g_app, app_env(), kAppPainted, true); }

void BM_StartupToThreadList_Reference(benchmark::State& st) {
  run_starts(st, VANTLE_BARE_VIEW, bare_env(), kBarePainted, false);
}

// One start per repetition; the repetitions of the two sides are
// interleaved at random (unless the command line says otherwise), so a
// change in the machine's load falls on both, and the medians are the
// figures to compare.
constexpr int kRepetitions = 9;
BENCHMARK(BM_StartupToThreadList)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StartupToThreadList_Reference)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The report owns standard output.
  vantle::base::install_logging(vantle::base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                                [](vantle::base::Level, std::string_view line) {
                                  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                                });
  std::size_t emails = 2000;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--emails" && i + 1 < argc) {
      emails = std::stoul(argv[++i]);
    } else if (a == "--app-log" && i + 1 < argc) {
      g_app_log = argv[++i];
    } else if (a == "--app" && i + 1 < argc) {
      g_app = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "bench_startup needs a display (run it under xvfb-run -a)\n");
    return 1;
  }
  bool interleaving_given = false;
  for (char* a : rest) interleaving_given |= std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!interleaving_given) rest.push_back(interleave.data());
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  try {
    Profile p(emails);
    profile = &p;
    // Untimed first starts: both sides find the libraries in the page cache
    // and their website data made.
    std::string why;
    if (!start_once(g_app, app_env(), kAppPainted, why) ||
        !start_once(VANTLE_BARE_VIEW, bare_env(), kBarePainted, why)) {
      throw std::runtime_error(why);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(p.root, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_startup: %s\n", e.what());
    std::fflush(stdout);
    ::_exit(1);
  }
  std::fflush(stdout);
  // The fakes' and the runtime's threads would be joined with tasks still on them.
  ::_exit(0);
}
