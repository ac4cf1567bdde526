// Display and debug texts of the core's errors.
#include <vantle/core/error.hpp>

#include <fmt/format.h>

namespace vantle::core {

// Gives a core error its display and debug texts. For an error passed up from the store, JMAP,
// sync, the outbox or sign-in, message() returns the wrapped error's own text and debug() puts the
// kind's name around its debug form. The kinds that carry a plain string read it through text(),
// which is empty when the payload holds something else. The wrapped errors are dereferenced
// unchecked, so kind_ must match the payload.
std::string_view CoreError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Store: return store()->message();
    case Kind::Jmap: return jmap()->message();
    case Kind::Sync: return sync()->message();
    case Kind::Outbox: return outbox()->message();
    case Kind::Auth: return auth()->message();
    case Kind::Keychain: return fmt::format("keychain: {}", text());
    case Kind::InvalidInput:
    case Kind::Forbidden:
    case Kind::Busy:
    // These four kinds add no prefix, so the stored text has to make sense alone.
    case Kind::Offline: return std::string(text());
    case Kind::NoAccount: return "no account is configured";
    case Kind::NotFound: return "not found";
  }
  return "core error";
}

// Wrapped errors nest: a sign-in timeout reads Auth(Timeout).
std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::Store: return fmt::format("Store({})", store()->debug());
    case Kind::Jmap: return fmt::format("Jmap({})", jmap()->debug());
    case Kind::Sync: return fmt::format("Sync({})", sync()->debug());
    case Kind::Outbox: return fmt::format("Outbox({})", outbox()->debug());
    case Kind::Auth: return fmt::format("Auth({})", auth()->debug());
    case Kind::Keychain: return fmt::format("Keychain({:?})", text());
    case Kind::InvalidInput: return fmt::format("InvalidInput({:?})", text());
    case Kind::Forbidden: return fmt::format("Forbidden({:?})", text());
    case Kind::NoAccount: return "NoAccount";
    case Kind::NotFound: return "NotFound";
    case Kind::Busy: return fmt::format("Busy({:?})", text());
    case Kind::Offline: return fmt::format("Offline({:?})", text());
  }
  return "CoreError";
}

}  // namespace vantle::core
