// The stdio bridge to the running application's agent server: an MCP client
// that can only launch a command talks to it over standard input and output
// (one JSON-RPC message a line), and each message goes on to the server the
// profile's mcp-server.json names, with its token. What goes wrong is said on
// standard error and, for a request, in a JSON-RPC error the client shows.
// A Bridge is used by the threads of one run; find_server is a free function.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::desktop::bridge {

// Where the agent server listens and the token it takes.
struct Server {
  std::uint16_t port = 0;
  std::string token;
  std::string url;  // "http://127.0.0.1:<port>/mcp"
  friend bool operator==(const Server&, const Server&) = default;
};

// The server the profile's discovery file names, when the process that
// wrote it still runs; otherwise why none can be reached, in words for the
// user ("vantle is not running", "agent access is off in vantle", ...). An
// address other than this machine's loopback is refused: the token goes
// nowhere else.
std::expected<Server, std::string> find_server(const std::filesystem::path& profile);

// The answer to one message line: the line to write back (none for a
// notification, or a response of the client), and what to say on standard
// error (empty: nothing).
struct Forwarded {
  std::optional<std::string> reply;
  std::string complaint;
};

class Bridge {
 public:
  Bridge(std::filesystem::path profile, Server server) : profile_(std::move(profile)), server_(std::move(server)) {}

  // Posts `line` to the server and turns its answer into the reply. A
  // refused connection or token is tried once more with the discovery file
  // read again (the application may have been restarted, or its token
  // regenerated): neither reached any tool, so nothing runs twice.
  Forwarded forward(std::string_view line);

 private:
  Server current();
  void replace(const Server& seen, Server next);

  const std::filesystem::path profile_;
  std::mutex mutex_;
  Server server_;  // under mutex_
};

// The JSON-RPC error answering `line` (its id, or null when it has none that
// can be read), with `message`.
std::string error_reply(std::string_view line, std::string_view message);

// The program: `vantle-mcp-bridge [--profile FOLDER]`.
int run(int argc, char** argv);

}  // namespace vantle::desktop::bridge
