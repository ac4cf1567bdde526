// FernCastSendClient: the mail service's REST send interface, one POST of
// "{base}/api/v1/rest/send" per message with the send-scope key as bearer
// and the entry's idempotency key, plain text and optional HTML, no
// attachments. Immutable after creation; any task may send at once.
// REQUIRES: the client dies before the io_context it was created on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/secret.hpp>
#include <vantle/http/retry_after.hpp>
#include <vantle/send/mail_sender.hpp>

namespace vantle::http {
class HttpClient;
}

namespace vantle::ferncast {

struct SendClientOptions {
  // TCP and TLS set-up of one connection.
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, from connecting to the last byte of the reply.
  std::chrono::milliseconds request_timeout{60'000};
  // The longest wait a 429's Retry-After can ask for.
  std::uint64_t max_retry_after_secs = 3600;
  // Trust anchors in PEM added to the system store (tests trust their own CA).
  std::string extra_ca_pem{};
  // Whose wall clock a Retry-After given as a date is counted from; null:
  // the system's.
  std::shared_ptr<base::Clock> clock{};
};

// The JSON body of one send: "from", "to" (always, also empty), "cc" and
// "bcc" (when not empty), "subject", "body_text", "body_html" (when the
// request has one); bare addresses, no display names, no attachments.
// Errors: the JSON writer's text, for text that is not valid UTF-8.
std::expected<std::string, std::string> send_body_text(const send::SendRequest& request);

// The message an error reply carries: its "error" text, else its
// "message" text, else `fallback` (also when the body is no such object).
std::string error_body_text(std::string_view body, std::string_view fallback);

// The Retry-After reading the client uses (and its tests name here).
using http::parse_retry_after;

class FernCastSendClient final : public send::MailSender {
 public:
  // `base_url` is the account service's address (trailing "/" removed);
  // the key is kept for the bearer and never logged. Errors: Network when
  // the HTTP client cannot be set up (an unreadable extra CA).
  static std::expected<std::shared_ptr<FernCastSendClient>, send::SendApiError> create(boost::asio::any_io_executor ex,
                                                                                       std::string_view base_url,
                                                                                       base::Secret send_key,
                                                                                       SendClientOptions options = {});
  ~FernCastSendClient() override;

  // Refused before any network traffic: a request with attachments
  // (Rejected "attachments_unsupported"), and one that unsendable_reason
  // refuses (Rejected "invalid_request"). Then one POST, never redirected
  // (the bearer must not follow a redirect elsewhere): 2xx is sent (a reply
  // that cannot be read gives a receipt without id and with a warning,
  // never a failure: the message was accepted); 400 and 403 Rejected with
  // the reply's message; 401 Auth; 429 RateLimited with Retry-After;
  // 500 and above Server "http {status}: {body}"; 3xx Server "unexpected
  // http {status}: {body}" that is not retried; any other 4xx but 408 and
  // 425 Rejected with the status as code and the reply's message (or its
  // body) as message, not retried; any other status Server "unexpected
  // http {status}: {body}"; no reply (connection, TLS, time-out)
  // Network. Of a body at most 64 KiB is read and 1 KiB kept in the error.
  boost::asio::awaitable<std::expected<send::SendReceipt, send::SendApiError>> send(
      const send::SendRequest& request) override;

  const std::string& base_url() const { return base_url_; }

 private:
  FernCastSendClient(std::string base_url, base::Secret key, SendClientOptions options,
                     std::shared_ptr<http::HttpClient> http);

  // Set at construction, never changed.
  const std::string base_url_;
  const base::Secret send_key_;
  const SendClientOptions options_;
  const std::shared_ptr<http::HttpClient> http_;
};

}  // namespace vantle::ferncast
