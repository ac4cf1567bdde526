// MailSender: how the send runner hands one message to the mail service.
// Implementations are shared, immutable handles; any task may call send at
// the same time as others.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <vantle/send/send_error.hpp>
#include <vantle/send/send_request.hpp>

namespace vantle::send {

// What the service said when it took the message.
struct SendReceipt {
  // The service's queue item id; none when the reply could not be read
  // (the message still counts as sent: the service accepted it).
  std::optional<std::uint64_t> queue_item_id;
  // Why the reply could not be read, when it could not.
  std::optional<std::string> warning;
};

class MailSender {
 public:
  virtual ~MailSender() = default;
  // Hands `request` to the service. `request` must stay alive until the
  // returned operation completes. Errors: SendApiError; is_retryable() says
  // whether the same request may be tried again later.
  virtual boost::asio::awaitable<std::expected<SendReceipt, SendApiError>> send(const SendRequest& request) = 0;
};

}  // namespace vantle::send
