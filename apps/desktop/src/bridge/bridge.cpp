// The stdio bridge: the discovery file, one POST per message, and the
// program's loop over standard input.
#include "bridge/bridge.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/json/value.hpp>
#include <vantle/json/writer.hpp>
#include <vantle/mcp/config.hpp>
#include <vantle/mcp/engine.hpp>
#include <vantle/platform/profile.hpp>

#include "shell/app.hpp"

namespace vantle::desktop::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long one exchange may take: a tool may fetch a body from the mail
// server first, never this long.
constexpr int kExchangeSeconds = 600;
// The most threads forwarding at once: a long call leaves the client's
// other requests (a ping, a cancellation) their answer.
constexpr std::size_t kWorkers = 4;

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "http://127.0.0.1:<port>/mcp", the only form the application writes.
std::optional<std::uint16_t> loopback_port(std::string_view url) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/mcp";
  if (!url.starts_with(head) || !url.ends_with(tail) || url.size() <= head.size() + tail.size()) return std::nullopt;
  std::string_view digits = url.substr(head.size(), url.size() - head.size() - tail.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535 || digits.front() == '0')
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Whether the profile's settings have agent access on; none when they
// cannot be read (no such profile, or never started).
std::optional<bool> access_enabled(const std::filesystem::path& profile) {
  std::ifstream in(profile / mcp::settings_file_name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto settings = mcp::parse_settings(text);
  if (!settings) return std::nullopt;
  return settings->enabled;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One exchange on a connection of its own: no request is ever sent on a
// connection the server may have closed meanwhile, so none is sent twice.
std::expected<HttpAnswer, boost::system::error_code> post(const Server& server, std::string_view body) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) return std::unexpected(ec);
  timeval limit{kExchangeSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port}, ec);
  if (ec) return std::unexpected(ec);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(server.port));
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::accept, "application/json, text/event-stream");
  req.set(bhttp::field::authorization, "Bearer " + server.token);
  req.set(bhttp::field::user_agent, "vantle-mcp-bridge");
  req.keep_alive(false);
  req.body() = std::string(body);
  req.prepare_payload();
  bhttp::write(socket, req, ec);
  if (ec) return std::unexpected(ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // What the server answers at most, and some.
  parser.body_limit(std::uint64_t{1} << 30);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return std::unexpected(ec);
  auto& res = parser.get();
  HttpAnswer a;
  a.status = res.result_int();
  if (auto it = res.find(bhttp::field::content_type); it != res.end()) a.content_type = std::string(it->value());
  a.body = std::move(res.body());
  return a;
}

// Whether the line is a request, which gets an answer (a notification or a
// response of the client does not); a line that is no JSON is answered.
bool expects_reply(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return true;
  auto is_request = [](const json::Value& m) { return m.find("method") && m.find("id"); };
  if (const json::Array* batch = v->if_array()) {
    for (const auto& m : *batch)
      if (is_request(m)) return true;
    return false;
  }
  return is_request(*v);
}

Forwarded failure(std::string_view line, std::string text) {
  Forwarded f;
  if (expects_reply(line)) f.reply = error_reply(line, text);
  f.complaint = std::move(text);
  return f;
}

// A JSON reply on one line: compact JSON holds no line break but as
// white space between its tokens.
std::string one_line(std::string body) {
  for (char& c : body)
    if (c == '\n' || c == '\r') c = ' ';
  return body;
}

}  // namespace

std::expected<Server, std::string> find_server(const std::filesystem::path& profile) {
  const std::string where = (profile / mcp::discovery_file_name).string();
  auto info = mcp::read_discovery_file(profile);
  if (!info) {
    std::optional<bool> enabled = access_enabled(profile);
    if (enabled == false)
      return std::unexpected("agent access is off in vantle: turn it on in Settings -> Agent access");
    if (!enabled)
      return std::unexpected("vantle is not running (there is no " + where +
                             "): start vantle and turn on Settings -> Agent access");
    return std::unexpected("vantle's agent server is not running (there is no " + where +
                           "): start vantle, or see Settings -> Agent access for why it did not start");
  }
  if (!process_alive(info->pid))
    return std::unexpected("vantle is not running (" + where + " was left by a run that has ended): start vantle");
  auto port = loopback_port(info->url);
  if (!port)
    return std::unexpected(where + " names " + info->url +
                           ", not an address on this machine's loopback: the token is sent nowhere else");
  if (info->token.empty()) return std::unexpected(where + " holds no token");
  return Server{*port, std::move(info->token), std::move(info->url)};
}

std::string error_reply(std::string_view line, std::string_view message) {
  json::Value id;
  if (auto v = json::parse(line); v && v->is_object()) {
    if (const json::Value* i = v->find("id"); i && (i->is_string() || i->if_u64() || i->if_i64())) id = *i;
  }
  // The message may quote what a server answered, in any bytes; the id
  // came from the reader, so with the message made UTF-8 the write cannot
  // fail.
  json::Value reply = json::Object::from_members(
      {{"error", json::Object::from_members({{"code", json::Value(mcp::internal_error)},
                                             {"message", json::Value(json::with_replacement_characters(message))}})},
       {"id", id},
       {"jsonrpc", "2.0"}});
  return json::write(reply).value();
}

