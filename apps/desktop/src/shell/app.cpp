// The application's start and end.
#include "app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/json/record.hpp>
#include <vantle/mcp/manager.hpp>
#include <vantle/platform/browser.hpp>
#include <vantle/platform/file_limit.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/platform/os_keychain.hpp>
#include <vantle/platform/profile.hpp>
#include <vantle/store/store.hpp>

#include "bridge.hpp"
#include "log.hpp"
#include "main_thread.hpp"
#include "setup.hpp"
#include "shell_commands.hpp"
#include "shutdown.hpp"
#include "single_instance.hpp"
#include "start_failure.hpp"
#include "startup_trace.hpp"
#include "updater.hpp"
#include "web_view.hpp"

namespace vantle::desktop {

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "vantle: %s\n", text.c_str());
  return 1;
}

// How long the start-up task waits for the page's first view at most.
constexpr std::chrono::seconds kStartupTaskWait{3};

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

// This program as it was started, for a start again (after an update, or
// to set a damaged database aside): its file and its arguments as they
// came, before GTK takes its own.
struct ProgramStart {
  std::filesystem::path executable;  // empty: unknown
  std::vector<std::string> args;

  static ProgramStart read(int argc, char** argv) {
    std::error_code ec;
    return ProgramStart{std::filesystem::read_symlink("/proc/self/exe", ec),
                        std::vector<std::string>(argv, argv + argc)};
  }

  // Replaces this process with the program started again; returns only on
  // failure, with why. REQUIRES: `executable` is known.
  std::string start_again() {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return relaunch(executable, argv.data());
  }
};

// The flags left after GTK took its own: the demo's server, or nothing; or
// why the start stops.
std::expected<std::optional<DemoAccount>, std::string> read_flags(int argc, char** argv) {
  std::optional<DemoAccount> demo;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--demo-server" && i + 1 < argc) {
      demo = DemoAccount{argv[++i], "demo@example.test", "demo"};
      if (auto ok = check_demo_server(demo->server); !ok) return std::unexpected(ok.error());
    } else {
      return std::unexpected("unknown argument " + std::string(arg) + " (usage: vantle [--demo-server URL])");
    }
  }
  return demo;
}

// Once the display is open, a start that fails is told in a window as well,
// since a desktop user sees no standard error. A database the user chose to
// set aside is marked, and the program starts again; that start renames it
// and opens a new one. The process's exit status.
int cannot_start(const StartFailure& failure, const std::filesystem::path* profile_dir, ProgramStart& program) {
  fail(failure.message);
  if (!show_start_failure(failure) || !failure.can_set_aside || !profile_dir) return 1;
  const auto db = *profile_dir / "vantle.db";
  if (auto marked = platform::write_private_file(store::Store::damage_marker(db), failure.message); !marked)
    return fail("cannot mark " + db.string() + " to be set aside: " + marked.error().message());
  if (program.executable.empty()) return fail("cannot start again: this program's own file is unknown");
  return fail(program.start_again());
}

// The profile folder, made if missing; or why there is none.
std::expected<std::filesystem::path, StartFailure> make_profile_folder() {
  auto profile = platform::profile_folder(kAppId);
  if (!profile) return std::unexpected(explain_other_failure("cannot find the profile folder: " + profile.error()));
  if (auto made = platform::create_private_folder(*profile); !made) {
    return std::unexpected(explain_profile_failure(
        "cannot create the profile folder " + profile->string() + ": " + made.error().message(), *profile));
  }
  return *profile;
}

// The profile's one-instance lock, or the exit status when this start ends
// here: another instance has the profile (its window is brought forward
// when it runs in this session), or the lock could not be taken.
std::expected<std::unique_ptr<InstanceLock>, int> lock_profile(const std::filesystem::path& profile,
                                                               ProgramStart& program) {
  auto lock = InstanceLock::acquire(profile);
  if (!lock) return std::unexpected(cannot_start(explain_other_failure(lock.error()), nullptr, program));
  switch (lock->first) {
    case InstanceLock::Outcome::acquired: break;
    case InstanceLock::Outcome::forwarded:
      std::printf("vantle is already running with this profile; its window was brought forward.\n");
      return std::unexpected(0);
    case InstanceLock::Outcome::running_elsewhere:
      return std::unexpected(cannot_start(
          StartFailure{"vantle is already running with the profile " + profile.string() + "; close it first",
                       "Close Vantle where it runs now (in another session or on "
                       "another display), then start it again.",
                       false},
          nullptr, program));
  }
  return std::move(lock->second);
}

