// The loopback test server: Beast reads the requests, replies are written as
// raw bytes so that tests control every header and every split point.
#include <vantle/testing/http_server.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <zlib.h>

#include <vantle/base/ascii.hpp>
#include <vantle/base/loopback_listener.hpp>

#include "test_ca.hpp"

namespace vantle::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations give their error code as a tuple element instead of throwing, so it is up to
// the caller to check it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string gzip(std::string_view in) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper instead of its own. The output buffer is sized
  // from deflateBound so that one deflate call with Z_FINISH can take the whole input; total_out
  // then cuts it to the real length.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string reason(unsigned status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
  return r.empty() ? "Status" : std::string(r);
}

}  // namespace

// The first header with this name, letter case aside, or null. The pointer is into this record and
// is good only while the record lives.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return &v;
  return nullptr;
}

void LiveStream::push(std::string bytes) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(bytes));
}

void LiveStream::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

// Takes the pending bytes and the end flag under one lock, so whatever was pushed before end() is
// in the batch that reports the end.
std::vector<std::string> LiveStream::take(bool& ended) {
  std::lock_guard lock(mutex_);
  ended = ended_;
  return std::exchange(pending_, {});
}

Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// One server thread runs io and with it all the coroutines here. Other threads reach the routes
// and records through the mutex, and the sockets and the acceptor through on_server_thread. io is
// declared before work, which is built from it.
struct HttpServer::Impl {
  ServerOptions options;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  // Keeps the thread running while the server is down and nothing is open.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::optional<ssl::context> tls_ctx;
  std::string ca_pem;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopped{false};
  // Server thread only: whether go_down() is in force.
  bool down = false;
  // The sockets of the open connections, which go_down() resets.
  base::OpenConnections<tcp::socket> open;

  mutable std::mutex mutex;  // guards everything below
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes;
  std::function<std::optional<Reply>(const RecordedRequest&)> interceptor;
  std::vector<RecordedRequest> records;
  std::size_t next_index = 0;
  std::size_t connections = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;

