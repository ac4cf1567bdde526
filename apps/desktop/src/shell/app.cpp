// The application's start and end.
#include "app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/platform/browser.hpp>
#include <vantle/platform/profile.hpp>

#include "single_instance.hpp"
#include "web_view.hpp"

namespace vantle::desktop {

namespace {

const vantle::base::Logger& log() {
  static const auto& l = vantle::base::logger("vantle_desktop_lib");
  return l;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "vantle: %s\n", text.c_str());
  return 1;
}

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

}  // namespace

int run(int argc, char** argv) {
  base::install_logging_from_env();
  if (!gtk_init_check(&argc, &argv)) {
    return fail("no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set or not reachable)");
  }

  auto profile = platform::profile_folder(kAppId);
  if (!profile) return fail("cannot find the profile folder: " + profile.error());
  if (auto made = platform::create_private_folder(*profile); !made) {
    return fail("cannot create the profile folder " + profile->string() + ": " + made.error().message());
  }

  auto lock = InstanceLock::acquire(*profile);
  if (!lock) return fail(lock.error());
  switch (lock->first) {
    case InstanceLock::Outcome::acquired:
      break;
    case InstanceLock::Outcome::forwarded:
      std::printf("vantle is already running with this profile; its window was brought forward.\n");
      return 0;
    case InstanceLock::Outcome::running_elsewhere:
      return fail("vantle is already running with the profile " + profile->string() + "; close it first");
  }

  if (auto sandbox = check_sandbox(); !sandbox) return fail(sandbox.error());

  ShellOptions options;
  options.profile_dir = *profile;
  options.links = std::make_shared<platform::SystemLinkOpener>();
  options.developer_tools = kDeveloperTools;
  options.on_closed = [] { gtk_main_quit(); };
  auto window = ShellWindow::create(std::move(options));
  if (!window) return fail(window.error());
  ShellWindow* shown = window->get();
  lock->second->listen([shown] { shown->present(); });
  shown->show();
  log().info("window shown", {{"profile", profile->string()}});

  gtk_main();
  return 0;
}

}  // namespace vantle::desktop