Server Bridge::current() {
  std::lock_guard lock(mutex_);
  return server_;
}

void Bridge::replace(const Server& seen, Server next) {
  std::lock_guard lock(mutex_);
  if (server_ == seen) server_ = std::move(next);
}

Forwarded Bridge::forward(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return {};
  Server server = current();
  for (int attempt = 0;; ++attempt) {
    auto answer = post(server, line);
    const bool refused = !answer && answer.error() == asio::error::connection_refused;
    const bool token_refused = answer && answer->status == 401;
    if ((refused || token_refused) && attempt == 0) {
      // Neither reached a tool: ask the discovery file again.
      auto next = find_server(profile_);
      if (next && *next != server) {
        replace(server, *next);
        server = std::move(*next);
        continue;
      }
      if (!next) return failure(line, std::move(next.error()));
    }
    if (refused)
      return failure(line, "vantle's agent server at " + server.url + " does not answer: is vantle running?");
    if (!answer)
      return failure(
          line, "the exchange with vantle's agent server at " + server.url + " failed: " + answer.error().message());
    if (token_refused)
      return failure(line,
                     "vantle's agent server refused the token of " + (profile_ / mcp::discovery_file_name).string());
    if (answer->status == 202) return {};
    if (answer->content_type.starts_with("application/json")) return Forwarded{one_line(std::move(answer->body)), ""};
    std::string said = answer->body.substr(0, 200);
    return failure(line, "vantle's agent server answered " + std::to_string(answer->status) +
                             (said.empty() ? std::string() : ": " + one_line(std::move(said))));
  }
}

namespace {

void say(std::string_view text) {
  std::string line = "vantle-mcp-bridge: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The lines of standard input, each at most as long as the server takes
// one request; a longer one is answered as too long and skipped.
class Lines {
 public:
  // The next line; none at the end of the input. `too_long` is set for a
  // line cut off at the bound (its start is returned).
  std::optional<std::string> next(bool& too_long) {
    too_long = false;
    for (;;) {
      if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        return line;
      }
      scanned_ = pending_.size();
      if (pending_.size() > mcp::max_body_bytes && !skipping_) {
        std::string start = pending_.substr(0, 256);
        pending_.clear();
        scanned_ = 0;
        skipping_ = true;
        too_long = true;
        return start;
      }
      if (skipping_) {
        pending_.clear();
        scanned_ = 0;
      }
      char buf[64 * 1024];
      // What has come, not a full buffer: a client waits for the answer
      // to the line it sent.
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (pending_.empty() || skipping_) return std::nullopt;
        std::string last = std::move(pending_);
        pending_.clear();
        return last;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
};

}  // namespace

int run(int argc, char** argv) {
  std::optional<std::filesystem::path> profile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: vantle-mcp-bridge [--profile FOLDER]\n"
          "Speaks MCP over standard input and output and forwards each message to the agent server of the running\n"
          "vantle, found through mcp-server.json in its profile folder (by default the one vantle uses).\n");
      return 0;
    } else {
      say("unknown argument " + std::string(arg) + " (usage: vantle-mcp-bridge [--profile FOLDER])");
      return 2;
    }
  }
  if (!profile) {
    auto folder = platform::profile_folder(kAppId);
    if (!folder) {
      say("cannot find vantle's profile folder: " + folder.error());
      return 1;
    }
    profile = std::move(*folder);
  }
  auto server = find_server(*profile);
  if (!server) {
    say(server.error());
    return 1;
  }
  say("forwarding to " + server->url);
  // A client gone away ends the run through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  Bridge bridge(*profile, std::move(*server));
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;  // under mutex
  bool input_done = false;        // under mutex
  bool output_failed = false;     // under mutex
  auto write_line = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    if (output_failed) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0)
      output_failed = true;
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        std::string line;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !queue.empty() || input_done; });
          if (queue.empty()) return;
          line = std::move(queue.front());
          queue.pop_front();
        }
        Forwarded f = bridge.forward(line);
        if (!f.complaint.empty()) say(f.complaint);
        if (f.reply) write_line(*f.reply);
      }
    });
  }
  Lines lines;
  for (bool too_long = false;;) {
    auto line = lines.next(too_long);
    if (!line) break;
    if (too_long) {
      std::string text = "a message longer than " + std::to_string(mcp::max_body_bytes) + " bytes was not forwarded";
      say(text);
      write_line(error_reply("", text));
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (output_failed) break;
      queue.push_back(std::move(*line));
    }
    changed.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    input_done = true;
  }
  changed.notify_all();
  for (auto& w : workers) w.join();
  std::lock_guard lock(mutex);
  return output_failed ? 1 : 0;
}

}  // namespace vantle::desktop::bridge