  // Records the request and picks the handler under the lock, then runs interceptor and handler
  // without it, so they may add routes or read the records. A request is recorded before it is
  // answered, even when the answer is 404.
  Reply dispatch(RecordedRequest& req) {
    Handler handler;
    std::function<std::optional<Reply>(const RecordedRequest&)> icpt;
    {
      std::lock_guard lock(mutex);
      req.index = next_index++;
      records.push_back(req);
      icpt = interceptor;
      // Searched from the newest, so a later route replaces an earlier one for the same method and
      // path. An empty method matches all methods.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const auto& [method, path] = it->first;
        if ((method.empty() || method == req.method) && path == req.path()) {
          handler = it->second;
          break;
        }
      }
    }
    if (icpt)
      if (auto r = icpt(req)) return std::move(*r);
    if (!handler) return Reply::text(404, "no route");
    return handler(req);
  }

  // length is the size after compression, as the bytes go out. Replies with status 1xx, 204 and
  // 304 have no body in HTTP and get no Content-Length.
  static std::string head_of(const Reply& r, bool chunked, std::size_t length, bool gzipped) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (gzipped) head += "Content-Encoding: gzip\r\n";
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200))
      head += fmt::format("Content-Length: {}\r\n", length);
    if (r.close_connection) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  template <class S>
  asio::awaitable<void> wait_for_peer_close(S& s) {
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
      (void)n;
      if (ec) co_return;
    }
  }

  static void reset(tcp::socket& sock) {
    boost::system::error_code ignored;
    // With linger on and a time of 0, close sends a TCP reset instead of an orderly end, and the
    // client sees a broken connection.
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

  // Returns whether the connection may carry another request.
  // A reply to HEAD has the head a GET would get and no body.
  template <class S>
  asio::awaitable<bool> answer(S& s, tcp::socket& sock, Reply r, bool head_only) {
    auto ex = co_await asio::this_coro::executor;
    if (r.delay.count() > 0) {
      asio::steady_timer t(ex, r.delay);
      co_await t.async_wait(use_tuple);
    }
    switch (r.fault) {
      case Reply::Fault::hold: co_await wait_for_peer_close(s); co_return false;
      case Reply::Fault::reset: reset(sock); co_return false;
      case Reply::Fault::close: co_return false;
      case Reply::Fault::none: break;
    }
    // Pieces or a live feed make the reply chunked; r.body and r.gzip are not used on this path.
    if (!r.pieces.empty() || r.live) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(head_of(r, true, 0, false)), use_tuple);
      (void)n;
      if (ec) co_return false;
      for (const auto& piece : r.pieces) {
        if (piece.delay.count() > 0) {
          asio::steady_timer t(ex, piece.delay);
          co_await t.async_wait(use_tuple);
        }
        // A chunk of size 0 would end the body, so an empty piece gives only its delay. The size
        // goes out in hex: 26 bytes are framed with 1a.
        if (piece.bytes.empty()) continue;
        std::string chunk = fmt::format("{:x}\r\n", piece.bytes.size()) + piece.bytes + "\r\n";
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk), use_tuple);
        (void)wn;
        if (wec) co_return false;
      }
      if (r.live) {
        // Test-only: a short poll keeps the feed free of cross-thread wake-ups.
        for (;;) {
          bool ended = false;
          auto batch = r.live->take(ended);
          for (auto& bytes : batch) {
            if (bytes.empty()) continue;
            std::string chunk = fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n";
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk), use_tuple);
            (void)wn;
            if (wec) co_return false;
          }
          // Tested after the batch is written, so the last bytes still go out before the final
          // chunk.
          if (ended) break;
          asio::steady_timer t(ex, std::chrono::milliseconds(2));
          co_await t.async_wait(use_tuple);
          // With nothing to write, no error would show that go_down() closed the socket during the
          // wait.
          if (!sock.is_open()) co_return false;
        }
      } else if (r.keep_open) {
        // No final chunk is sent, so to the client the body stays unfinished until it closes the
        // connection.
        co_await wait_for_peer_close(s);
        co_return false;
      }
      auto [fec, fn] = co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")), use_tuple);
      (void)fn;
      co_return !fec && !r.close_connection;
    }
    // Compressed first so that Content-Length counts the bytes sent; HEAD gets the same number
    // without the bytes.
    std::string body = r.gzip ? gzip(r.body) : r.body;
    std::string out = head_of(r, false, body.size(), r.gzip) + (head_only ? std::string() : body);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), use_tuple);
    (void)n;
    co_return !ec && !r.close_connection;
  }

  template <class S>
  asio::awaitable<void> serve(S& s, tcp::socket& sock, std::size_t conn_id, std::string sni) {
    // Lives across requests because a read may take in the start of the next one; the parser is
    // good for one message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, use_tuple);
      (void)n;
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.connection = conn_id;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.sni = sni;
      {
        std::lock_guard lock(mutex);
        // Counts a request until its reply is finished, delays and holds included, so overlapping
        // requests on several connections show in max_in_flight.
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      const bool head_only = req.method == "HEAD";
      // Runs the handler on the server thread: one that blocks stops all connections, while a
      // delay in the Reply holds up only its own.
      Reply reply = dispatch(req);
      const bool again = co_await answer(s, sock, std::move(reply), head_only);
      {
        std::lock_guard lock(mutex);
        --in_flight;
      }
      if (!again) co_return;
    }
  }

  // Port 0 lets the system choose, and the port it gave is kept so that come_back() can bind the
  // same one. Throws when the port cannot be bound.
  void listen_on(std::uint16_t at) {
    acceptor.emplace(*io);
    if (auto ec = base::listen_on_loopback(*acceptor, at))
      throw boost::system::system_error(ec, fmt::format("listen on 127.0.0.1:{}", at));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*io, listen(), asio::detached);
  }

  // Runs `f` on the server thread and waits for it (at once when called
  // there, as from a route's handler).
  void on_server_thread(const std::function<void()>& f) {
    if (stopped) return;
    // Waiting here for posted work would hang, since this thread is the one to run it.
    if (io->get_executor().running_in_this_thread()) {
      f();
      return;
    }
    std::promise<void> done;
    asio::post(*io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> session(tcp::socket sock, std::size_t conn_id) {
    // go_down() may have run between the accept and the start of this coroutine, before the socket
    // was in open.
    if (down) {
      reset(sock);
      co_return;
    }
    if (!tls_ctx) {
      auto tracked = open.track(sock);
      co_await serve(sock, sock, conn_id, {});
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls_ctx);
    // The stream now owns the socket, so its own layer is tracked, not the moved-from sock.
    auto tracked = open.track(s.next_layer());
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(s, s.next_layer(), conn_id, name ? name : "");
    boost::system::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> listen() {
    // Named, not a temporary of the co_await: g++ 12 destroys such
    // temporaries twice.
    std::function<void(tcp::socket)> serve_each = [this](tcp::socket sock) {
      std::size_t id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      asio::co_spawn(*io, session(std::move(sock), id), asio::detached);
    };
    co_await base::accept_connections(*acceptor, std::move(serve_each));
  }
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    auto certs = detail::make_test_certificates(impl_->options.cert_names);
    impl_->ca_pem = certs.ca_pem;
    auto& ctx = impl_->tls_ctx.emplace(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(certs.server_cert_pem));
    ctx.use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
  }
  // Bound before the thread starts, so port() is set and clients can connect as soon as the
  // constructor returns; a failed bind throws with no thread to join.
  impl_->listen_on(impl_->options.port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

HttpServer::~HttpServer() { stop(); }

// Closes the listener and resets the open connections; a second call does nothing. It returns when
// this is done, so the caller can count on the port being closed.
void HttpServer::go_down() {
  impl_->on_server_thread([impl = impl_.get()] {
    if (impl->down) return;
    impl->down = true;
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    // A reset connection's coroutine leaves the set later, when it resumes.
    impl->open.for_each([](tcp::socket& sock) { Impl::reset(sock); });
  });
}

// Listens on the port used before, so base_url() stays valid.
void HttpServer::come_back() {
  impl_->on_server_thread([impl = impl_.get()] {
    if (!impl->down) return;
    impl->down = false;
    impl->listen_on(impl->port);
  });
}

// Only the first call does the work, so the destructor may follow an explicit stop. It must not be
// called from a handler, as the server thread would then join itself.
void HttpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the suspended connection coroutines closes their sockets.
  impl_->acceptor.reset();
  // The acceptor and the work guard refer to io and go before it. io is destroyed here rather than
  // with the other members, because its coroutines hold entries in open, which is declared later
  // and would be gone first.
  impl_->work.reset();
  impl_->io.reset();
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({{std::move(method), std::move(path)}, std::move(handler)});
}

void HttpServer::set_interceptor(std::function<std::optional<Reply>(const RecordedRequest&)> interceptor) {
  std::lock_guard lock(impl_->mutex);
  impl_->interceptor = std::move(interceptor);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

const std::string& HttpServer::ca_pem() const { return impl_->ca_pem; }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t HttpServer::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_in_flight;
}

// Drops the records only: request indexes, the connection count and max_in_flight go on from where
// they were.
void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace vantle::testing
