// The test host: the commands and events of a running core over loopback
// HTTP, and the built web front end served beside them under the shell's
// content-security policy, so a browser drives the real back end without a
// window. Test support only, never shipped.
//   GET  /?token=T          the page (with the token for its transport)
//   GET  /assets/…, /…      the front end's files; anything else is 404
//   POST /__ipc/<name>      one command: body = the arguments' JSON;
//                           reply {"ok":<result>} or {"error":"<text>"}
//   GET  /__events?token=T  the interface events as a server-sent event stream
//   POST /__test/<name>     one of the options' test controls: body in, JSON out
// Every request must name this host (127.0.0.1:port or localhost:port); the
// page, the commands and the events need the per-run token.
// Runs on the executor it is given; stop() from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "commands/app_state.hpp"

namespace vantle::testing {

// The page's policy as the shell sends it.
extern const char* const kContentSecurityPolicy;

// A test control: given the request's body, the reply's JSON text, or the
// text of a 400 answer. Runs on the host's executor; it must not block.
using TestControl = std::function<std::expected<std::string, std::string>(std::string_view body)>;

struct TestHostOptions {
  std::filesystem::path dist;  // the built front end (index.html, assets/)
  std::uint16_t port = 0;      // of 127.0.0.1; 0: any free one
  std::string token;           // empty: a fresh random one
  // By name, behind the token like the commands (scripting the fakes,
  // reading what they recorded).
  std::map<std::string, TestControl, std::less<>> controls;
};

class TestHost {
 public:
  // Binds the port and starts serving. `state` must outlive the host.
  static std::expected<std::shared_ptr<TestHost>, std::string> start(boost::asio::any_io_executor ex,
                                                                     desktop::AppState& state, TestHostOptions options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // The address to open in a browser: base_url() + "/?token=<token>".
  std::string page_url() const;

  // Closes the listener and every connection; the event streams end.
  void stop();

  struct Impl;

 private:
  explicit TestHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::testing
