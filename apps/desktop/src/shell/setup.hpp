// Wiring the application to its core: the core opened on the profile
// folder, the agent-access manager over it (its settings file written with
// the defaults on a first start), both in the state the commands run on;
// then the start-up task that brings the account back, goes online and
// starts agent access when it is enabled.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/platform/browser.hpp>
#include <vantle/platform/keychain.hpp>

#include "commands/app_state.hpp"
#include "start_failure.hpp"

namespace vantle::desktop {

struct SetupOptions {
  std::filesystem::path profile_dir;
  std::shared_ptr<platform::KeychainStore> keychain;
  // Where single sign-on opens the service's page; the system browser when null.
  std::shared_ptr<platform::UrlOpener> browser;
  // Hears how far an upgrade of the database has got while the core opens
  // (0 to 100); any thread.
  std::function<void(int percent)> on_upgrade;
};

// Strict: what cannot be opened stops the application. Errors: the core's
// text ("cannot create profile dir …", a store that cannot be opened) or
// the agent-access settings' ("mcp config io: …", "mcp config parse: …").
// Does no network work.
std::expected<std::shared_ptr<AppState>, std::string> setup_app(boost::asio::any_io_executor ex,
                                                                const SetupOptions& options);
// The same, its failure told with what the user can do (a window shows it).
std::expected<std::shared_ptr<AppState>, StartFailure> setup_app_explained(boost::asio::any_io_executor ex,
                                                                           const SetupOptions& options);

// The demo: an account on a fake mail service on this machine.
struct DemoAccount {
  std::string server;  // its address; only loopback is accepted
  std::string email;
  std::string password;
};

// Nothing when `server` is an http(s) address on this machine's loopback
// interface, else why the demo refuses it: the demo never signs in anywhere
// real.
std::expected<void, std::string> check_demo_server(std::string_view server);

// Signs in to the demo account (instead of restoring one) and turns agent
// access on with the read and modify scopes (send stays off).
boost::asio::awaitable<void> demo_startup_task(std::shared_ptr<AppState> state, DemoAccount demo);

// Lenient: every step runs whatever the one before did; failures are
// logged and leave the application offline.
boost::asio::awaitable<void> startup_task(std::shared_ptr<AppState> state);

}  // namespace vantle::desktop
