// libFuzzer target over the send client's reading of the mail service's
// replies: the status, a Retry-After value and the body, sent by a loopback
// server after a real send. Input: a byte picking the status, a byte of
// framing choices, the Retry-After value up to the first line feed, then the
// body. Oracles: a 2xx is always sent (a receipt without id carries its
// warning) and nothing else is; a 401 is the authentication failure and a
// 429 the rate limit, its wait within the cap; the readers of the date and
// the error text take any text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/log_filter.hpp>
#include <vantle/ferncast/send_client.hpp>
#include <vantle/send/send_request.hpp>

#include "one_reply_server.hpp"

namespace {

namespace asio = boost::asio;
namespace send = vantle::send;
using send::SendApiError;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t kCap = 3600;
constexpr std::int64_t kNow = 1'700'000'000;

struct Fixture {
  asio::io_context io;
  vantle::fuzz::OneReplyServer server{io};
  std::shared_ptr<vantle::ferncast::FernCastSendClient> client;
  send::SendRequest request;

  Fixture() {
    // Every event is rendered, none is printed.
    vantle::base::install_logging(vantle::base::LogFilter::default_filter(), [](auto, std::string_view) {});
    vantle::ferncast::SendClientOptions options;
    options.connect_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(3);
    options.max_retry_after_secs = kCap;
    options.clock = std::make_shared<vantle::base::ManualClock>(kNow);
    auto made = vantle::ferncast::FernCastSendClient::create(io.get_executor(),
                                                             "http://127.0.0.1:" + std::to_string(server.port()),
                                                             vantle::base::Secret("key"), std::move(options));
    check(made.has_value());
    client = std::move(*made);
    request.account_id = "a1";
    request.from = {std::nullopt, "me@example.com"};
    request.to = {{std::string("You"), "you@example.com"}};
    request.subject = "Hello";
    request.text_body = "Hi.";
    request.idempotency_key = send::IdempotencyKey::parse("00112233445566778899aabbccddeeff").value();
  }
};

constexpr std::array<unsigned, 16> kStatuses = {200, 201, 202, 299, 301, 400, 401, 403,
                                                404, 413, 429, 500, 502, 503, 100, 204};

asio::awaitable<void> exchange(Fixture& f, unsigned status) {
  auto r = co_await f.client->send(f.request);
  if (status >= 200 && status <= 299) {
    check(r.has_value());
    check(r->queue_item_id.has_value() != r->warning.has_value());
    co_return;
  }
  // A 1xx is no reply at all; the exchange goes on to whatever follows.
  if (status < 200) co_return;
  check(!r.has_value());
  if (status == 401) check(r.error().kind() == SendApiError::Kind::auth);
  if (status == 429) {
    check(r.error().kind() == SendApiError::Kind::rate_limited);
    check(r.error().retry_after().value_or(0) <= kCap);
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;
  if (size < 2) return 0;
  const unsigned status = kStatuses[data[0] % kStatuses.size()];
  const std::uint8_t framing = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t line = rest.find('\n');
  std::string_view retry_after = rest.substr(0, line);
  std::string_view body = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);

  if (auto wait = vantle::ferncast::parse_retry_after(retry_after, kNow, kCap)) check(*wait <= kCap);
  vantle::ferncast::error_body_text(body, "fallback");

  // The header goes out only as a valid field value (visible characters,
  // spaces and tabs): a reply that is not HTTP is a network error, which
  // the status oracles do not expect.
  bool with_retry_after = framing & 1;
  for (char c : retry_after) with_retry_after = with_retry_after && (c == '\t' || (c >= 0x20 && c < 0x7f));
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (with_retry_after) reply += "Retry-After: " + std::string(retry_after) + "\r\n";
  if (framing & 2) reply += "Content-Type: application/json\r\n";
  if (framing & 4) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.empty()) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
      reply += size_line;
      reply += body;
      reply += "\r\n";
    }
    reply += "0\r\n\r\n";
  } else {
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
  }
  // A 1xx is followed by nothing: the client waits for the real reply and
  // meets the close.
  asio::co_spawn(f->io, f->server.serve(std::move(reply)), rethrow);
  asio::co_spawn(f->io, exchange(*f, status), rethrow);
  f->io.restart();
  f->io.run();
  return 0;
}
