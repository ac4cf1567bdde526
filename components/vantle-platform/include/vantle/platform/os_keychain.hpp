// The keychain over the desktop's Secret Service (libsecret): one item per
// user text under the service name "vantle". Without a running Secret
// Service every call fails with the library's text; the keys are never put
// into a file of our own instead.
// Stateless; any thread (each call blocks on D-Bus).
#pragma once

#include <vantle/platform/keychain.hpp>

namespace vantle::platform {

class OsKeychain final : public KeychainStore {
 public:
  std::expected<void, KeychainError> set(std::string_view user, const base::Secret& secret) override;
  std::expected<std::optional<base::Secret>, KeychainError> get(std::string_view user) override;
  std::expected<void, KeychainError> remove(std::string_view user) override;
};

// The service attribute every item of ours carries.
inline constexpr std::string_view keychain_service_name = "vantle";

}  // namespace vantle::platform
