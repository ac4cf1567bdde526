// CoreError: the one error of the application core. Every core operation
// returns its value or a CoreError, whose display text is what the
// interface shows and what the agent tools map to their errors.
// Plain value; any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <vantle/core/auth_error.hpp>
#include <vantle/jmap/errors.hpp>
#include <vantle/send/outbox_state.hpp>
#include <vantle/store/error.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::core {

class CoreError {
 public:
  enum class Kind {
    Store,
    Jmap,
    Sync,
    Outbox,
    Auth,
    Keychain,
    InvalidInput,
    Forbidden,
    NoAccount,
    NotFound,
    Busy,
    Offline
  };

  // The lower errors convert implicitly and keep their own texts.
  CoreError(store::StoreError e) : kind_(Kind::Store), payload_(std::move(e)) {}
  CoreError(jmap::JmapError e) : kind_(Kind::Jmap), payload_(std::move(e)) {}
  CoreError(sync::SyncError e) : kind_(Kind::Sync), payload_(std::move(e)) {}
  CoreError(AuthError e) : kind_(Kind::Auth), payload_(std::move(e)) {}
  // The send runner's refusal of an outbox action.
  CoreError(send::OutboxError e) : kind_(Kind::Outbox), payload_(std::move(e)) {}

  // A keychain failure with the keychain's own text.
  static CoreError keychain(std::string text) { return CoreError(Kind::Keychain, std::move(text)); }
  // A caller's mistake; the text is shown as it is.
  static CoreError invalid_input(std::string text) { return CoreError(Kind::InvalidInput, std::move(text)); }
  // A right the user lacks in a shared mailbox; the text is shown as it is.
  static CoreError forbidden(std::string text) { return CoreError(Kind::Forbidden, std::move(text)); }
  // The operation needs the live session and there is none.
  static CoreError no_account() { return CoreError(Kind::NoAccount, std::monostate{}); }
  // An account, thread or message that does not exist.
  static CoreError not_found() { return CoreError(Kind::NotFound, std::monostate{}); }
  // Work that cannot be finished while something it must wait for is still
  // running; the text, shown as it is, says what and what to do.
  static CoreError busy(std::string text) { return CoreError(Kind::Busy, std::move(text)); }
  // What only the server can give while it is out of reach (someone is
  // signed in); the text, shown as it is, says what waits for it.
  static CoreError offline(std::string text) { return CoreError(Kind::Offline, std::move(text)); }

  Kind kind() const { return kind_; }
  const store::StoreError* store() const { return std::get_if<store::StoreError>(&payload_); }
  const jmap::JmapError* jmap() const { return std::get_if<jmap::JmapError>(&payload_); }
  const sync::SyncError* sync() const { return std::get_if<sync::SyncError>(&payload_); }
  const AuthError* auth() const { return std::get_if<AuthError>(&payload_); }
  const send::OutboxError* outbox() const { return std::get_if<send::OutboxError>(&payload_); }
  // The carried text of Keychain, InvalidInput, Forbidden, Busy and Offline, else empty.
  std::string_view text() const;

  // The wrapped error's own text (the outbox's too); "keychain: …"; the text of InvalidInput,
  // Forbidden, Busy and Offline; "no account is configured"; "not found".
  std::string message() const;
  // The variant and its payload: Store(Closed), InvalidInput("…"), NotFound.
  std::string debug() const;

  friend bool operator==(const CoreError& a, const CoreError& b) { return a.debug() == b.debug(); }

 private:
  using Payload = std::variant<std::monostate, store::StoreError, jmap::JmapError, sync::SyncError, send::OutboxError,
                               AuthError, std::string>;
  CoreError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

inline std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.debug(); }

}  // namespace vantle::core
