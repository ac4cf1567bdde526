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
#include <filesystem>
#include <future>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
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

}  // namespace

int run(int argc, char** argv) {
  base::install_logging_from_env();
  startup::mark("main");
  // The agent server, the sync's connections and the store all take
  // descriptors; the usual soft limit is far below what the system allows.
  if (auto limit = platform::raise_open_file_limit(); !limit)
    log().warn("cannot raise the open-file limit", {{"err", limit.error().message()}});
  // For a restart after an update: this program's file and its arguments
  // as they came, before GTK takes its own.
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> original_args(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) {
    return fail("no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set or not reachable)");
  }

  startup::mark("display open");
  // Flags left after GTK took its own.
  std::optional<DemoAccount> demo;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--demo-server" && i + 1 < argc) {
      demo = DemoAccount{argv[++i], "demo@example.test", "demo"};
      if (auto ok = check_demo_server(demo->server); !ok) return fail(ok.error());
    } else {
      return fail("unknown argument " + std::string(arg) + " (usage: vantle [--demo-server URL])");
    }
  }

  // From here the display is open: a start that fails is told in a window
  // as well, since a desktop user sees no standard error. A database the
  // user chose to set aside is marked, and the program starts again; that
  // start renames it and opens a new one.
  auto cannot_start = [&](const StartFailure& failure, const std::filesystem::path* profile_dir) {
    fail(failure.message);
    if (!show_start_failure(failure) || !failure.can_set_aside || !profile_dir) return 1;
    const auto db = *profile_dir / "vantle.db";
    if (auto marked = platform::write_private_file(store::Store::damage_marker(db), failure.message); !marked)
      return fail("cannot mark " + db.string() + " to be set aside: " + marked.error().message());
    if (executable.empty()) return fail("cannot start again: this program's own file is unknown");
    std::vector<char*> args;
    for (auto& a : original_args) args.push_back(a.data());
    args.push_back(nullptr);
    return fail(relaunch(executable, args.data()));
  };

  auto profile = platform::profile_folder(kAppId);
  if (!profile) return cannot_start(explain_other_failure("cannot find the profile folder: " + profile.error()), nullptr);
  if (auto made = platform::create_private_folder(*profile); !made) {
    return cannot_start(explain_profile_failure("cannot create the profile folder " + profile->string() + ": " +
                                                    made.error().message(),
                                                *profile),
                        nullptr);
  }

  auto lock = InstanceLock::acquire(*profile);
  if (!lock) return cannot_start(explain_other_failure(lock.error()), nullptr);
  switch (lock->first) {
    case InstanceLock::Outcome::acquired:
      break;
    case InstanceLock::Outcome::forwarded:
      std::printf("vantle is already running with this profile; its window was brought forward.\n");
      return 0;
    case InstanceLock::Outcome::running_elsewhere:
      return cannot_start(StartFailure{"vantle is already running with the profile " + profile->string() +
                                           "; close it first",
                                       "Close Vantle where it runs now (in another session or on another display), "
                                       "then start it again.",
                                       false},
                          nullptr);
  }

  startup::mark("profile locked");
  // The sandbox's check runs a process; it answers while the core opens and
  // the window is made, and the window waits for it before its page loads.
  auto sandbox_checked = std::async(std::launch::async, [] { return check_sandbox().has_value(); });

  // The application's tasks (commands, the bridges, the core's work) run
  // on these threads; the window and the page only on this one.
  boost::asio::thread_pool runtime(3);
  auto ex = runtime.get_executor();
  SetupOptions setup;
  setup.profile_dir = *profile;
  // The demo's keys live only as long as the run: its profile is thrown
  // away and the desktop's keychain stays untouched.
  if (demo) {
    setup.keychain = std::make_shared<platform::MemoryKeychain>();
  } else {
    setup.keychain = std::make_shared<platform::OsKeychain>();
  }
  setup.browser = std::make_shared<platform::SystemBrowser>();
  // A database that this start upgrades (its search index built anew,
  // minutes for a large one) is opened behind the page, which shows how far
  // it got; otherwise the core opens before the window, as always.
  std::shared_ptr<AppState> state;
  std::optional<base::BroadcastReceiver<core::CoreEvent>> events;
  if (store::Store::upgrade_due(*profile / "vantle.db")) {
    state = std::make_shared<AppState>();
    state->upgrade = std::make_shared<StartupUpgrade>();
  } else {
    auto opened = setup_app_explained(ex, setup);
    if (!opened) {
      // Nothing of the core runs: the runtime's threads have nothing to end.
      return cannot_start(opened.error(), &*profile);
    }
    state = std::move(*opened);
    startup::mark("core open");
    // Subscribed before anything can happen, so the page misses no event.
    events.emplace(state->core->subscribe());
  }

  ShellOptions options;
  options.profile_dir = *profile;
  options.links = std::make_shared<platform::SystemLinkOpener>();
  options.developer_tools = kDeveloperTools;
  options.on_closed = [] { gtk_main_quit(); };
  auto shell = std::make_shared<ShellCommandState>();
  if (std::string_view(VANTLE_UPDATE_PUBKEY).empty() || executable.empty()) {
    log().debug("updates are not set up in this build");
  } else {
    UpdaterConfig updates;
    updates.endpoint = VANTLE_UPDATE_ENDPOINT;
    updates.public_key = VANTLE_UPDATE_PUBKEY;
    updates.current_version = std::string(kVersion);
    updates.executable = executable;
    auto updater = Updater::create(ex, std::move(updates));
    if (updater) {
      shell->updater = *updater;
    } else {
      log().warn("updates are off", {{"error", updater.error()}});
    }
  }
  shell->quit = [] { post_to_main([] { gtk_main_quit(); }); };
  shell->profile_dir = *profile;
  auto commands = std::make_shared<CommandGate>();
  options.on_invoke = InvokeBridge(ex, state, shell_commands(shell), commands);
  auto window = ShellWindow::create(std::move(options));
  if (!window) return fail(window.error());
  startup::mark("window created");
  ShellWindow* shown = window->get();
  shell->events = shown->event_sink();
  lock->second->listen([shown] { shown->present(); });

  std::thread opener;
  std::atomic<bool> open_failed{false};
  std::optional<StartFailure> open_failure;  // written by the opener before it ends
  if (state->upgrade) {
    opener = std::thread([&, sink = shown->event_sink()]() mutable {
      SetupOptions upgrading = setup;
      upgrading.on_upgrade = [state, sink](int percent) {
        state->upgrade->progress(percent);
        sink("app://upgrade", fmt::format("{{\"percent\":{}}}", percent));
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
        open_failure = opened.error();
        open_failed = true;
        post_to_main([] { gtk_main_quit(); });
      }
      state->upgrade->finish();
      sink("app://upgrade", "{\"done\":true}");
    });
  } else {
    boost::asio::co_spawn(ex, event_bridge(state->core, std::move(*events), shown->event_sink()),
                          boost::asio::detached);
    if (demo) {
      // Signed in before the page asks for its accounts (a loopback round
      // trip), so the demo opens on the inbox, not on the sign-in form.
      boost::asio::co_spawn(ex, demo_startup_task(state, std::move(*demo)), boost::asio::use_future).wait();
    } else {
      // The account comes back and goes online once the first view is on
      // screen: its keychain read, connection and first sync pass (with the
      // page's refresh on the changes it finds) would otherwise share the
      // processors with the page's own start, which reads only the store.
      startup::after_first_paint(kStartupTaskWait, [ex, state] {
        boost::asio::co_spawn(ex, startup_task(state), boost::asio::detached);
      });
    }
  }
  shown->show();
  startup::mark("window shown");
  log().info("window shown", {{"profile", profile->string()}});
  // A session that ends (or Ctrl-C in a terminal) closes the application as
  // closing its window does, so agent access is shut down cleanly.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  gtk_main();

  if (state->upgrade) {
    // Closed while the database is still being upgraded: what is done so
    // far is committed, and the next start goes on from there.
    if (!state->upgrade->state().done) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    opener.join();
    if (open_failed) {
      window->reset();
      const int status = cannot_start(*open_failure, &*profile);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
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
  if (shell->relaunch_requested && !executable.empty()) {
    std::vector<char*> args;
    for (auto& a : original_args) args.push_back(a.data());
    args.push_back(nullptr);
    std::string why = relaunch(executable, args.data());
    std::fprintf(stderr, "vantle: %s\n", why.c_str());
  }
  ::_exit(0);
}

}  // namespace vantle::desktop
