// A text that must never reach a log line, an error text or the interface:
// API keys, bearer tokens, passwords, one-time codes.
// Value type; any thread. The bytes are wiped when the value dies.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace vantle::base {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The only way to the bytes: callers that hand the secret to a peer (an
  // Authorization header, the keychain) say so at the call.
  std::string_view expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

// Types that carry secrets specialise this to true; the log fields refuse them
// at compile time.
template <class T>
inline constexpr bool is_secret_v = false;
template <>
inline constexpr bool is_secret_v<Secret> = true;

}  // namespace vantle::base
