// The loopback HTTP server over Beast. The listener and the registry of open
// connections live on one strand; each connection runs on a strand of its
// own, so stopping reaches an idle connection (closed at once) and a busy
// one (closed after its reply, or cut off when the grace period ends).
//
// Callers are not trusted before their token is read, which is as soon as a
// request's head is whole: a request without it is answered from its head,
// its body never read, and its connection closed, as is any other answer
// given from the head alone. The registry is capped, and a connection over
// the cap pushes out the one that has waited longest for its request (a
// refused one first), so clients that trickle a request (or none) cannot
// keep the others out. A connection answers a few requests sent ahead in one
// turn of the runtime, then lets the others have theirs; and it reads no
// further request while more than a little of its answers waits for the
// client to take it, so a client that sends and never reads costs a few
// answers and then a place that waits like an idle one (and goes the same
// way), never an endless run of answers nobody takes.
//
// The listener stays for the server's life: a settings change swaps the
// engine's settings under it, so the port is never let go for another
// program to take and receive the agents' token.
//
// The registry is the server's own rather than base::OpenConnections, for
// what the cap and the stop need of it and that set has not: how many are
// open, for the cap at each accept; a strong reference to the connection
// an eviction chose, so that its close can be posted to its strand after
// the choice (that set holds bare pointers, good only under its lock); and
// a wake-up when the last one leaves during a stop. It lives on the
// listener's strand, where accepting runs already, and takes no lock. The
// reason is what it does, not its speed: nothing was measured for it.
#include <vantle/mcp/server.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/loopback_listener.hpp>
#include <vantle/base/stop.hpp>
#include <vantle/base/task.hpp>
#include <vantle/mcp/engine.hpp>

#include "http_io.hpp"

namespace vantle::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string port_in_use_text(std::uint16_t port) {
  return "port " + std::to_string(port) + " is in use by another program";
}

const base::Logger& http_log() {
  static const auto& l = base::logger("vantle_mcp::http");
  return l;
}

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Requests sent ahead that one connection answers before it lets the
// others' turn come.
constexpr unsigned max_answers_per_turn = 8;

// Where a connection stands. Waiting (for its request, or reading it) may
// turn busy on the connection's strand, or evicted on the server's; the
// exchange settles which came first, so an eviction never hits a request
// that is being answered and never misses its connection. A busy one whose
// answer waits for the client to read turns stalled, which is as idle as
// waiting, and back to busy once the client has taken it.
enum class Phase : std::uint8_t { waiting, busy, stalled, evicted };

// The answers the system holds for a client before a write waits: what
// the client has not taken yet beyond this stops the connection reading.
void limit_unsent(tcp::socket& socket, std::size_t bytes) {
  int v = static_cast<int>(bytes);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
}

struct Connection {
  Connection(tcp::socket s, std::size_t unsent) : socket(std::move(s)), deadline(socket) {
    detail::prepare_socket(socket);
    limit_unsent(socket, unsent);
  }
  tcp::socket socket;
  detail::Deadline deadline;
  // Written on the connection's strand and the server's.
  std::atomic<Phase> phase{Phase::waiting};
  std::atomic<std::int64_t> waiting_since{now_ticks()};  // when it began to wait for its request
  // On the connection's strand.
  asio::cancellation_signal signal;
  bool stopping = false;

  // On the connection's strand.
  void close() {
    deadline.cancel();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

}  // namespace

struct ServerHandle::State {
  State(asio::any_io_executor e, EngineSettings settings, ServerOptions o)
      : ex(e),
        strand(asio::make_strand(e)),
        acceptor(strand),
        engine(std::move(settings)),
        options(std::move(o)),
        clock(options.clock ? options.clock : base::system_clock()),
        drained(strand),
        finished(strand) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  Engine engine;
  ServerOptions options;
  std::shared_ptr<base::Clock> clock;  // the stop's grace runs on it
  std::string url;
  std::uint16_t port = 0;
  std::uint16_t configured_port = 0;
  std::optional<std::filesystem::path> discovery_folder;
  std::atomic<bool> done{false};

