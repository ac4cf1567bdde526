// The HTTP client over Boost.Beast: connection set-up (TCP, TLS with
// verification), the connection pool, one exchange per connection at a time
// on that connection's strand, redirects, gzip and streamed bodies. All Beast
// code of the client lives in this file.
#include <vantle/http/client.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/mutex.hpp>

#include "inflate.hpp"

namespace vantle::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Shared by the whole translation unit; hop and run write their debug lines through it.
const auto& log = base::logger("vantle_http");
// Makes an Asio operation return its error code inside a tuple instead of throwing, so each step
// can tell a time-out, a cancel and a network failure apart before it builds an Error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Header values from callers and servers must not smuggle a second header or
// request line into what we write.
bool valid_header_value(std::string_view v) {
  // The unsigned char parameter keeps bytes from 0x80 up out of the control range, so UTF-8 text
  // passes. Tab is allowed; CR, LF, NUL and DEL are not, so "a\r\nX: 1" is refused.
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Accepts the token characters of HTTP and refuses an empty name. check() uses it for the method
// as well, which keeps spaces and line breaks out of the request line.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Cancellation leaves as an exception and not as an Error, so it passes straight through hop and
// run: no retry, and the connection does not reach put_idle.
[[noreturn]] void rethrow_cancel() { throw boost::system::system_error(asio::error::operation_aborted); }

// A time limit on one step: the earlier of the request's deadline and the
// step's own limit, and which of the two it is (for the error text).
struct Expiry {
  // Empty means no limit at all; apply then switches the stream's timer off.
  std::optional<Clock::time_point> at;
  const char* what = "request";
};

// Picks the earlier of two limits. With a deadline 30 s away and a connect limit of 10 s the
// result is 10 s from now, named "connect"; with a deadline 4 s away it is that deadline, named
// "request". On a tie the deadline wins.
Expiry expiry_for(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> step,
                  const char* step_name) {
  Expiry e{deadline, "request"};
  if (step) {
    auto t = Clock::now() + *step;
    if (!e.at || t < *e.at) e = {t, step_name};
  }
  return e;
}

// Sets the expiry on the lowest layer, where it also covers TLS operations running above it. The
// empty case must be set explicitly, or the limit of an earlier step would stay in force.
void apply(beast::tcp_stream& s, const Expiry& e) {
  if (e.at)
    s.expires_at(*e.at);
  else
    s.expires_never();
}

// The step that failed, which decides the error kind when the code itself does not.
enum class Phase { connect, tls, io };

Error transport_error(const error_code& ec, Phase phase, const Expiry& e) {
  // Comes before the phase is looked at: an expired timer reports the same code in each phase, and
  // must read as a timeout and not as a failed connect or handshake.
  if (ec == beast::error::timeout) return Error{Error::Kind::timeout, e.what};
  switch (phase) {
    case Phase::connect: return Error{Error::Kind::connect, ec.message()};
    case Phase::tls: return Error{Error::Kind::tls, ec.message()};
    case Phase::io: break;
  }
  if (ec == bhttp::error::body_limit) return Error{Error::Kind::too_large, {}};
  // Three ways a close by the peer shows up: at the HTTP parser, at the TCP socket, and as TLS
  // ended without its closing message.
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return Error{Error::Kind::io, "connection closed by the server"};
  return Error{Error::Kind::io, ec.message()};
}

// A reply lost on a reused connection is retried only when the request can
// be repeated safely: the server may have acted on a POST before closing.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

// The codes that a connection closed by the peer while it sat in the pool gives on its next use.
// Other errors are real failures and do not lead to a second try.
bool is_stale_connection_error(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// One TCP connection, with or without TLS, plus the state that must survive between two operations
// on it. It is held by shared pointer because the pool, a running operation, a cancel handler and
// a Stream may each refer to it.
struct Connection {
  Connection(asio::any_io_executor ex, std::string origin_key, std::shared_ptr<ssl::context> ctx, bool secure)
      : origin(std::move(origin_key)), strand(asio::make_strand(ex)), tls_ctx(std::move(ctx)) {
    // Exactly one of tls and plain is set here and stays set, so the other methods can use tls
    // alone to tell the two cases apart.
    if (secure)
      tls.emplace(strand, *tls_ctx);
    else
      plain.emplace(strand);
  }

  // The TCP stream under either variant: time limits, cancelling, connecting and closing are done
  // on it.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // True when the idle peer has closed or sent something unasked; such a
  // connection cannot carry another request.
  bool looks_dead() {
    // Bytes left over after the last reply belong to no request and would be parsed as the start
    // of the next reply.
    if (buffer.size() != 0) return true;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return true;
    char c;
    // Looks without waiting and without consuming: the byte stays in the socket for the real
    // reader. A result of 0 means the peer has closed its side.
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return !tls;  // TLS may hold a session ticket; only the reply would tell
    // These two codes mean open but silent, the normal state of an idle connection. Another error
    // means it is broken.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

  // Errors are ignored, so this may be called on a socket that never connected or is already
  // closed.
  void close() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // The pool key, in the form Url::origin() gives it; put_idle files the connection under it.
  std::string origin;
  asio::strand<asio::any_io_executor> strand;
  // Declared before tls so that it is destroyed after it. Sharing it lets a connection held by a
  // Stream outlast the client's own reference.
  std::shared_ptr<ssl::context> tls_ctx;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  beast::flat_buffer buffer;
  // Set by take_idle. It makes exchange skip the connect step and is a condition for the second
  // try in hop.
  bool reused = false;
  // run_on raises it before the operation starts, so numbers begin at 1 and 0 in
  // cancelled_exchange means no cancel.
  std::uint64_t exchange = 0;  // strand only: counts the operations run on it
  // Strand only: the operation whose caller was cancelled. A cancel that
  // lands between two steps is seen by the next step's check.
  std::uint64_t cancelled_exchange = 0;
  // Strand only: the name resolution in progress, for cancelling it.
  tcp::resolver* resolving = nullptr;
  // Comparing numbers keeps a late cancel from hitting a later operation: one recorded for 3 has
  // no effect once exchange has moved on to 4.
  bool cancel_requested() const { return cancelled_exchange != 0 && cancelled_exchange == exchange; }
  // Called right before an operation is started. Cancelling the socket reaches only what is
  // pending at that moment, so a cancel that fell between two steps would otherwise be lost.
  void throw_if_cancelled() const {
    if (cancel_requested()) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Set by put_idle; take_idle measures the idle lifetime from it.
  Clock::time_point idle_since{};
  // The reply being read as a stream.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> stream_parser;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Runs `work` on the connection's strand and waits for it. Cancelling the
// caller cancels the connection's pending operations instead of signalling
// the child coroutine: Asio 1.81's co_spawn may emit on a signal that died
// with a child that had just finished.
template <class T>
asio::awaitable<T> run_on(ConnectionPtr c, asio::awaitable<T> work) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // Without a connected slot the caller cannot be cancelled, so no number is drawn and no handler
  // installed.
  if (slot.is_connected()) {
    // The number is drawn on the strand because the counter may only be touched there. The empty
    // slot bound here keeps the caller's signal from reaching the child coroutine.
    const std::uint64_t mine = co_await asio::co_spawn(
        c->strand, [](ConnectionPtr c) -> asio::awaitable<std::uint64_t> { co_return ++c->exchange; }(c),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // The handler runs wherever the cancel is emitted, which need not be the strand, so it only
    // posts; the connection is touched inside the posted function.
    slot.assign([c, mine](asio::cancellation_type) {
      asio::post(c->strand, [c, mine] {
        // By the time this runs the operation may be over and another one started on the same
        // connection; the number tells them apart.
        if (c->exchange == mine) {
          c->cancelled_exchange = mine;
          // Ends the pending socket operation. The flag set before it covers the case where
          // nothing is pending just now.
          c->lowest().cancel();
          if (c->resolving) c->resolving->cancel();
        }
      });
    });
  }
  // The coroutine passed as `work` was created by the caller but has not begun; its body starts
  // here, on the strand.
  auto result = co_await asio::co_spawn(c->strand, std::move(work),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // The operation is over, so the caller's slot must no longer lead to this connection, which may
  // go to another request next.
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// What one hop produced before the body is decoded.
struct Head {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string raw_body;
  // Stays false for a stream, since exchange_on returns before the body and so cannot know that
  // the connection is free again.
  bool reusable = false;
};

struct HopError {
  Error error;
  bool stale = false;  // a reused connection failed before any reply byte: safe to retry
};

// Builds the message from a const Request, so a second try can build the same one again with its
// body intact.
bhttp::request<bhttp::string_body> wire_request(const Request& r, const ClientOptions& opts, bool stream) {
  bhttp::request<bhttp::string_body> req;
  // Beast has an enumerator for the known methods; an extension method is written as the text
  // given.
  if (auto verb = bhttp::string_to_verb(r.method); verb != bhttp::verb::unknown)
    req.method(verb);
  else
    req.method_string(r.method);
  req.target(r.url.target());
  req.version(11);
  // Url::host() has no brackets, but the Host field needs them around an IPv6 address: "::1" with
  // port 8080 over http becomes "[::1]:8080".
  std::string host = r.url.host().find(':') != std::string::npos ? "[" + r.url.host() + "]" : r.url.host();
  // The port is named only when it is not the scheme's own: https on 443 gives the bare host,
  // https on 8443 adds ":8443".
  const bool default_port = r.url.port() == (r.url.is_https() ? 443 : 80);
  if (!default_port) host += ":" + std::to_string(r.url.port());
  req.set(bhttp::field::host, host);
  bool has_accept_encoding = false;
  for (const auto& h : r.headers) {
    if (base::ascii_iequals(h.name, "Accept-Encoding")) has_accept_encoding = true;
    // These three have one source each: the URL, the body, and Request::authorization. A caller's
    // header with such a name is dropped without an error, so a credential cannot get round the
    // check made for `authorization`.
    if (base::ascii_iequals(h.name, "Host") || base::ascii_iequals(h.name, "Content-Length") ||
        base::ascii_iequals(h.name, "Authorization"))
      continue;
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    req.insert(h.name, h.value);
  }
  // A stream does not ask for gzip on its own. A caller who names Accept-Encoding decides for
  // himself, and open_stream inflates a gzip reply even then.
  if (!has_accept_encoding && opts.accept_gzip && !stream) req.set(bhttp::field::accept_encoding, "gzip");
  if (r.authorization) req.set(bhttp::field::authorization, r.authorization->expose());
  req.body() = r.body;
  // Writes the Content-Length. The methods are named so that an empty POST or PUT still states a
  // length of 0, while a GET without a body carries no such field.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") req.prepare_payload();
  return req;
}

// Copies the fields out of the parser's storage. A field that occurs twice gives two entries, of
// which find_header returns the first.
std::vector<Header> copy_headers(const bhttp::fields& f) {
  std::vector<Header> out;
  for (const auto& field : f) out.push_back({std::string(field.name_string()), std::string(field.value())});
  return out;
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::invalid_request: return "invalid request: " + detail;
    case Kind::connect: return "connection failed: " + detail;
    case Kind::tls: return "TLS failed: " + detail;
    case Kind::timeout: return "timed out (" + detail + ")";
    case Kind::io: return "connection error: " + detail;
    case Kind::too_large: return detail.empty() ? "response body too large" : "response body too large: " + detail;
    case Kind::too_many_redirects: return "too many redirects";
    case Kind::insecure_redirect: return "refused redirect from https to http: " + detail;
    case Kind::insecure_credential: return "refused to send credentials over plain http to " + detail;
    case Kind::decode: return "error decoding response body";
  }
  // Reached only for a value outside the enumeration; the switch returns for each named kind.
  return "http failure";
}

// Status 404 gives "Not Found". A number Beast has no name for maps to `unknown` and gets the
// fixed text.
std::string status_text(unsigned status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (bhttp::int_to_status(status) == bhttp::status::unknown || reason.empty() || reason == "<unknown-status>")
    return "<unknown status code>";
  return std::string(reason);
}

// The pointer leads into the given list, so it is valid only while that list lives and is not
// changed.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

// The state shared by all requests of one client: the pool behind its mutex, and counters that are
// atomic so that the strands need no lock for them.
struct HttpClient::Impl {
  asio::any_io_executor ex;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls_ctx;

  base::Mutex mutex;
  // Keyed by origin, with the most recently used connection at the back. A connection in use is
  // not in here, which is what limits it to one exchange at a time.
  std::map<std::string, std::deque<ConnectionPtr>> idle VANTLE_GUARDED_BY(mutex);
  // Counts completed TCP connects, before any TLS handshake.
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> received{0};

  // Hands out a connection and removes it from the pool, so the caller has it alone. Expired or
  // dead ones met on the way are closed and dropped; nullptr tells hop to open a new one.
  ConnectionPtr take_idle(const std::string& origin) {
    base::MutexLock lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      // Most recently used first: it is the least likely to have been closed.
      ConnectionPtr c = std::move(list.back());
      // Removed before the test, so that `continue` moves on to the next older entry.
      list.pop_back();
      if (Clock::now() - c->idle_since > options.idle_connection_lifetime || c->looks_dead()) {
        c->close();
        continue;
      }
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  // The caller must be done with the connection and have read its reply to the end; another task
  // may take it as soon as the lock is released.
  void put_idle(ConnectionPtr c) {
    c->idle_since = Clock::now();
    base::MutexLock lock(mutex);
    auto& list = idle[c->origin];
    // No room kept for idle connections (0): this one closes now.
    if (options.max_idle_per_origin == 0) {
      c->close();
      return;
    }
    // At the limit the oldest makes room: with 16 kept, adding a seventeenth closes the one at the
    // front.
    if (list.size() >= options.max_idle_per_origin) {
      list.front()->close();
      list.pop_front();
    }
    list.push_back(std::move(c));
  }

  // Runs on the new connection's strand.
  asio::awaitable<std::expected<void, Error>> connect(ConnectionPtr c, Url url,
                                                      std::optional<Clock::time_point> deadline) {
    // Computed once and used for resolution, TCP connect and TLS handshake together. If the limit
    // is 10 s and the first two take 7 s, the handshake has 3 s left.
    const Expiry e = expiry_for(deadline, options.connect_timeout, "connect");
    // Name resolution runs on a thread of its own that socket deadlines do
    // not reach: the connect time-out (or the request's deadline) cancels
    // it, and so does cancelling the caller.
    tcp::resolver resolver(c->strand);
    c->throw_if_cancelled();
    // The timer's handler may already be queued when the resolution ends:
    // it finds the guard empty then. Both run on the connection's strand.
    struct ResolveGuard {
      tcp::resolver* resolver = nullptr;
      bool timed_out = false;
    };
    // Shared with the timer's handler, which may run after this coroutine has ended and its local
    // resolver is gone.
    auto guard = std::make_shared<ResolveGuard>(ResolveGuard{&resolver, false});
    asio::steady_timer limit(c->strand);
    if (e.at) {
      limit.expires_at(*e.at);
      limit.async_wait([guard](const error_code& ec) {
        // An error here means the timer was cancelled because the resolution ended; an empty guard
        // means it ended just before the timer fired.
        if (ec || !guard->resolver) return;
        // The resolver reports the same code for a time-out and for a cancelled caller; this flag
        // is what separates them below.
        guard->timed_out = true;
        guard->resolver->cancel();
      });
    }
    // Lets the cancel handler in run_on reach the resolver, which cancelling the socket would not.
    // It points at a local, so it is cleared as soon as the wait is over.
    c->resolving = &resolver;
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host(), std::to_string(url.port()), use_tuple);
    c->resolving = nullptr;
    guard->resolver = nullptr;
    limit.cancel();
    // Must come before the next check, which would take the aborted resolution for a cancel by the
    // caller and throw.
    if (rec && guard->timed_out) co_return std::unexpected(Error{Error::Kind::timeout, e.what});
    if (rec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
    if (rec)
      co_return std::unexpected(Error{Error::Kind::connect, "cannot resolve " + url.host() + ": " + rec.message()});
    auto& lowest = c->lowest();
    apply(lowest, e);
    c->throw_if_cancelled();
    // Tries the resolved addresses one after another until one connects, all within the one limit
    // set above.
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
    if (cec) co_return std::unexpected(transport_error(cec, Phase::connect, e));
    tune_socket(lowest.socket());
    opened.fetch_add(1, std::memory_order_relaxed);
    if (c->tls) {
      error_code ip_ec;
      // Used only as a test: an error means the host is a name and not an address literal.
      asio::ip::make_address(url.host(), ip_ec);
      // SNI carries names only (RFC 6066); an address literal is checked
      // against the certificate's IP entries instead.
      if (ip_ec && !SSL_set_tlsext_host_name(c->tls->native_handle(), url.host().c_str()))
        co_return std::unexpected(Error{Error::Kind::tls, "cannot set the server name"});
      c->tls->set_verify_mode(ssl::verify_peer);
      // The chain check alone would accept a valid certificate issued for another host; this ties
      // it to the host of the URL. Both settings must be in place before the handshake.
      c->tls->set_verify_callback(ssl::host_name_verification(url.host()));
      apply(lowest, e);
      c->throw_if_cancelled();
      auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, use_tuple);
      if (hec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
      if (hec) co_return std::unexpected(transport_error(hec, Phase::tls, e));
    }
    co_return std::expected<void, Error>{};
  }

  // Failures are ignored: the connection works without these options, only less promptly.
  void tune_socket(tcp::socket& s) {
    error_code ignored;
    // Small requests on a reused connection must not wait for the peer's
    // delayed ACK.
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    // The kernel takes whole seconds as int. With the defaults a vanished peer is noticed after
    // about 60 s of silence: 30 s until the first probe, then three at 10 s intervals.
    int idle_s = static_cast<int>(options.keepalive_idle.count());
    int intvl = static_cast<int>(options.keepalive_interval.count());
    int cnt = options.keepalive_count;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  }

  // One request and its reply on `c`, on c's strand. With `stream`, only the
  // head is read; the parser stays on the connection.
  template <class S>
  asio::awaitable<std::expected<Head, HopError>> exchange_on(S& s, ConnectionPtr c, const Request& r,
                                                             std::optional<Clock::time_point> deadline, bool stream) {
    // Lives in this coroutine's frame, because the asynchronous write refers to it until it
    // completes.
    auto req = wire_request(r, options, stream);
    auto& lowest = c->lowest();
    // Sending is bound by the request's deadline alone; the idle time-out starts to count with the
    // reply.
    Expiry e = expiry_for(deadline, std::nullopt, "request");
    apply(lowest, e);
    c->throw_if_cancelled();
    auto [wec, wn] = co_await bhttp::async_write(s, req, use_tuple);
    (void)wn;
    requests.fetch_add(1, std::memory_order_relaxed);
    if (wec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
    if (wec)
      co_return std::unexpected(
          HopError{transport_error(wec, Phase::io, e), c->reused && is_stale_connection_error(wec)});

    Head head;
    if (stream) {
      // Kept on the connection because Stream::Impl::read_on goes on with the same parser. emplace
      // also discards the parser of an earlier reply.
      auto& p = c->stream_parser.emplace();
      // Beast's default limit would end a long stream with an error.
      p.body_limit(boost::none);
      // A reply to HEAD names the length a GET would have and carries none.
      p.skip(r.method == "HEAD");
      e = expiry_for(deadline, r.idle_timeout, "stream idle");
      apply(lowest, e);
      c->throw_if_cancelled();
      // This may read past the head. The surplus stays in c->buffer, which is why later reads of
      // the body must use the same buffer.
      auto [rec, rn] = co_await bhttp::async_read_header(s, c->buffer, p, use_tuple);
      received.fetch_add(rn, std::memory_order_relaxed);
      if (rec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
      // A retry needs all four: a pooled connection, a repeatable method, not one byte of reply
      // parsed, and an error that means the peer had closed.
      if (rec)
        co_return std::unexpected(HopError{transport_error(rec, Phase::io, e), c->reused && idempotent(r.method) &&
                                                                                   !p.got_some() &&
                                                                                   is_stale_connection_error(rec)});
      head.status = p.get().result_int();
      head.headers = copy_headers(p.get().base());
      co_return head;
    }

    bhttp::response_parser<bhttp::string_body> p;
    // Applies to the bytes as received; for a compressed reply decode_body applies the same number
    // again to the inflated ones.
    p.body_limit(r.max_body_bytes);
    p.skip(r.method == "HEAD");
    e = expiry_for(deadline, r.idle_timeout, "idle");
    apply(lowest, e);
    c->throw_if_cancelled();
    auto [rec, rn] = co_await bhttp::async_read(s, c->buffer, p, use_tuple);
    received.fetch_add(rn, std::memory_order_relaxed);
    if (rec == asio::error::operation_aborted || c->cancel_requested()) rethrow_cancel();
    if (rec) {
      // Handled ahead of transport_error so that the message can name the limit.
      if (rec == bhttp::error::body_limit)
        co_return std::unexpected(
            HopError{Error{Error::Kind::too_large, "over " + std::to_string(r.max_body_bytes) + " bytes"}, false});
      co_return std::unexpected(HopError{transport_error(rec, Phase::io, e), c->reused && idempotent(r.method) &&
                                                                                 !p.got_some() &&
                                                                                 is_stale_connection_error(rec)});
    }
    // The limit belonged to this request and must not stay with a connection that goes back to the
    // pool.
    lowest.expires_never();
    head.status = p.get().result_int();
    head.headers = copy_headers(p.get().base());
    head.raw_body = std::move(p.get().body());
    // Connection: Upgrade and Upgrade: h2c are offers; only a 101 switches,
    // and we never ask for one.
    head.reusable = p.keep_alive() && p.get().version() == 11 && head.status != 101;
    co_return head;
  }

  asio::awaitable<std::expected<Head, HopError>> exchange(ConnectionPtr c, const Request& r, Url url,
                                                          std::optional<Clock::time_point> deadline, bool stream) {
    // A pooled connection has its TCP and TLS set-up behind it. For a new one a failed connect is
    // never marked stale, so hop reports it at once.
    if (!c->reused) {
      auto ok = co_await connect(c, std::move(url), deadline);
      if (!ok) co_return std::unexpected(HopError{std::move(ok.error()), false});
    }
    // exchange_on is a template over the stream type; this is where the choice between TLS and
    // plain is made.
    if (c->tls) co_return co_await exchange_on(*c->tls, c, r, deadline, stream);
    co_return co_await exchange_on(*c->plain, c, r, deadline, stream);
  }

  // One hop: a pooled connection when there is one, and a second try on a
  // fresh connection when the pooled one turned out to be closed.
  asio::awaitable<std::expected<std::pair<Head, ConnectionPtr>, Error>> hop(const Request& r,
                                                                            std::optional<Clock::time_point> deadline,
                                                                            bool stream) {
    const std::string origin = r.url.origin();
    // At most two rounds: only round 0 may take a pooled connection, and round 1 always opens a
    // new one.
    for (int attempt = 0;; ++attempt) {
      ConnectionPtr c = attempt == 0 ? take_idle(origin) : nullptr;
      if (!c) c = std::make_shared<Connection>(ex, origin, tls_ctx, r.url.is_https());
      // Request and deadline are passed on unchanged, so a second try gets only the time the first
      // one left. The request is held by reference and stays alive in the frame of send or
      // open_stream.
      auto head = co_await run_on(c, exchange(c, r, r.url, deadline, stream));
      if (head) co_return std::pair{std::move(*head), std::move(c)};
      // After a failure the position in the byte stream is unknown, so the connection is closed
      // and not pooled.
      c->close();
      if (head.error().stale && attempt == 0) {
        log.debug("pooled connection was closed by the peer; retrying on a new one", {{"origin", origin}});
        continue;
      }
      co_return std::unexpected(std::move(head.error().error));
    }
  }

  // Run for each hop and not just the first, so a URL taken from a Location header passes the same
  // rules before anything is sent to it.
  std::expected<void, Error> check(const Request& r) const {
    // A default-constructed Url has an empty text.
    if (r.url.str().empty()) return std::unexpected(Error{Error::Kind::invalid_request, "no URL"});
    if (!valid_header_name(r.method)) return std::unexpected(Error{Error::Kind::invalid_request, "bad method"});
    for (const auto& h : r.headers) {
      if (!valid_header_name(h.name) || !valid_header_value(h.value))
        return std::unexpected(Error{Error::Kind::invalid_request, "header " + h.name + " holds a forbidden byte"});
    }
    if (r.authorization) {
      if (!valid_header_value(r.authorization->expose()))
        return std::unexpected(
            Error{Error::Kind::invalid_request, "the credential holds a byte a header cannot carry"});
      // Refuses before a connection is opened, so the credential does not leave the process.
      if (!r.url.is_https() && !r.url.is_loopback())
        return std::unexpected(Error{Error::Kind::insecure_credential, r.url.host()});
    }
    return {};
  }

  // Follows redirects; returns the final head and the connection it came on.
  asio::awaitable<std::expected<std::pair<Head, ConnectionPtr>, Error>> run(Request& r, bool stream,
                                                                            std::optional<Clock::time_point> deadline) {
    // Changes the caller's request as it goes: after a redirect, r holds the new URL, method,
    // headers and body, and send and open_stream read the final address from it.
    for (int redirects = 0;; ++redirects) {
      if (auto ok = check(r); !ok) co_return std::unexpected(ok.error());
      auto got = co_await hop(r, deadline, stream);
      if (!got) co_return got;
      const unsigned status = got->first.status;
      const std::string* location = find_header(got->first.headers, "Location");
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // A redirect status without a Location header is returned as an ordinary reply, as is any
      // redirect when the request asks not to follow.
      if (!redirect || !location || !r.follow_redirects) co_return got;

      // The redirect's own body is not wanted; a stream's connection is not
      // worth draining.
      if (!stream && got->first.reusable)
        put_idle(std::move(got->second));
      else
        got->second->close();
      // With a maximum of 10, rounds 0 to 9 are followed and the redirect answering round 10
      // fails; a maximum of 0 refuses the first one.
      if (redirects >= options.max_redirects) co_return std::unexpected(Error{Error::Kind::too_many_redirects, {}});
      // `location` still points to valid text: only the connection was moved out of `got`, not the
      // head.
      auto next = r.url.join(*location);
      if (!next)
        co_return std::unexpected(
            Error{Error::Kind::invalid_request, "bad redirect location: " + std::string(url_error_text(next.error()))});
      // Only the step down is refused; a redirect from http to https goes on.
      if (r.url.is_https() && !next->is_https())
        co_return std::unexpected(Error{Error::Kind::insecure_redirect, next->origin()});
      if (!r.url.same_origin(*next)) {
        // A credential is for the origin it was given to.
        r.authorization.reset();
        // Cookies are bound to their origin just as the credential is.
        std::erase_if(r.headers, [](const Header& h) { return base::ascii_iequals(h.name, "Cookie"); });
      }
      // 303 turns into a GET, and 301 or 302 do so for POST only: a PUT answered with 302 is sent
      // again as PUT with its body. 307 and 308 keep method and body. HEAD stays HEAD throughout.
      if (status == 303 || ((status == 301 || status == 302) && r.method == "POST")) {
        if (r.method != "HEAD") r.method = "GET";
        r.body.clear();
        // With the body gone, the header that described it must go too.
        std::erase_if(r.headers, [](const Header& h) { return base::ascii_iequals(h.name, "Content-Type"); });
      }
      log.debug("following redirect", {{"status", status}, {"to", next->for_log()}});
      r.url = std::move(*next);
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Reaches only the idle connections. A running send or open_stream holds a reference to the
// client, so none is under way here, and a Stream closes its own connection.
HttpClient::~HttpClient() {
  base::MutexLock lock(impl_->mutex);
  for (auto& [origin, list] : impl_->idle)
    for (auto& c : list) c->close();
}

std::expected<std::shared_ptr<HttpClient>, Error> HttpClient::create(asio::any_io_executor ex, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->ex = std::move(ex);
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Leaves TLS 1.2 as the lowest version that can be agreed on.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    if (!options.extra_ca_pem.empty())
      ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem.data(), options.extra_ca_pem.size()));
    impl->tls_ctx = std::move(ctx);
  } catch (const boost::system::system_error& e) {
    // Asio reports an unusable certificate text or context by throwing; here it becomes the Error
    // that create promises.
    return std::unexpected(Error{Error::Kind::invalid_request, std::string("TLS set-up failed: ") + e.what()});
  }
  impl->options = std::move(options);
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

HttpClient::Stats HttpClient::stats() const {
  // Three separate loads, so with requests running the numbers need not belong to the same
  // instant.
  return Stats{impl_->requests.load(), impl_->received.load(), impl_->opened.load()};
}

namespace {

// Takes the body by value so that an uncoded one is passed through without a copy.
std::expected<std::string, Error> decode_body(const std::vector<Header>& headers, std::string raw, std::size_t cap) {
  const std::string* coding = find_header(headers, "Content-Encoding");
  if (!coding || coding->empty() || base::ascii_iequals(*coding, "identity")) return raw;
  // The value is compared as a whole, so a list such as "gzip, br" counts as unsupported.
  if (!base::ascii_iequals(*coding, "gzip") && !base::ascii_iequals(*coding, "x-gzip"))
    return std::unexpected(Error{Error::Kind::decode, "unsupported content encoding " + *coding});
  detail::GzipInflater inflater;
  std::string out;
  if (auto ok = inflater.feed(raw, out, cap); !ok) {
    if (ok.error().too_large)
      return std::unexpected(Error{Error::Kind::too_large, "inflates to over " + std::to_string(cap) + " bytes"});
    return std::unexpected(Error{Error::Kind::decode, "gzip: " + ok.error().message});
  }
  // Input that merely stops early need not make feed fail, so the end of the gzip data is checked
  // separately.
  if (!inflater.finished()) return std::unexpected(Error{Error::Kind::decode, "gzip: truncated data"});
  return out;
}

}  // namespace

namespace {

// Turns the duration into a fixed point in time once per call, so redirects and retries share it
// and do not start it afresh.
std::optional<Clock::time_point> deadline_of(const Request& r) {
  if (!r.timeout) return std::nullopt;
  return Clock::now() + *r.timeout;
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> HttpClient::send(Request request) {
  // Keeps the client alive while this coroutine is suspended, even if the caller drops his
  // pointer.
  auto self = shared_from_this();
  auto got = co_await impl_->run(request, false, deadline_of(request));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [head, conn] = *got;
  // Done before decoding: the reply has been read in full, so a body that fails to decode says
  // nothing against the connection.
  if (head.reusable)
    impl_->put_idle(std::move(conn));
  else
    conn->close();
  Response resp;
  resp.status = head.status;
  // Already the final address, since run has replaced request.url at each redirect.
  resp.url = request.url;
  auto body = decode_body(head.headers, std::move(head.raw_body), request.max_body_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  resp.body = std::move(*body);
  resp.headers = std::move(head.headers);
  co_return resp;
}

// What a Stream needs after open_stream has returned. It sits behind a pointer, so moving the
// Stream leaves its address unchanged for a coroutine that uses it.
struct Stream::Impl {
  ConnectionPtr conn;
  // The request's whole-exchange limit holds for the body too: a server
  // that sends a byte now and then must not hold a download for ever.
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<detail::GzipInflater> inflater;
  // Lets later calls of Stream::read report the end without going to the strand again.
  bool ended = false;
  std::array<char, 16 * 1024> buf;

  // The connection is closed and not pooled, because bytes of the reply may still be unread.
  ~Impl() {
    if (conn) conn->close();
  }

  template <class S>
  asio::awaitable<std::expected<std::optional<std::string>, Error>> read_on(S& s) {
    auto& p = *conn->stream_parser;
    auto& lowest = conn->lowest();
    // Already true at the first call for a reply without a body, such as one to HEAD; the stream
    // then ends at once.
    while (!p.is_done()) {
      // The parser writes into this memory and lowers `size` by what it used, so both are set anew
      // before each read.
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      // Taken afresh in each round: the idle limit restarts with every read, while the deadline
      // stays where it was.
      const Expiry e = expiry_for(deadline, idle_timeout, "stream idle");
      apply(lowest, e);
      conn->throw_if_cancelled();
      auto [ec, n] = co_await bhttp::async_read_some(s, conn->buffer, p, use_tuple);
      (void)n;
      if (ec == asio::error::operation_aborted || conn->cancel_requested()) rethrow_cancel();
      // Says only that the buffer is full, which is no failure: the bytes are handed on and the
      // next read goes on from there.
      if (ec == bhttp::error::need_buffer) ec = {};
      // The bytes written this time: with 16384 offered and 16084 left, 300 arrived.
      const std::size_t got = buf.size() - p.get().body().size;
      // If bytes came together with an error, they go to the caller first.
      if (ec && got == 0) co_return std::unexpected(transport_error(ec, Phase::io, e));
      // A read may consume framing alone, such as a chunk header, and give no body bytes.
      if (got == 0) continue;
      std::string chunk(buf.data(), got);
      if (!inflater) co_return std::optional<std::string>(std::move(chunk));
      std::string out;
      // No cap here: max_body_bytes is for send only, and the reader of a stream decides how much
      // to take.
      if (auto ok = inflater->feed(chunk, out, SIZE_MAX); !ok)
        co_return std::unexpected(Error{Error::Kind::decode, "gzip: " + ok.error().message});
      // The first bytes of gzip data can be header only and inflate to nothing. The loop goes on
      // then, because read promises a chunk that is not empty.
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
    ended = true;
    co_return std::optional<std::string>();
  }

  asio::awaitable<std::expected<std::optional<std::string>, Error>> read() {
    if (conn->tls) co_return co_await read_on(*conn->tls);
    co_return co_await read_on(*conn->plain);
  }
};

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete Stream::Impl.
Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

asio::awaitable<std::expected<std::optional<std::string>, Error>> Stream::read() {
  // A default-constructed or moved-from Stream has no Impl and reads as ended.
  if (!impl_ || impl_->ended) co_return std::optional<std::string>();
  // The coroutine works on a raw pointer to the Impl, so the Stream must not be destroyed while a
  // read is pending. The pointer is a parameter and not a capture, because a capture would die
  // with the temporary lambda.
  co_return co_await run_on(impl_->conn,
                            [](Impl* impl) -> asio::awaitable<std::expected<std::optional<std::string>, Error>> {
                              co_return co_await impl->read();
                            }(impl_.get()));
}

asio::awaitable<std::expected<Stream, Error>> HttpClient::open_stream(Request request) {
  auto self = shared_from_this();
  // Fixed once and used twice, for the exchange up to the head and for the body in read_on, so
  // both draw on the same time.
  const auto deadline = deadline_of(request);
  auto got = co_await impl_->run(request, true, deadline);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [head, conn] = *got;
  Stream stream;
  stream.head_.status = head.status;
  stream.head_.url = request.url;
  stream.head_.headers = std::move(head.headers);
  stream.impl_ = std::make_unique<Stream::Impl>();
  // From here the Stream owns the connection; it does not return to the pool.
  stream.impl_->conn = std::move(conn);
  stream.impl_->deadline = deadline;
  stream.impl_->idle_timeout = request.idle_timeout;
  // A reply in another coding is not refused as it is in send: its bytes reach the reader as
  // received.
  if (const std::string* coding = stream.head_.header("Content-Encoding");
      coding && (base::ascii_iequals(*coding, "gzip") || base::ascii_iequals(*coding, "x-gzip")))
    stream.impl_->inflater.emplace();
  co_return stream;
}

}  // namespace vantle::http
