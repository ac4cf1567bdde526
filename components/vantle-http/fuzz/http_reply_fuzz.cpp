// libFuzzer target over the HTTP client's reading of a reply: status line,
// headers, framing (length, chunks, close), gzip, and the Location of a
// redirect. The input after its first byte is sent as the whole reply of a
// loopback server; the first byte picks the method, a whole read or a
// stream, and whether gzip is asked for. Oracles: a reply that reads has a
// three-digit status, a body within the request's limit (none for HEAD) and
// the address it was asked at (no redirect is followed); a Location that
// resolves gives an address that parses to itself; an error body's excerpt
// keeps to its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/http/client.hpp>
#include <vantle/http/error_body.hpp>
#include <vantle/http/url.hpp>

#include "one_reply_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vantle::http;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kMaxBody = 4096;

struct Fixture {
  asio::io_context io;
  vantle::fuzz::OneReplyServer server{io};
  std::shared_ptr<http::HttpClient> gzip = client(true);
  std::shared_ptr<http::HttpClient> plain = client(false);
  http::Url url = http::Url::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/a/b?c").value();

  std::shared_ptr<http::HttpClient> client(bool accept_gzip) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(2);
    // No connection is kept: every input meets a fresh one.
    options.max_idle_per_origin = 0;
    options.accept_gzip = accept_gzip;
    auto made = http::HttpClient::create(io.get_executor(), std::move(options));
    check(made.has_value());
    return std::move(*made);
  }
};

void check_reply(const http::Url& asked, const http::Response& r, bool head) {
  check(r.status <= 999);
  check(r.url == asked);
  check(r.body.size() <= kMaxBody);
  if (head) check(r.body.empty());
  if (const std::string* location = r.header("Location")) {
    if (auto next = asked.join(*location)) {
      auto again = http::Url::parse(next->str());
      check(again.has_value() && *again == *next);
    }
  }
  check(http::error_body_excerpt(r.body).size() <= http::kErrorExcerptBytes + std::string_view("…").size());
}

asio::awaitable<void> exchange(Fixture& f, std::uint8_t how) {
  const bool head = how & 1;
  const bool stream = how & 2;
  http::Request req;
  req.method = head ? "HEAD" : "GET";
  req.url = f.url;
  req.timeout = std::chrono::seconds(3);
  req.idle_timeout = std::chrono::seconds(2);
  req.max_body_bytes = kMaxBody;
  req.follow_redirects = false;
  http::HttpClient& client = (how & 4) ? *f.gzip : *f.plain;
  if (!stream) {
    auto r = co_await client.send(std::move(req));
    if (r) check_reply(f.url, *r, head);
    co_return;
  }
  auto opened = co_await client.open_stream(std::move(req));
  if (!opened) co_return;
  check_reply(f.url, opened->response(), head);
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await opened->read();
    if (!chunk || !*chunk) break;
    check(!(*chunk)->empty());
    total += (*chunk)->size();
    if (total > 16 * kMaxBody) break;
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;
  if (size < 1) return 0;
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::co_spawn(f->io, f->server.serve(std::move(reply)), rethrow);
  asio::co_spawn(f->io, exchange(*f, data[0]), rethrow);
  f->io.restart();
  f->io.run();
  return 0;
}
