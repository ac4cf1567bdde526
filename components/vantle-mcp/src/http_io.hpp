// A connection's reading and writing with the server's time-outs: one
// request read into a parser, one reply written, and the time limit they
// run under. Internal to the server (and its benchmark's reference, which
// reads and writes the same way).
//
// Every step here avoids a trip through the scheduler where it can: on a
// busy runtime each completion handed to the scheduler may wake another
// thread and move the request over to it. The bytes already buffered are
// parsed at once and the socket is waited on only for what is still
// missing; a reply goes into the socket's send buffer at once, from the
// connection's own thread, and only what does not fit is written
// asynchronously; and the time limit is one timer per connection that is
// left armed across requests, instead of a timer armed and cancelled
// around every read and write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace vantle::mcp::detail {

// The time limit of a connection's current wait: when it passes, the socket
// is closed, which ends the wait with an error. Setting a limit costs
// nothing while the timer is armed for an earlier moment already: the
// timer, going off before the limit, waits on for the rest; only a limit
// earlier than the armed moment re-arms it. Between waits the limit is
// lifted (work on a request is not timed). Used on the socket's executor
// (its strand) only.
//
// Kept beside base's timers for what it saves on every request of a
// kept-alive connection (bench/mcp/deadline_bench.cpp: a client thread
// sends 64 bytes over loopback and reads them back 20,000 times, the
// server waiting for each under a 30 s limit). With this Deadline the run
// made one timerfd_settime call in all and a round trip took 18.4-18.9 us
// (medians of nine runs, on two cores of a loaded shared machine); a
// steady_timer armed and cancelled around each wait made one call a
// request and took 19.8-21.5 us; base::race of the read and the clock's
// sleep made one call a request and twice the epoll_waits (40,001 against
// 20,002), its two waits spawned and joined each time, and took 29-42 us.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>(socket.get_executor(), socket)) {}
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void expires_after(clock::duration d) { expires_at(clock::now() + d); }
  void expires_at(clock::time_point t) {
    state_->limit = t;
    if (t < state_->armed && state_->socket) arm(state_, t);
  }
  void expires_never() { state_->limit = clock::time_point::max(); }
  // Disarms for good, when the socket closes: on the socket's executor, and
  // before the socket goes.
  void cancel() {
    if (!state_->socket) return;
    state_->socket = nullptr;
    ++state_->arming;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::socket& s) : timer(ex), socket(&s) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;  // none once cancelled
    clock::time_point limit = clock::time_point::max();
    clock::time_point armed = clock::time_point::max();  // when the timer goes off; max when it is not waiting
    unsigned arming = 0;                                 // counts the waits begun, to tell a superseded one
  };

  static void arm(const std::shared_ptr<State>& st, clock::time_point t) {
    st->armed = t;
    unsigned arming = ++st->arming;
    st->timer.expires_at(t);  // cancels a wait for a later moment
    st->timer.async_wait([st, arming](boost::system::error_code ec) {
      if (arming != st->arming) return;  // superseded or cancelled
      st->armed = clock::time_point::max();
      if (ec || !st->socket || st->limit == clock::time_point::max()) return;
      if (clock::now() < st->limit) return arm(st, st->limit);
      boost::system::error_code ignored;
      st->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      st->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// Parses what `buffer` holds into `parser`, consuming it, up to the end of
// the head when `head_only`; the parser's error, none when it only needs
// more.
template <class Parser>
boost::system::error_code parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer, bool head_only = false) {
  boost::system::error_code ec;
  while (buffer.size() != 0 && !(head_only ? parser.is_header_done() : parser.is_done())) {
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec == boost::beast::http::error::need_more) return {};
    if (ec || n == 0) break;
  }
  return ec;
}

// A request's head into `parser` (its limits set), the body left unread:
// what of it is buffered stays in `buffer`. A kept-alive connection
// (`first` false) may wait for the request's first bytes as long as
// `read_timeout`; from then on (and for a connection's first request from
// the start) its whole head must come within `head_timeout`. `waited` tells
// whether the socket was waited on, false when the head was buffered already.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_head(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                                            boost::beast::flat_buffer& buffer, Parser& parser,
                                                            bool first, std::chrono::milliseconds head_timeout,
                                                            std::chrono::milliseconds read_timeout,
                                                            bool* waited = nullptr) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  parser.eager(false);
  if (waited) *waited = false;
  Deadline::clock::time_point head_by = first ? Deadline::clock::now() + head_timeout
                                              : Deadline::clock::time_point::max();
  boost::system::error_code ec;
  if (buffer.size() == 0) {
    if (waited) *waited = true;
    deadline.expires_at(first ? head_by : Deadline::clock::now() + read_timeout);
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(16 * 1024), use_tuple);
    deadline.expires_never();
    if (rec == boost::asio::error::eof) co_return boost::beast::http::error::end_of_stream;
    if (rec) co_return rec;
    buffer.commit(n);
  }
  if (!first) head_by = Deadline::clock::now() + head_timeout;
  if ((ec = parse_buffered(parser, buffer, true))) co_return ec;
  if (!parser.is_header_done()) {
    if (waited) *waited = true;
    deadline.expires_at(head_by);
    auto [hec, n] = co_await boost::beast::http::async_read_header(socket, buffer, parser, use_tuple);
    deadline.expires_never();
    if (hec) co_return hec;
  }
  co_return ec;
}

