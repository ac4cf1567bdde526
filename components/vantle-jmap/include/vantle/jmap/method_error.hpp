// The failure of one method call inside an answered batch: the server
// answered it with an error, answered nothing for it, or answered something
// that does not decode. Header-only, so the protocol records can produce it
// without the client. Plain value; any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace vantle::jmap {

struct MethodError {
  struct Server {
    std::string error_type;
    std::optional<std::string> description;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct NotFound {
    std::string call_id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Decode {
    std::string name;  // the method of the answer, such as "Email/get"
    std::string detail;
    friend bool operator==(const Decode&, const Decode&) = default;
  };

  std::variant<Server, NotFound, Decode> value;

  const Server* server() const { return std::get_if<Server>(&value); }
  const NotFound* not_found() const { return std::get_if<NotFound>(&value); }
  const Decode* decode() const { return std::get_if<Decode>(&value); }

  // "method error {type}: {description or (no description)}",
  // "no response for call {id}", "cannot decode {name} response: {detail}".
  std::string message() const {
    if (auto* s = server()) return "method error " + s->error_type + ": " + s->description.value_or("(no description)");
    if (auto* n = not_found()) return "no response for call " + n->call_id;
    const auto& d = std::get<Decode>(value);
    return "cannot decode " + d.name + " response: " + d.detail;
  }

  // The variant with its fields in order, for test output and debug logs.
  std::string debug() const {
    auto quote = [](const std::string& t) { return "\"" + t + "\""; };
    if (auto* s = server())
      return "Server { error_type: " + quote(s->error_type) +
             ", description: " + (s->description ? quote(*s->description) : std::string("None")) + " }";
    if (auto* n = not_found()) return "NotFound { call_id: " + quote(n->call_id) + " }";
    const auto& d = std::get<Decode>(value);
    return "Decode { name: " + quote(d.name) + ", detail: " + quote(d.detail) + " }";
  }

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

// What the error answering a /changes call says about the stored state.
// Servers answer a state too old to calculate from with
// cannotCalculateChanges, and some answer a state they cannot read at all
// with invalidArguments; either way the state is of no use, and the type is
// read in full again (the second case deserves a warning: the state we
// stored was not one the server gave).
enum class ChangesFallback { none, cannot_calculate, invalid_state };

inline ChangesFallback changes_fallback(const MethodError& e) {
  const MethodError::Server* s = e.server();
  if (!s) return ChangesFallback::none;
  if (s->error_type == "cannotCalculateChanges") return ChangesFallback::cannot_calculate;
  if (s->error_type == "invalidArguments") return ChangesFallback::invalid_state;
  return ChangesFallback::none;
}

inline bool needs_full_fetch(const MethodError& e) { return changes_fallback(e) != ChangesFallback::none; }

inline std::ostream& operator<<(std::ostream& os, const MethodError& e) { return os << e.debug(); }

}  // namespace vantle::jmap
