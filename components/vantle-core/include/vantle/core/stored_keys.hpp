// The keychain entry of an account as sign-in writes and restore reads it:
// the two API keys as JSON. Plain values; any thread.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <vantle/base/secret.hpp>
#include <vantle/json/record.hpp>

namespace vantle::json {
// A secret reads and writes as a JSON string; it never appears in an error
// text (the records that hold one hide their strings).
template <>
struct Codec<base::Secret> {
  static std::string expected() { return "a string"; }
  static bool read(detail::TextReader& r, base::Secret& out) {
    std::string s;
    if (!Codec<std::string>::read(r, s)) return false;
    out = base::Secret(std::move(s));
    return true;
  }
  static bool read(detail::ValueReader& r, Value&& v, base::Secret& out) {
    std::string s;
    if (!Codec<std::string>::read(r, std::move(v), s)) return false;
    out = base::Secret(std::move(s));
    return true;
  }
  static void write(Writer& w, const base::Secret& s) { w.string(s.expose()); }
  static Value to_value(const base::Secret& s) { return Value(s.expose()); }
};
}  // namespace vantle::json

namespace vantle::core {

// The keychain entry's secret text. Errors of its reader never quote text.
struct StoredKeys {
  base::Secret receive;  // the JMAP bearer credential
  base::Secret send;     // empty: no send key
  friend bool operator==(const StoredKeys&, const StoredKeys&) = default;
};

constexpr auto json_record(std::type_identity<StoredKeys>) {
  return json::record("StoredKeys", json::field("receive", &StoredKeys::receive),
                      json::field("send", &StoredKeys::send))
      .hide_strings();
}

}  // namespace vantle::core
