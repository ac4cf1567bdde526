// The part of the live session that the send runner reaches without the
// live lock: the sender it hands each message to, set once the session
// knows its send credential.
// Any thread; the mutex is held for one copy of a pointer.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/mutex.hpp>
#include <vantle/send/mail_sender.hpp>

namespace vantle::core::detail {

// The send runner's sender for the whole life of the runner. Until the
// session has a credential to send with, a send fails as a network error
// (tried again later); the runner sends nothing while offline anyway, and
// the session goes online only once the credential is known.
class LiveSender final : public send::MailSender {
 public:
  void set(std::shared_ptr<send::MailSender> sender) {
    base::MutexLock lock(mutex_);
    sender_ = std::move(sender);
  }

  boost::asio::awaitable<std::expected<send::SendReceipt, send::SendApiError>> send(
      const send::SendRequest& request) override {
    std::shared_ptr<send::MailSender> sender;
    {
      base::MutexLock lock(mutex_);
      sender = sender_;
    }
    if (!sender)
      co_return std::unexpected(send::SendApiError::network("not connected: the account's send key is not read yet"));
    co_return co_await sender->send(request);
  }

 private:
  base::Mutex mutex_;
  std::shared_ptr<send::MailSender> sender_ VANTLE_GUARDED_BY(mutex_);
};

}  // namespace vantle::core::detail
