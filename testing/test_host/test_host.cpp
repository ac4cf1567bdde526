// The test host's loopback server: one coroutine per connection on the
// host's executor, requests read with Beast, commands run through the
// command table, events written as a server-sent event stream.
#include "test_host.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <vantle/base/loopback_listener.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/writer.hpp>

#include "commands/command_table.hpp"
#include "commands/event_bridge.hpp"

namespace vantle::testing {

// Serves the front end and the core's commands, test controls and events to a browser or a test
// over loopback HTTP. `TestHost::start()` binds the listener, records the real port and spawns the
// accept loop, which gives each connection its own `serve()` coroutine. `serve()` checks the Host
// header first, then routes on path and method; ordinary answers are built by `reply()`, while
// `events()` writes its own head and keeps the connection. The coroutines share one `Impl` and
// hold it by `shared_ptr`, so it can outlive the `TestHost` handle. `stop()` posts the closing to
// the executor, where it ends the pending socket operations.
const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Makes awaited operations return their error code in a tuple instead of throwing, so a dropped
// connection is an ordinary return in `serve()` and `events()`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Two hex digits per byte turn the 24 bytes into 48 characters that need no escaping in a query, a
// header or an HTML attribute.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the test host's token");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The sizes are compared first because `CRYPTO_memcmp` reads the same count from both sides; its
// running time does not depend on where the bytes differ. A missing header or parameter arrives as
// an empty view, which cannot match because `start()` replaces an empty token.
bool same_token(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of `key` in the query of `target`, or empty.
std::string_view query_value(std::string_view target, std::string_view key) {
  // For "/?a=1&token=xyz" and the key "token", the loop passes over "a=1" and returns "xyz". The
  // first match wins, a pair without '=' is skipped, and nothing is percent-decoded. The result
  // points into `target`, so it must not outlive it.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// Also serves as the list of file kinds that may be served: `file()` answers 404 when this returns
// an empty view. The match is case-sensitive, so ".JS" is not found.
std::string_view content_type_of(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".map" || ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return {};
}

// A request path that can only name a file below the front end's folder.
bool plain_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // '%' is not among the accepted characters, so an encoded "%2e%2e" is refused without being
  // decoded.
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  // This refuses ".." anywhere, even inside a name such as "a..b.js".
  return path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  // The `error_code` overload turns a missing or unreadable path into nullopt instead of an
  // exception. Directories are refused here too, while an empty regular file yields an empty
  // string, not nullopt.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Shared ownership matters because the accept loop, the connections and a posted `close_all()` may
// still run after the `TestHost` is gone.
struct TestHost::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  // Borrowed, not owned; commands and event streams dereference it while they run.
  desktop::AppState* state = nullptr;
  std::filesystem::path dist;
  std::string token;
  // `std::less<>` allows a lookup by `string_view`, which `control()` uses on a slice of the path.
  std::map<std::string, TestControl, std::less<>> controls;
  tcp::acceptor acceptor;
  // Set by `start()` once the listener is bound; `host_ok()` compares against it.
  std::uint16_t port = 0;

  base::OpenConnections<beast::tcp_stream> open;

  explicit Impl(asio::any_io_executor e) : ex(e), acceptor(e) {}

  // Errors carry the same policy headers as pages. `prepare_payload()` must come after the body is
  // set, since it derives the Content-Length from it. The request's keep-alive wish is copied here
  // and later decides whether `serve()` loops.
  Response reply(const Request& req, http::status status, std::string_view type, std::string body) const {
    Response res(status, req.version());
    res.set(http::field::content_type, type);
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response text(const Request& req, http::status status, std::string body) const {
    return reply(req, status, "text/plain; charset=utf-8", std::move(body));
  }

  bool host_ok(const Request& req) const {
    const std::string_view host = req[http::field::host];
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  Response page(const Request& req) const {
    if (!same_token(query_value(req.target(), "token"), token))
      return text(req, http::status::forbidden, "open the address the test host printed, with its token\n");
    auto html = read_file(dist / "index.html");
    if (!html) return text(req, http::status::not_found, "the front end is not built\n");
    // The page's transport finds the host's commands through this element.
    const std::string meta = fmt::format("\n    <meta name=\"vantle-test-host\" content=\"{}\" />", token);
    // The 6 is the length of "<head>", so the element goes directly behind the tag, ahead of the
    // page's scripts. Only that exact spelling is found; otherwise the page goes out without the
    // element.
    if (auto head = html->find("<head>"); head != std::string::npos) html->insert(head + 6, meta);
    return reply(req, http::status::ok, "text/html; charset=utf-8", std::move(*html));
  }

  Response file(const Request& req, std::string_view path) const {
    // The leading slash has to go: `dist / "/x.js"` would discard `dist`, because appending an
    // absolute path replaces the left side.
    const std::filesystem::path rel(path.substr(1));
    const std::string_view type = content_type_of(rel);
    auto body = plain_path(path) && !type.empty() ? read_file(dist / rel) : std::nullopt;
    if (!body) return text(req, http::status::not_found, "not found\n");
    return reply(req, http::status::ok, type, std::move(*body));
  }

  // The request and name are taken by value so that they live in this coroutine's frame across the
  // dispatch. A command that fails still answers with status 200; the "error" key tells the
  // caller.
  asio::awaitable<Response> command(Request req, std::string name) {
    if (!same_token(req["X-Vantle-Token"], token)) co_return text(req, http::status::forbidden, "wrong token\n");
    // An empty body counts as an empty argument object. The body is moved out here, which is fine
    // for the later `reply()`, as that reads only the version and keep-alive from the request.
    desktop::CommandArgs args(req.body().empty() ? std::string("{}") : std::move(req.body()));
    auto answer = co_await desktop::dispatch(std::move(name), std::move(args), *state);
    json::Writer w;
    if (answer) {
      // JSON text the command's writer made: it goes in as it is.
      w.raw(R"({"ok":)");
      w.raw(*answer);
    } else {
      w.raw(R"({"error":)");
      w.string(answer.error());
    }
    w.raw('}');
    // An error text that is not UTF-8 cannot go out; the host says so instead.
    std::string body = w.failed ? std::string(R"({"error":"the command's error text is not UTF-8"})") : w.text();
    co_return reply(req, http::status::ok, "application/json", std::move(body));
  }

  // The control runs to completion inside this call, so it holds up the executor's thread
  // meanwhile. The token is checked before the name, so a caller without it cannot tell which
  // controls exist.
  Response control(const Request& req, std::string_view name) const {
    if (!same_token(req["X-Vantle-Token"], token)) return text(req, http::status::forbidden, "wrong token\n");
    auto found = controls.find(name);
    if (found == controls.end()) return text(req, http::status::not_found, "no such test control\n");
    auto answer = found->second(req.body());
    if (!answer) return text(req, http::status::bad_request, answer.error() + "\n");
    return reply(req, http::status::ok, "application/json", std::move(*answer));
  }

  // Holds the connection: the interface events from now on, one per message.
  asio::awaitable<void> events(std::shared_ptr<beast::tcp_stream> stream, const Request& req) {
    // The token comes from the query because a browser's `EventSource` cannot set request headers.
    // A state without a core is refused the same way, as there is nothing to subscribe to.
    if (!same_token(query_value(req.target(), "token"), token) || !state->core) {
      auto res = text(req, http::status::forbidden, "wrong token\n");
      co_await http::async_write(*stream, res, use_tuple);
      co_return;
    }
    // Subscribing comes before the head is sent, so a client that has read ": connected" already
    // has its subscription in place.
    auto rx = state->core->subscribe();
    // There is no Content-Length: the stream ends when the connection does. The line starting with
    // a colon is a comment in the event-stream format, which clients ignore.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    if (auto [ec, n] = co_await asio::async_write(stream->socket(), asio::buffer(head), use_tuple); ec) co_return;
    while (auto out = co_await desktop::next_interface_events(state->core, rx)) {
      std::string text;
      // The blank line ends one event, so a batch of several can go out in a single write.
      for (const auto& e : *out) text += fmt::format("event: {}\ndata: {}\n\n", e.name, e.payload);
      if (text.empty()) continue;
      if (auto [ec, n] = co_await asio::async_write(stream->socket(), asio::buffer(text), use_tuple); ec) co_return;
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream) {
    // A connection accepted as the host stops is closed with its stream.
    auto tracked = open.track(*stream);
    if (!tracked) co_return;
    // Kept outside the loop because a read may take in bytes of the next request, which the next
    // pass has to find.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message only, so every pass needs a fresh one. The limits are 64 KiB
      // of header and 16 MiB of body.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_tuple);
      // A client that hung up, a message over the limits and a socket closed by `close_all()` all
      // end here, without a reply.
      if (ec) co_return;
      Request req = parser.release();
      // Copied out of the request, since `command()` is given the request by move while `path` is
      // still needed. Without a '?', `find` gives npos and the whole target is the path.
      const std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      Response res;
      if (!host_ok(req)) {
        res = text(req, http::status::misdirected_request, "unknown host\n");
      } else if (path == "/__events" && req.method() == http::verb::get) {
        co_await events(stream, req);
        co_return;
      } else if (path.starts_with("/__ipc/")) {
        if (req.method() != http::verb::post) {
          res = text(req, http::status::method_not_allowed, "commands are POSTed\n");
        } else {
          // The 7 is the length of "/__ipc/", so "/__ipc/list_accounts" runs "list_accounts".
          // `req` is spent after this line.
          res = co_await command(std::move(req), path.substr(7));
        }
      } else if (path.starts_with("/__test/")) {
        res = req.method() == http::verb::post ? control(req, std::string_view(path).substr(8))
                                               : text(req, http::status::method_not_allowed, "controls are POSTed\n");
      } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res = text(req, http::status::method_not_allowed, "method not allowed\n");
      } else if (path == "/" || path == "/index.html") {
        res = page(req);
      } else {
        res = file(req, path);
      }
      // Asked of the response, not the request, which may have been moved from by now.
      const bool keep = res.keep_alive();
      if (auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple); wec || !keep) break;
    }
    beast::error_code ignored;
    // Ends the sending side after the last reply, so a client reading to the end sees end of file.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    // Named, not a temporary of the co_await: g++ 12 destroys such
    // temporaries twice.
    std::function<void(tcp::socket)> serve_each = [this](tcp::socket socket) {
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      asio::co_spawn(ex, run_serve(shared_from_this(), std::move(stream)), asio::detached);
    };
    co_await base::accept_connections(acceptor, std::move(serve_each));
  }

  // The frames that own the host while they run.
  static asio::awaitable<void> run_accept(std::shared_ptr<Impl> self) { co_await self->accept_loop(); }
  static asio::awaitable<void> run_serve(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> stream) {
    co_await self->serve(std::move(stream));
  }

  // Runs on the executor, posted by `stop()`. Errors are ignored because a socket may already be
  // closed.
  void close_all() {
    beast::error_code ignored;
    open.close_all([&](beast::tcp_stream& s) { s.socket().close(ignored); });
    acceptor.close(ignored);
  }
};

std::expected<std::shared_ptr<TestHost>, std::string> TestHost::start(asio::any_io_executor ex,
                                                                      desktop::AppState& state,
                                                                      TestHostOptions options) {
  // The port is read back after listening because a requested 0 lets the system choose. It must be
  // stored before the accept loop is spawned, as the Host check depends on it. If listening fails,
  // nothing has been spawned and the `Impl` simply goes away.
  auto impl = std::make_shared<Impl>(ex);
  impl->state = &state;
  impl->dist = std::move(options.dist);
  impl->token = options.token.empty() ? random_token() : std::move(options.token);
  impl->controls = std::move(options.controls);
  if (auto ec = base::listen_on_loopback(impl->acceptor, options.port))
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(ex, Impl::run_accept(impl), asio::detached);
  // `make_shared` cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<TestHost>(new TestHost(std::move(impl)));
}

TestHost::~TestHost() { stop(); }

std::uint16_t TestHost::port() const { return impl_->port; }
const std::string& TestHost::token() const { return impl_->token; }
std::string TestHost::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string TestHost::page_url() const { return base_url() + "/?token=" + impl_->token; }

void TestHost::stop() {
  // Returns before anything is closed; the closing happens when the executor next runs. The copied
  // pointer keeps the `Impl` alive until then, even when called from the destructor.
  asio::post(impl_->ex, [impl = impl_] { impl->close_all(); });
}

}  // namespace vantle::testing