SetupOptions setup_options(const std::filesystem::path& profile, bool demo) {
  SetupOptions setup;
  setup.profile_dir = profile;
  // The demo's keys live only as long as the run: its profile is thrown
  // away and the desktop's keychain stays untouched.
  if (demo) {
    setup.keychain = std::make_shared<platform::MemoryKeychain>();
  } else {
    setup.keychain = std::make_shared<platform::OsKeychain>();
  }
  setup.browser = std::make_shared<platform::SystemBrowser>();
  return setup;
}

// The application state as the window is made. A database that this start
// upgrades (its search index built anew, minutes for a large one) is opened
// behind the page, which shows how far it got: the state then waits empty,
// with its upgrade. Otherwise the core opens before the window, as always,
// and its events are subscribed to before anything can happen, so the page
// misses none.
struct StateAtStart {
  std::shared_ptr<AppState> state;
  std::optional<base::BroadcastReceiver<core::CoreEvent>> events;  // none while upgrading
};

std::expected<StateAtStart, StartFailure> open_core_unless_upgrading(boost::asio::any_io_executor ex,
                                                                     const SetupOptions& setup) {
  StateAtStart at_start;
  if (store::Store::upgrade_due(setup.profile_dir / "vantle.db")) {
    at_start.state = std::make_shared<AppState>();
    at_start.state->upgrade = std::make_shared<StartupUpgrade>();
    return at_start;
  }
  auto opened = setup_app_explained(std::move(ex), setup);
  if (!opened) return std::unexpected(std::move(opened.error()));
  at_start.state = std::move(*opened);
  startup::mark("core open");
  at_start.events.emplace(at_start.state->core->subscribe());
  return at_start;
}

// What the shell's own commands work on: the updater (when this build has
// an update key and knows its own file), the main loop's end and the
// profile.
std::shared_ptr<ShellCommandState> shell_command_state(boost::asio::any_io_executor ex, const ProgramStart& program,
                                                       const std::filesystem::path& profile) {
  auto shell = std::make_shared<ShellCommandState>();
  if (std::string_view(VANTLE_UPDATE_PUBKEY).empty() || program.executable.empty()) {
    log().debug("updates are not set up in this build");
  } else {
    UpdaterConfig updates;
    updates.endpoint = VANTLE_UPDATE_ENDPOINT;
    updates.public_key = VANTLE_UPDATE_PUBKEY;
    updates.current_version = std::string(kVersion);
    updates.executable = program.executable;
    auto updater = Updater::create(std::move(ex), std::move(updates));
    if (updater) {
      shell->updater = *updater;
    } else {
      log().warn("updates are off", {{"error", updater.error()}});
    }
  }
  shell->quit = [] { post_to_main([] { gtk_main_quit(); }); };
  shell->profile_dir = profile;
  return shell;
}

ShellOptions window_options(const std::filesystem::path& profile) {
  ShellOptions options;
  options.profile_dir = profile;
  options.links = std::make_shared<platform::SystemLinkOpener>();
  options.developer_tools = kDeveloperTools;
  options.on_closed = [] { gtk_main_quit(); };
  return options;
}

// Starts the work of a core opened before the window: its events to the
// page, then the account's return.
void start_core_work(boost::asio::any_io_executor ex, const std::shared_ptr<AppState>& state,
                     base::BroadcastReceiver<core::CoreEvent> events, EventSink sink, std::optional<DemoAccount> demo) {
  boost::asio::co_spawn(ex, event_bridge(state->core, std::move(events), std::move(sink)), boost::asio::detached);
  if (demo) {
    // Signed in before the page asks for its accounts (a loopback round
    // trip), so the demo opens on the inbox, not on the sign-in form.
    boost::asio::co_spawn(ex, demo_startup_task(state, std::move(*demo)), boost::asio::use_future).wait();
  } else {
    // The account comes back and goes online once the first view is on
    // screen: its keychain read, connection and first sync pass (with the
    // page's refresh on the changes it finds) would otherwise share the
    // processors with the page's own start, which reads only the store.
    startup::after_first_paint(kStartupTaskWait,
                               [ex, state] { boost::asio::co_spawn(ex, startup_task(state), boost::asio::detached); });
  }
}

// The core opened behind the page while the database is upgraded: on a
// thread of its own, its progress and its end told to the state and to the
// page, its work started once it is open; should it fail, the main loop
// ends and the failure waits in `failure`.
struct CoreOpener {
  std::thread thread;
  std::atomic<bool> failed{false};
  std::optional<StartFailure> failure;  // written by the thread before it ends