// The rest of a request whose head read_head read: within `read_timeout`.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_body(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                                            boost::beast::flat_buffer& buffer, Parser& parser,
                                                            std::chrono::milliseconds read_timeout,
                                                            bool* waited = nullptr) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  parser.eager(true);
  boost::system::error_code ec;
  if ((ec = parse_buffered(parser, buffer))) co_return ec;
  if (!parser.is_done()) {
    if (waited) *waited = true;
    deadline.expires_after(read_timeout);
    auto [bec, n] = co_await boost::beast::http::async_read(socket, buffer, parser, use_tuple);
    deadline.expires_never();
    if (bec) co_return bec;
  }
  co_return ec;
}

// One whole request into `parser` (with its limits set): read_head, then
// read_body.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_request(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                                               boost::beast::flat_buffer& buffer, Parser& parser,
                                                               bool first, std::chrono::milliseconds head_timeout,
                                                               std::chrono::milliseconds read_timeout) {
  if (auto ec = co_await read_head(socket, deadline, buffer, parser, first, head_timeout, read_timeout)) co_return ec;
  co_return co_await read_body(socket, deadline, buffer, parser, read_timeout);
}

// Writes `response` (its head alone when `head_only`, for a HEAD request):
// what the socket's send buffer takes at once from here, the rest within
// `timeout`, `on_wait()` called first when there is such a rest. False when
// the write failed. The socket is in non-blocking mode (see prepare_socket).
template <class Body>
boost::asio::awaitable<bool> write_response(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                            boost::beast::http::response<Body>& response,
                                            std::chrono::milliseconds timeout, bool head_only = false,
                                            const std::function<void()>* on_wait = nullptr) {
  namespace bhttp = boost::beast::http;
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  bhttp::response_serializer<Body> serializer(response);
  serializer.split(head_only);
  auto done = [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); };
  boost::system::error_code ec;
  while (!done() && !ec) bhttp::write_some(socket, serializer, ec);
  if (ec && ec != boost::asio::error::would_block) co_return false;
  if (done()) co_return true;
  if (on_wait) (*on_wait)();
  deadline.expires_after(timeout);
  auto [wec, n] = head_only ? co_await bhttp::async_write_header(socket, serializer, use_tuple)
                            : co_await bhttp::async_write(socket, serializer, use_tuple);
  deadline.expires_never();
  co_return !wec;
}

// Sets up an accepted socket for write_response: its writes return at once
// with what the send buffer took.
inline void prepare_socket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

}  // namespace vantle::mcp::detail
