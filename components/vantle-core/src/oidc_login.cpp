// The single sign-on attempt: the loopback listener, its request decision,
// the browser hand-off and the wait for the outcome.
#include <vantle/core/oidc_login.hpp>

#include <openssl/crypto.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <vantle/base/loopback_listener.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/oneshot.hpp>
#include <vantle/base/task.hpp>
#include <vantle/http/url.hpp>

namespace vantle::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

// The pages say what happened and nothing else: no text of the request or
// of the provider is put into them.
constexpr std::string_view kPageStart = "<!doctype html><html><body style=\"font:14px system-ui;padding:2rem\">";
constexpr std::string_view kPageEnd = "</body></html>";

std::string page(std::string_view message) {
  std::string out(kPageStart);
  out += message;
  out += kPageEnd;
  return out;
}

CallbackAnswer refuse(unsigned status) {
  return {status, page(status == 404 ? "Not found." : "This is not a valid sign-in response. You can close this tab."),
          std::nullopt};
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "%XX" for one byte, in upper-case hex.
void append_percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// A to Z, a to z and 0 to 9, whatever the process's locale.
constexpr bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// application/x-www-form-urlencoded bytes: letters, digits and *-._ stay,
// a space is "+", every other byte %XX.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// One path segment: unreserved characters stay, everything else (a "/", a
// "?", a "#", a space) is %XX, and a segment of dots only is escaped whole so
// that no parser takes it for "." or "..".
std::string path_segment(std::string_view s) {
  const bool dots_only = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    if (!dots_only && (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
      out += static_cast<char>(c);
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

struct TimedOut {};
using Ending = std::variant<CallbackOutcome, TimedOut>;

// The attempt shared by the listener's connections and the timer: whoever
// takes the sender first decides.
struct Attempt {
  std::string state;
  base::Mutex mutex;
  std::optional<base::OneshotSender<Ending>> slot VANTLE_GUARDED_BY(mutex);

  bool deliver(Ending ending) {
    std::optional<base::OneshotSender<Ending>> sender;
    {
      base::MutexLock lock(mutex);
      sender.swap(slot);
    }
    if (!sender) return false;
    sender->send(std::move(ending));
    return true;
  }
};

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool answering = false;  // the request is read; its page is being written
  // Last: the connection leaves the listener's set before the rest goes.
  base::OpenConnections<Connection>::Entry tracked;
};

// Open connections of the listener. When it stops, those still waiting for
// a request are closed, so a silent client cannot keep the attempt's task
// alive; a page being written (the one that ended the attempt) is finished.
struct Connections {
  base::OpenConnections<Connection> open;
  ~Connections() {
    open.close_all([](Connection& c) {
      if (c.answering) return;
      beast::error_code ignored;
      c.stream.socket().close(ignored);
    });
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<Attempt> attempt) {
  beast::tcp_stream* stream = &connection->stream;
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(4 * 1024);
  stream->expires_after(std::chrono::seconds(30));
  auto [ec, n] = co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  CallbackAnswer answer;
  connection->answering = true;
  if (ec) {
    // A client that left or stalled gets nothing; a request that does not
    // parse (or is too large) gets the plain refusal.
    const bool malformed = &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!malformed) co_return;
    answer = refuse(400);
  } else {
    const auto& req = parser.get();
    answer = oidc_callback(std::string_view(req.method_string().data(), req.method_string().size()),
                           std::string_view(req.target().data(), req.target().size()), attempt->state);
    if (answer.outcome) {
      // A second response with the right state finds the attempt decided.
      if (!attempt->deliver(std::move(*answer.outcome))) answer = refuse(400);
    }
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(false);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  co_await bhttp::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<Attempt> attempt) {
  auto ex = co_await asio::this_coro::executor;
  Connections connections;
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries
  // twice.
  std::function<void(tcp::socket)> serve_each = [&](tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->tracked = connections.open.track(*connection);
    asio::co_spawn(ex, serve_connection(std::move(connection), attempt), asio::detached);
  };
  co_await base::accept_connections(acceptor, std::move(serve_each));
}

asio::awaitable<void> expire(std::shared_ptr<base::Clock> clock, std::chrono::milliseconds after,
                             std::shared_ptr<Attempt> attempt) {
  co_await clock->sleep_until(clock->after(after));
  attempt->deliver(TimedOut{});
}

}  // namespace

std::expected<std::string, AuthError> oidc_login_url(std::string_view server, std::string_view provider,
                                                     std::string_view redirect, std::string_view state) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string text = std::string(server) + "/api/v1/session/oidc/" + path_segment(provider) + "/login";
  auto url = http::Url::parse(text);
  if (!url)
    return std::unexpected(
        AuthError::invalid_response("invalid server URL: " + std::string(http::url_error_text(url.error()))));
  std::string out = url->str();
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += "redirect_uri=" + form_encode(redirect) + "&state=" + form_encode(state);
  return out;
}

CallbackAnswer oidc_callback(std::string_view method, std::string_view target, std::string_view expected_state) {
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) return refuse(400);
  if (parsed->encoded_path() != "/callback") return refuse(404);
  if (method != "GET") return refuse(400);

  std::optional<std::string> token, state, error, description;
  for (auto param : parsed->params(urls::encoding_opts(true, false, false))) {
    std::optional<std::string>* slot = param.key == "token"               ? &token
                                       : param.key == "state"             ? &state
                                       : param.key == "error"             ? &error
                                       : param.key == "error_description" ? &description
                                                                          : nullptr;
    if (!slot) continue;
    if (*slot) return refuse(400);  // a key given twice: which one would count?
    *slot = param.has_value ? std::string(param.value) : std::string();
  }
  // Without the attempt's state the request may come from anything on this
  // machine or any web page; it must neither end nor spoil the attempt.
  if (!state || !same_text(*state, expected_state)) return refuse(400);

  if (error) {
    std::string code = *error;
    return {200, page("Sign-in failed \u2014 return to vantle to see why. You can close this tab."),
            CallbackProviderError{std::move(code), description.value_or(*error)}};
  }
  if (!token || token->empty()) {
    return {200, page("Sign-in failed \u2014 return to vantle to see why. You can close this tab."),
            CallbackProviderError{"invalid_response", "callback did not include a token"}};
  }
  return {200, page("Sign-in received \u2014 you can close this tab and return to vantle."),
          CallbackToken{base::Secret(std::move(*token))}};
}

asio::awaitable<std::expected<base::Secret, AuthError>> run_oidc_login(std::string_view server,
                                                                       std::string_view provider,
                                                                       platform::UrlOpener& browser,
                                                                       OidcLoginOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>();
  attempt->state = boost::uuids::to_string(boost::uuids::random_generator()());

  tcp::acceptor acceptor(ex);
  beast::error_code ec = base::listen_on_loopback(acceptor, 0, {.reuse_address = false});
  if (ec) co_return std::unexpected(AuthError::invalid_response("could not bind loopback listener: " + ec.message()));
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(AuthError::invalid_response(ec.message()));

  auto [sender, receiver] = base::make_oneshot<Ending>();
  {
    base::MutexLock lock(attempt->mutex);
    attempt->slot.emplace(std::move(sender));
  }
  std::string redirect = "http://127.0.0.1:" + std::to_string(local.port()) + "/callback";

  base::Task<void> listener = base::spawn(ex, serve(std::move(acceptor), attempt));
  base::Task<void> timer;
  // Whatever ends the attempt, the port is closed before the caller hears of it.
  auto stop = [&]() -> asio::awaitable<void> {
    timer.abort();
    listener.abort();
    co_await listener.join();
    if (timer) co_await timer.join();
  };

  auto url = oidc_login_url(server, provider, redirect, attempt->state);
  if (!url) {
    co_await stop();
    co_return std::unexpected(std::move(url.error()));
  }
  if (auto opened = browser.open(*url); !opened) {
    co_await stop();
    co_return std::unexpected(AuthError::open_browser(opened.error()));
  }
  auto clock = options.clock ? std::move(options.clock) : base::system_clock();
  timer = base::spawn(ex, expire(std::move(clock), options.timeout, attempt));
  auto ending = co_await receiver.receive();
  co_await stop();
  if (!ending) co_return std::unexpected(AuthError::invalid_response("callback listener closed unexpectedly"));
  if (std::holds_alternative<TimedOut>(*ending)) co_return std::unexpected(AuthError::timeout());
  auto& outcome = std::get<CallbackOutcome>(*ending);
  if (auto* p = std::get_if<CallbackProviderError>(&outcome)) {
    co_return std::unexpected(AuthError::provider(std::move(p->code), std::move(p->description)));
  }
  co_return std::move(std::get<CallbackToken>(outcome).token);
}

}  // namespace vantle::core