  void start(boost::asio::any_io_executor ex, SetupOptions setup, std::shared_ptr<AppState> state, EventSink sink,
             std::optional<DemoAccount> demo) {
    thread = std::thread([this, ex = std::move(ex), upgrading = std::move(setup), state = std::move(state),
                          sink = std::move(sink), demo = std::move(demo)]() mutable {
      upgrading.on_upgrade = [state, sink](int percent) {
        state->upgrade->progress(percent);
        // A record without strings: its write cannot fail.
        sink("app://upgrade", *json::serialize_record_to_text(UpgradeProgress::at(percent)));
      };
      auto opened = setup_app_explained(ex, upgrading);
      if (opened) {
        startup::mark("core open");
        state->core = (*opened)->core;
        state->mcp = (*opened)->mcp;
        boost::asio::co_spawn(ex, event_bridge(state->core, state->core->subscribe(), sink), boost::asio::detached);
        if (demo) {
          boost::asio::co_spawn(ex, demo_startup_task(state, std::move(*demo)), boost::asio::detached);
        } else {
          boost::asio::co_spawn(ex, startup_task(state), boost::asio::detached);
        }
      } else {
        failure = opened.error();
        failed = true;
        post_to_main([] { gtk_main_quit(); });
      }
      state->upgrade->finish();
      sink("app://upgrade", *json::serialize_record_to_text(UpgradeProgress::ended()));
    });
  }
};

// A session that ends (or Ctrl-C in a terminal) closes the application as
// closing its window does, so agent access is shut down cleanly.
void quit_on_terminating_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int run(int argc, char** argv) {
  base::install_logging_from_env();
  startup::mark("main");
  // The agent server, the sync's connections and the store all take
  // descriptors; the usual soft limit is far below what the system allows.
  if (auto limit = platform::raise_open_file_limit(); !limit)
    log().warn("cannot raise the open-file limit", {{"err", limit.error().message()}});
  ProgramStart program = ProgramStart::read(argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    return fail("no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set or not reachable)");
  }

  startup::mark("display open");
  auto demo = read_flags(argc, argv);
  if (!demo) return fail(demo.error());

  // From here the display is open: a start that fails says so in a window.
  auto profile = make_profile_folder();
  if (!profile) return cannot_start(profile.error(), nullptr, program);
  auto lock = lock_profile(*profile, program);
  if (!lock) return lock.error();

  startup::mark("profile locked");
  // The sandbox's check runs a process; it answers while the core opens and
  // the window is made, and the window waits for it before its page loads.
  auto sandbox_checked = std::async(std::launch::async, [] { return check_sandbox().has_value(); });

  // The application's tasks (commands, the bridges, the core's work) run
  // on these threads; the window and the page only on this one.
  boost::asio::thread_pool runtime(3);
  auto ex = runtime.get_executor();
  const SetupOptions setup = setup_options(*profile, demo->has_value());
  auto at_start = open_core_unless_upgrading(ex, setup);
  // Nothing of the core runs: the runtime's threads have nothing to end.
  if (!at_start) return cannot_start(at_start.error(), &*profile, program);
  std::shared_ptr<AppState> state = at_start->state;

  ShellOptions options = window_options(*profile);
  auto shell = shell_command_state(ex, program, *profile);
  auto commands = std::make_shared<CommandGate>();
  state->shell = shell;
  options.on_invoke = InvokeBridge(ex, state, commands);
  auto window = ShellWindow::create(std::move(options));
  if (!window) return fail(window.error());
  startup::mark("window created");
  ShellWindow* shown = window->get();
  shell->events = shown->event_sink();
  (*lock)->listen([shown] { shown->present(); });

  CoreOpener opener;
  if (state->upgrade) {
    opener.start(ex, setup, state, shown->event_sink(), std::move(*demo));
  } else {
    start_core_work(ex, state, std::move(*at_start->events), shown->event_sink(), std::move(*demo));
  }
  shown->show();
  startup::mark("window shown");
  log().info("window shown", {{"profile", profile->string()}});
  quit_on_terminating_signals();

  gtk_main();

  if (state->upgrade) {
    // Closed while the database is still being upgraded: what is done so
    // far is committed, and the next start goes on from there.
    if (!state->upgrade->state().done) exit_now(0);
    opener.thread.join();
    if (opener.failed) {
      window->reset();
      exit_now(cannot_start(*opener.failure, &*profile, program));
    }
  }

  // The window goes at once; the work behind it ends in order, within a
  // bound. The process then exits without running destructors: the
  // runtime's threads may still hold abandoned tasks, and everything that
  // must outlive the process is on disk by now.
  window->reset();
  shut_down(ex, state, commands.get(), std::chrono::steady_clock::now() + kShutdownBound);
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell->relaunch_requested && !program.executable.empty()) {
    std::string why = program.start_again();
    std::fprintf(stderr, "vantle: %s\n", why.c_str());
  }
  exit_now(0);
}

}  // namespace vantle::desktop
