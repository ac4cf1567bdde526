// Texts of the sync engine's vocabulary.
#include <vantle/sync/types.hpp>

#include <fmt/format.h>

namespace vantle::sync {

// Turns object-type sets, sync reasons and errors into text. The set is rendered by walking a
// table of bits, while the other functions switch on an enum and have a fallback after the switch.
// Both error renderings pick the payload by kind_ and get Protocol text through text().
std::string debug_text(ObjectTypes types) {
  static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
      {ObjectTypes::MAILBOX, "MAILBOX"},
      {ObjectTypes::THREAD, "THREAD"},
      {ObjectTypes::EMAIL, "EMAIL"},
      {ObjectTypes::CONTACT_CARD, "CONTACT_CARD"},
      {ObjectTypes::CALENDAR_EVENT, "CALENDAR_EVENT"},
  };
  std::string inner;
  // Holds the bits not yet named; each match clears its own, so what remains has no name in the
  // table.
  std::uint8_t rest = types.bits();
  for (const auto& [bit, name] : names) {
    if (!types.has(bit)) continue;
    if (!inner.empty()) inner += " | ";
    inner += name;
    rest &= static_cast<std::uint8_t>(~bit);
  }
  // Bits outside the five kinds are shown as a number so nothing is hidden.
  if (rest != 0 || inner.empty()) {
    if (!inner.empty()) inner += " | ";
    inner += fmt::format("{:#x}", rest);
  }
  return "ObjectTypes(" + inner + ")";
}

std::string_view sync_reason_name(SyncReason reason) {
  switch (reason) {
    case SyncReason::Startup: return "Startup";
    case SyncReason::Push: return "Push";
    case SyncReason::PollTick: return "PollTick";
    case SyncReason::PostMutation: return "PostMutation";
  }
  return "Startup";
}

// The view points into payload_, so it must not outlive this error; a payload of another type
// gives an empty view.
std::string_view SyncError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// Accessor results are dereferenced unchecked, so kind_ must agree with what payload_ holds.
std::string SyncError::message() const {
  switch (kind_) {
    case Kind::Jmap: return "jmap transport: " + jmap()->message();
    case Kind::Method: return "jmap method: " + method()->message();
    case Kind::Store: return "store: " + store()->message();
    case Kind::NotFound: return "object not found on server";
    // The copy is needed because a literal and a string_view cannot be joined with +.
    case Kind::Protocol: return "protocol: " + std::string(text());
  }
  return {};
}

std::string SyncError::debug() const {
  switch (kind_) {
    case Kind::Jmap: return "Jmap(" + jmap()->debug() + ")";
    case Kind::Method: return "Method(" + method()->debug() + ")";
    case Kind::Store: return "Store(" + store()->debug() + ")";
    case Kind::NotFound: return "NotFound";
    case Kind::Protocol: return "Protocol(\"" + std::string(text()) + "\")";
  }
  return {};
}

}  // namespace vantle::sync
