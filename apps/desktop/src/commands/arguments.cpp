// The reader of one invoke payload.
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <vantle/json/text.hpp>

namespace vantle::desktop {

// The payload is parsed once here; required and optional then move members out of payload_, and
// the functions below word what went wrong, with invalid putting the same frame around each
// reason.
Arguments::Arguments(std::string_view command, const CommandArgs& args) : command_(command), bytes_(args.is_bytes()) {
  if (bytes_) return;
  // A payload that does not parse, or is no object, holds no key at all.
  if (auto parsed = json::parse(args.text()); parsed && parsed->is_object()) payload_ = std::move(*parsed);
}

json::Value* Arguments::member(std::string_view key) { return bytes_ ? nullptr : payload_.find(key); }

std::string Arguments::missing(std::string_view key) const {
  // member gives a null pointer for a bytes payload as well as for an absent key, so the two are
  // told apart here.
  if (bytes_) return bytes_payload(key);
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Arguments::bytes_payload(std::string_view key) const {
  return invalid(
      key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
}

std::string Arguments::reason(std::string message) {
  constexpr std::string_view null_found = "invalid type: null,";
  // Only the start is swapped: "invalid type: null, expected x" becomes "invalid type: unit value,
  // expected x".
  if (message.starts_with(null_found)) message.replace(0, null_found.size(), "invalid type: unit value,");
  return message;
}

std::string Arguments::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace vantle::desktop
