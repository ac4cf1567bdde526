// Driving the real window in tests: waiting on the GLib main loop with a
// bound, and running script in the page.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <vantle/test/files.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace vantle::desktop::testing {

// Iterates the main context until `done` or the time is up; true when done.
// Generous bounds: the first page load spawns the web and network processes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `body` as the body of an async function in the page and gives the
// JSON text of what it returns (awaited), or the error's message.
std::expected<std::string, std::string> eval(WebKitWebView* view, const std::string& body);

using vantle::test::TempDir;

}  // namespace vantle::desktop::testing