  // On the strand.
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t evicting = 0;  // connections told to close that have not left yet
  bool stopping = false;
  bool out_of_descriptors = false;  // warned, and no accept has worked since
  asio::steady_timer drained;       // woken when a connection leaves during a stop
  asio::steady_timer finished;      // woken when the serve task ends
};

namespace {

using State = ServerHandle::State;

HttpReply parser_refusal(const boost::system::error_code& ec) {
  HttpReply r;
  if (ec == bhttp::error::header_limit) {
    r.status = 431;
    r.body = "Request Header Fields Too Large";
  } else if (ec == bhttp::error::body_limit) {
    r.status = 413;
    r.body = "Payload Too Large";
  } else {
    r.status = 400;
    r.body = "Bad Request";
  }
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return r;
}

// `head_only` answers a HEAD request: the head a GET would get, its
// Content-Length included, without the body. `answering`: the connection is
// busy with the request, and stalled while the client does not take the
// rest; false when an eviction came in the meantime.
asio::awaitable<bool> write_reply(Connection& c, HttpReply reply, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds timeout, bool head_only = false, bool answering = false) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(reply.status);
  for (auto& [k, v] : reply.headers) res.insert(k, v);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  bool stalled = false;
  const std::function<void()> on_wait = [&] {
    c.waiting_since = now_ticks();
    c.phase = Phase::stalled;  // only this strand leaves busy
    stalled = true;
  };
  bool written = co_await detail::write_response(c.socket, c.deadline, res, timeout, head_only,
                                                 answering ? &on_wait : nullptr);
  if (!stalled) co_return written;
  Phase was = Phase::stalled;
  co_return c.phase.compare_exchange_strong(was, Phase::busy) && written;
}

// After a refusal the client may still be sending the rest of its request;
// closing with that unread would reset the connection and lose the reply
// on the way, so the rest is read and dropped, within a bound, first.
asio::awaitable<void> drain(Connection& c, beast::flat_buffer& buffer, std::chrono::milliseconds timeout) {
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.deadline.expires_after(timeout);
  std::size_t dropped = 0;
  while (dropped < max_drained_bytes) {
    buffer.clear();
    auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(64 * 1024), use_tuple);
    if (ec) break;
    dropped += n;
  }
  c.deadline.expires_never();
}

void leave(const std::shared_ptr<State>& st, const std::shared_ptr<Connection>& c) {
  asio::post(st->strand, [st, c] {
    if (st->connections.erase(c) && c->phase == Phase::evicted) --st->evicting;
    if (st->stopping) st->drained.cancel();
  });
}

// Closes the connection and takes it off the registry however the session
// ends, an escaped exception included.
struct SessionEnd {
  std::shared_ptr<State> st;
  std::shared_ptr<Connection> c;
  ~SessionEnd() {
    c->close();
    leave(st, c);
  }
};

