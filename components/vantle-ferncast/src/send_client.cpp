// The REST send client: the request body, the one POST, and the reading of
// the reply into a receipt or a SendApiError.
#include <vantle/ferncast/send_client.hpp>

#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/base/log.hpp>
#include <vantle/http/client.hpp>
#include <vantle/http/error_body.hpp>
#include <vantle/http/retry_after.hpp>
#include <vantle/json/record.hpp>

namespace vantle::ferncast {

namespace asio = boost::asio;
using send::SendApiError;
using send::SendReceipt;

namespace {

const auto& log = base::logger("vantle_ferncast");

struct SendBody {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
};

constexpr auto json_record(std::type_identity<SendBody>) {
  using B = SendBody;
  using json::field;
  return json::record("SendBody", field("from", &B::from), field("to", &B::to),
                      field("cc", &B::cc, json::when_not_empty), field("bcc", &B::bcc, json::when_not_empty),
                      field("subject", &B::subject), field("body_text", &B::body_text),
                      field("body_html", &B::body_html, json::when_present));
}

struct QueueItem {
  std::uint64_t id = 0;
};

constexpr auto json_record(std::type_identity<QueueItem>) {
  return json::record("QueueItem", json::field("id", &QueueItem::id, json::required));
}

struct SendOk {
  QueueItem queue_item;
};

constexpr auto json_record(std::type_identity<SendOk>) {
  return json::record("SendOk", json::field("queueItem", &SendOk::queue_item, json::required));
}

struct ErrBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

constexpr auto json_record(std::type_identity<ErrBody>) {
  return json::record("ErrBody", json::field("error", &ErrBody::error, json::optional),
                      json::field("message", &ErrBody::message, json::optional));
}

std::vector<std::string> addresses(const std::vector<send::EmailAddress>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a.email);
  return out;
}

// The records' reader also takes an array in field order; the service's
// replies are objects, and only objects count.
bool starts_object(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

}  // namespace

std::expected<std::string, std::string> send_body_text(const send::SendRequest& r) {
  SendBody body{r.from.email, addresses(r.to), addresses(r.cc), addresses(r.bcc), r.subject, r.text_body, r.html_body};
  auto text = json::serialize_record_to_text(body);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::string error_body_text(std::string_view body, std::string_view fallback) {
  if (!starts_object(body)) return std::string(fallback);
  auto e = json::deserialize_record_from_text<ErrBody>(body);
  if (!e) return std::string(fallback);
  if (e->error) return std::move(*e->error);
  if (e->message) return std::move(*e->message);
  return std::string(fallback);
}

std::expected<std::shared_ptr<FernCastSendClient>, SendApiError> FernCastSendClient::create(asio::any_io_executor ex,
                                                                                            std::string_view base_url,
                                                                                            base::Secret send_key,
                                                                                            SendClientOptions options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::ClientOptions http_options;
  http_options.connect_timeout = options.connect_timeout;
  http_options.max_redirects = 0;
  http_options.extra_ca_pem = options.extra_ca_pem;
  auto http = http::HttpClient::create(std::move(ex), std::move(http_options));
  if (!http) return std::unexpected(SendApiError::network(http.error().message()));
  return std::shared_ptr<FernCastSendClient>(
      new FernCastSendClient(std::string(base_url), std::move(send_key), std::move(options), std::move(*http)));
}

FernCastSendClient::FernCastSendClient(std::string base_url, base::Secret key, SendClientOptions options,
                                       std::shared_ptr<http::HttpClient> http)
    : base_url_(std::move(base_url)), send_key_(std::move(key)), options_(std::move(options)), http_(std::move(http)) {}

FernCastSendClient::~FernCastSendClient() = default;

asio::awaitable<std::expected<SendReceipt, SendApiError>> FernCastSendClient::send(const send::SendRequest& r) {
  using Out = std::expected<SendReceipt, SendApiError>;
  if (!r.attachments.empty())
    co_return Out(std::unexpect, SendApiError::rejected("attachments_unsupported",
                                                        "FernCast send API v1 does not accept attachments yet"));
  if (auto why = send::unsendable_reason(r))
    co_return Out(std::unexpect, SendApiError::rejected("invalid_request", *why));
  auto body = send_body_text(r);
  if (!body) co_return Out(std::unexpect, SendApiError::rejected("invalid_request", body.error()));

  auto url = http::Url::parse(base_url_ + "/api/v1/rest/send");
  if (!url)
    co_return Out(std::unexpect,
                  SendApiError::network(fmt::format("invalid URL: {}", http::url_error_text(url.error()))));

  http::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers.push_back({"Content-Type", "application/json"});
  // The same key on every attempt of the entry: a retry after a lost reply
  // is recognised by the service and not delivered again.
  req.headers.push_back({"Idempotency-Key", r.idempotency_key.text()});
  req.authorization = base::Secret(fmt::format("Bearer {}", send_key_.expose()));
  req.body = std::move(*body);
  req.timeout = options_.request_timeout;
  req.follow_redirects = false;

  auto opened = co_await http_->open_stream(std::move(req));
  if (!opened) co_return Out(std::unexpect, SendApiError::network(opened.error().message()));
  http::Stream stream = std::move(*opened);
  const unsigned status = stream.response().status;
  // A receipt is a few bytes, and of an error only an excerpt is kept: a
  // service that sends more is not read further. The request's time-out
  // holds for the body as well.
  auto read = co_await http::read_body_prefix(stream, http::kErrorBodyReadLimit);

  if (status >= 200 && status <= 299) {
    std::string fault;
    if (!read) {
      fault = read.error().message();
    } else if (read->truncated) {
      fault = fmt::format("the reply is longer than {} bytes", http::kErrorBodyReadLimit);
    } else if (!starts_object(read->text)) {
      fault = read->text.find_first_not_of(" \t\r\n") == std::string::npos ? "empty body" : "expected a JSON object";
    } else if (auto ok = json::deserialize_record_from_text<SendOk>(read->text)) {
      log.info("ferncast accepted send", {{"queue_item", ok->queue_item.id}});
      co_return SendReceipt{ok->queue_item.id, std::nullopt};
    } else {
      fault = ok.error().display();
    }
    // The service took the message: sending it again would deliver twice.
    std::string warning = fmt::format("malformed success body: {}", fault);
    log.warn("ferncast accepted send; reply unreadable", {{"status", status}, {"warning", warning}});
    co_return SendReceipt{std::nullopt, std::move(warning)};
  }

  const std::string text = read ? std::move(read->text) : std::string();
  switch (status) {
    case 400:
      co_return Out(std::unexpect,
                    SendApiError::rejected("400", http::error_body_excerpt(error_body_text(text, "request rejected"))));
    case 401: co_return Out(std::unexpect, SendApiError::auth());
    // The service refused the message for its size: the same message will
    // be refused on every attempt, so the entry fails for good at once.
    case 413: co_return Out(std::unexpect, SendApiError::too_large());
    case 403:
      co_return Out(std::unexpect,
                    SendApiError::rejected("403", http::error_body_excerpt(error_body_text(
                                                      text, "sender not permitted or key lacks send scope"))));
    case 429: {
      std::optional<std::uint64_t> retry_after;
      if (const std::string* h = stream.response().header("Retry-After")) {
        const std::int64_t now = options_.clock ? options_.clock->unix_now() : base::unix_now();
        retry_after = parse_retry_after(*h, now, options_.max_retry_after_secs);
      }
      co_return Out(std::unexpect, SendApiError::rate_limited(retry_after));
    }
    default: break;
  }
  const std::string excerpt = http::error_body_excerpt(text);
  if (status >= 500) co_return Out(std::unexpect, SendApiError::server(fmt::format("http {}: {}", status, excerpt)));
  // Any other refusal of the request itself is answered the same way on
  // every attempt: it fails at once, in the service's words. A time-out
  // (408), a too-early (425) and a rate limit are the service's state, not
  // the request's.
  if (status >= 400 && status <= 499 && status != 408 && status != 425) {
    std::string words = http::error_body_excerpt(error_body_text(text, base::ascii_trim(text, " \t\r\n")));
    if (words.empty()) words = fmt::format("unexpected http {}", status);
    co_return Out(std::unexpect, SendApiError::rejected(std::to_string(status), std::move(words)));
  }
  // The send follows no redirect (the key stays with the service's own
  // address), so every later attempt would be answered the same way.
  const bool redirect = status >= 300 && status <= 399;
  co_return Out(std::unexpect, SendApiError::server(fmt::format("unexpected http {}: {}", status, excerpt), !redirect));
}

}  // namespace vantle::ferncast
