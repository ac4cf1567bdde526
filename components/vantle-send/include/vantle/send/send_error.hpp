// SendApiError: why a mail sender did not hand a message to the mail
// service, with its fixed display texts and whether a later attempt may
// succeed. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vantle::send {

class SendApiError {
 public:
  enum class Kind : std::uint8_t {
    auth,          // "authentication failed"
    rate_limited,  // "rate limited"
    too_large,     // "message too large"
    rejected,      // "rejected by server: {code}: {message}"
    network,       // "network error: {text}"
    server,        // "server error: {text}"
  };

  static SendApiError auth() { return SendApiError(Kind::auth); }
  // `retry_after`: whole seconds the service asked us to wait, if it said.
  static SendApiError rate_limited(std::optional<std::uint64_t> retry_after = std::nullopt) {
    SendApiError e(Kind::rate_limited);
    e.retry_after_ = retry_after;
    return e;
  }
  static SendApiError too_large() { return SendApiError(Kind::too_large); }
  static SendApiError rejected(std::string code, std::string message) {
    SendApiError e(Kind::rejected);
    e.code_ = std::move(code);
    e.text_ = std::move(message);
    return e;
  }
  static SendApiError network(std::string text) { return with_text(Kind::network, std::move(text)); }
  // `retryable` false: the service answered in a way that every later
  // attempt will get as well (a redirect the send does not follow).
  static SendApiError server(std::string text, bool retryable = true) {
    SendApiError e = with_text(Kind::server, std::move(text));
    e.permanent_ = !retryable;
    return e;
  }

  Kind kind() const { return kind_; }
  // True for rate_limited, network and server (unless made permanent): the
  // same request may go through later. Every other kind fails the entry for
  // good.
  bool is_retryable() const {
    return kind_ == Kind::rate_limited || kind_ == Kind::network || (kind_ == Kind::server && !permanent_);
  }
  // rate_limited only; never shown in the display text.
  std::optional<std::uint64_t> retry_after() const { return retry_after_; }
  // rejected: the code; empty otherwise.
  const std::string& code() const { return code_; }
  // rejected: the message; network and server: the text; empty otherwise.
  const std::string& text() const { return text_; }

  // The display text that users see and the outbox keeps as last error.
  std::string message() const;
  // The variant and its fields, for tests and diagnostics.
  std::string debug() const;

  friend bool operator==(const SendApiError&, const SendApiError&) = default;

 private:
  explicit SendApiError(Kind kind) : kind_(kind) {}
  static SendApiError with_text(Kind kind, std::string text) {
    SendApiError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  bool permanent_ = false;
  std::optional<std::uint64_t> retry_after_;
  std::string code_;
  std::string text_;
};

}  // namespace vantle::send