bool parser_refused(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
  return ec == bhttp::error::header_limit || ec == bhttp::error::body_limit ||
         ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Answers from the head alone, then closes: the reply, and what the client
// still sends read and dropped. The connection is the first to be evicted
// meanwhile, having nothing more to ask.
// The reply is the caller's named object: g++ 12 passes the arguments of a
// coroutine that takes one by value from another coroutine out of place.
asio::awaitable<void> refuse(Connection& c, beast::flat_buffer& buffer, HttpReply& reply, unsigned version,
                             bool head_only, std::chrono::milliseconds timeout) {
  bool written = co_await write_reply(c, std::move(reply), version, false, timeout, head_only);
  if (!written) co_return;
  c.waiting_since = std::numeric_limits<std::int64_t>::min();
  co_await drain(c, buffer, timeout);
}

// Whether the client waits for a go-ahead before it sends the body.
bool expects_continue(const bhttp::request_parser<bhttp::string_body>::value_type& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && base::ascii_iequals(it->value(), "100-continue");
}

asio::awaitable<bool> write_continue(Connection& c, unsigned version, std::chrono::milliseconds timeout) {
  bhttp::response<bhttp::empty_body> res{bhttp::status::continue_, version};
  co_return co_await detail::write_response(c.socket, c.deadline, res, timeout);
}

asio::awaitable<void> session(std::shared_ptr<State> st, std::shared_ptr<Connection> c) {
  SessionEnd end{st, c};
  // A cut-off call must still unwind through the writes below, which then
  // fail on the closed socket, rather than throw out of every wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const ServerOptions& o = st->options;
  beast::flat_buffer buffer;
  unsigned answered_in_turn = 0;
  for (bool first = true;; first = false) {
    c->waiting_since = now_ticks();
    // Only this strand turns a connection busy; an eviction waits for it to
    // be waiting again.
    if (!first) c->phase = Phase::waiting;
    if (c->stopping) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(max_header_bytes);
    // Its body is limited once its head has been let through.
    parser.body_limit(boost::none);
    // A kept-alive connection may wait for its next request as long as the
    // read time-out; a request once begun (and a new connection's first)
    // must bring its whole head within the head time-out.
    bool waited = false;
    auto ec = co_await detail::read_head(c->socket, c->deadline, buffer, parser, first, o.head_timeout, o.read_timeout,
                                         &waited);
    if (ec) {
      if (parser_refused(ec)) {
        HttpReply r = parser_refusal(ec);
        co_await refuse(*c, buffer, r, 11, false, o.read_timeout);
      }
      break;
    }
    auto& req = parser.get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const unsigned version = req.version();
    const bool head_only = req.method() == bhttp::verb::head;
    HeadVerdict verdict = st->engine.check_head(request);
    if (verdict.answer) {
      co_await refuse(*c, buffer, *verdict.answer, version, head_only, o.read_timeout);
      break;
    }
    if (auto length = parser.content_length(); length && *length > max_body_bytes) {
      HttpReply r;
      r.status = 413;
      r.body = "Payload Too Large";
      r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
      co_await refuse(*c, buffer, r, version, false, o.read_timeout);
      break;
    }
    parser.body_limit(max_body_bytes);
    if (!parser.is_done() && buffer.size() == 0 && expects_continue(req) &&
        !co_await write_continue(*c, version, o.read_timeout))
      break;
    ec = co_await detail::read_body(c->socket, c->deadline, buffer, parser, o.read_timeout, &waited);
    if (ec) {
      if (parser_refused(ec)) {
        HttpReply r = parser_refusal(ec);
        co_await refuse(*c, buffer, r, version, false, o.read_timeout);
      }
      break;
    }
    // An eviction that came first has closed the socket, or is about to.
    Phase waiting = Phase::waiting;
    if (!c->phase.compare_exchange_strong(waiting, Phase::busy)) break;
    request.body = std::move(req.body());
    const bool keep_alive = req.keep_alive();
    HttpReply reply = co_await st->engine.answer(std::move(request), verdict);
    if (!co_await write_reply(*c, std::move(reply), version, keep_alive && !c->stopping, o.read_timeout, head_only,
                              true))
      break;
    if (!keep_alive) break;
    // Requests the client sent ahead are answered from the buffer without a
    // wait; after a few the others get their turn.
    answered_in_turn = waited ? 1 : answered_in_turn + 1;
    if (answered_in_turn >= max_answers_per_turn) {
      answered_in_turn = 0;
      co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
    }
  }
}

bool idle(Phase p) { return p == Phase::waiting || p == Phase::stalled; }

// Makes room for one more connection: the one that has waited longest for
// its request, or for its client to take an answer, is closed (a refused
// one, whose wait counts from the start of time, before any other). False
// when every connection is answering a request, and the new one is to be
// closed instead.
bool evict_longest_waiting(State& st) {
  for (;;) {
    std::shared_ptr<Connection> oldest;
    std::int64_t since = 0;
    for (const auto& c : st.connections) {
      if (!idle(c->phase)) continue;
      std::int64_t t = c->waiting_since;
      if (!oldest || t < since) oldest = c, since = t;
    }
    if (!oldest) return false;
    if (st.options.on_eviction_choice) st.options.on_eviction_choice();
    // One that has turned busy since is passed over for the next.
    Phase was = oldest->phase;
    if (!idle(was) || !oldest->phase.compare_exchange_strong(was, Phase::evicted)) continue;
    ++st.evicting;
    asio::post(oldest->socket.get_executor(), [oldest] { oldest->close(); });
    return true;
  }
}

// On the strand, for each accepted connection: a session of its own, once
// there is room under the cap.
void admit(const std::shared_ptr<State>& st, tcp::socket socket) {
  st->out_of_descriptors = false;
  if (st->connections.size() - st->evicting >= st->options.max_connections && !evict_longest_waiting(*st)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto c = std::make_shared<Connection>(std::move(socket), st->options.max_unsent_bytes);
  st->connections.insert(c);
  auto ex = c->socket.get_executor();
  asio::co_spawn(ex, session(st, c), asio::bind_cancellation_slot(c->signal.slot(), asio::detached));
}

asio::awaitable<void> serve(std::shared_ptr<State> st) {
  base::AcceptOptions accepting;
  accepting.strands_over = st->ex;
  accepting.on_transient_error = [st](const boost::system::error_code& ec) {
    if (base::descriptors_exhausted(ec) && !st->out_of_descriptors) {
      st->out_of_descriptors = true;
      http_log().warn("mcp server cannot accept connections: out of file descriptors", {{"err", ec}});
    }
    if (st->options.on_accept_retry) st->options.on_accept_retry();
  };
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries
  // twice.
  std::function<void(tcp::socket)> admit_each = [st](tcp::socket socket) { admit(st, std::move(socket)); };
  // A stop closes the listener, which ends the loop without an error.
  auto ec = co_await base::accept_connections(st->acceptor, std::move(admit_each), std::move(accepting));
  if (ec) http_log().error("mcp http server exited", {{"err", ec}});
}

// On the strand: cuts off every open connection, the tool work of a busy
// one included.
void cut_off_all(State& st) {
  for (const auto& c : st.connections) {
    asio::post(c->socket.get_executor(), [c] {
      c->signal.emit(asio::cancellation_type::terminal);
      c->close();
    });
  }
}

// A stop's wait for the registry to empty, the task the grace is given to.
// Aborted, it cuts off what is still open and waits on for it to leave.
// Runs on the server's strand.
asio::awaitable<void> until_drained(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool cut_off = false;
  while (!st->connections.empty()) {
    st->drained.expires_at(asio::steady_timer::time_point::max());
    co_await st->drained.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none && !cut_off) {
      cut_off = true;
      cut_off_all(*st);
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
}

asio::awaitable<void> stop_on_strand(std::shared_ptr<State> st) {
  st->stopping = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  if (st->discovery_folder) remove_discovery_file(*st->discovery_folder);
  for (const auto& c : st->connections) {
    asio::post(c->socket.get_executor(), [c] {
      c->stopping = true;
      // An answer on its way to a slow reader has the grace to arrive.
      Phase p = c->phase;
      if (p != Phase::busy && p != Phase::stalled) c->close();
    });
  }
  // Requests in progress have the grace to finish; whatever is still open
  // after it is cut off, tool work included, and waited for.
  if (!st->connections.empty()) {
    auto drained = base::spawn(asio::any_io_executor(st->strand), until_drained(st));
    co_await base::stop_within(*st->clock, drained, st->options.stop_grace, base::Clock::duration::max(), [] {
      http_log().info("mcp server stop: cutting off the requests still running after the grace period");
    });
  }
  if (!st->done) {
    st->finished.expires_at(asio::steady_timer::time_point::max());
    co_await st->finished.async_wait(use_tuple);
  }
}

}  // namespace

ServerHandle::ServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

ServerHandle::~ServerHandle() {
  // A handle dropped without stop() (a failed start path, a test): close the
  // listener so nothing is left listening.
  if (state_ && !stopped_) {
    auto st = state_;
    asio::post(st->strand, [st] {
      st->stopping = true;
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
      cut_off_all(*st);
    });
  }
}

std::expected<std::unique_ptr<ServerHandle>, StartError> ServerHandle::start(
    asio::any_io_executor ex, const McpConfig& config, AgentFactory factory,
    std::optional<std::filesystem::path> discovery_folder, ServerOptions options) {
  auto st = std::make_shared<State>(
      ex, EngineSettings{config.token, config.require_token, config.scopes, std::move(factory)}, options);
  auto bind_error = [](const boost::system::error_code& ec) {
    return std::unexpected(StartError{StartError::Kind::bind, "mcp server bind: " + ec.message()});
  };
  if (auto ec = base::listen_on_loopback(st->acceptor, config.port)) {
    if (ec != asio::error::address_in_use) return bind_error(ec);
    return std::unexpected(StartError{StartError::Kind::port_in_use, port_in_use_text(config.port)});
  }
  boost::system::error_code ec;
  auto local = st->acceptor.local_endpoint(ec);
  if (ec) return bind_error(ec);
  st->port = local.port();
  st->configured_port = config.port;
  st->url = "http://127.0.0.1:" + std::to_string(st->port) + "/mcp";
  if (discovery_folder) {
    DiscoveryInfo info{st->url, config.token, current_pid(), std::string(app_version)};
    if (auto w = write_discovery_file(info, *discovery_folder); !w) {
      st->acceptor.close(ec);
      return std::unexpected(StartError{StartError::Kind::config, w.error().display()});
    }
    st->discovery_folder = std::move(discovery_folder);
  }
  asio::co_spawn(st->strand, serve(st), [st](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        http_log().error("mcp http server exited", {{"err", x.what()}});
      } catch (...) {
      }
    }
    st->done = true;
    st->finished.cancel();
  });
  http_log().info("mcp agent access listening", {{"url", st->url}});
  return std::unique_ptr<ServerHandle>(new ServerHandle(std::move(st)));
}

const std::string& ServerHandle::url() const { return state_->url; }
std::uint16_t ServerHandle::port() const { return state_->port; }
std::uint16_t ServerHandle::configured_port() const { return state_->configured_port; }

std::expected<void, StartError> ServerHandle::update(const McpConfig& config) {
  State& st = *state_;
  std::shared_ptr<const EngineSettings> now = st.engine.settings();
  if (st.discovery_folder && config.token != now->token) {
    DiscoveryInfo info{st.url, config.token, current_pid(), std::string(app_version)};
    if (auto w = write_discovery_file(info, *st.discovery_folder); !w)
      return std::unexpected(StartError{StartError::Kind::config, w.error().display()});
  }
  st.engine.update(EngineSettings{config.token, config.require_token, config.scopes, now->factory});
  return {};
}
bool ServerHandle::running() const { return !state_->done; }

int ServerHandle::native_listener_for_tests() const {
  return const_cast<tcp::acceptor&>(state_->acceptor).native_handle();
}

asio::awaitable<void> ServerHandle::stop() {
  stopped_ = true;
  auto st = state_;
  co_await asio::co_spawn(st->strand, stop_on_strand(st), asio::use_awaitable);
}

}  // namespace vantle::mcp
