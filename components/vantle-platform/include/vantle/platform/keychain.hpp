// The secret store that keeps the account's API keys: one entry per user
// text (account-service address, a colon, the signed-in e-mail address).
// Calls block; the core runs them on its blocking pool, never on an I/O thread.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantle/base/mutex.hpp"
#include "vantle/base/secret.hpp"

namespace vantle::platform {

// A failure carries the keychain library's own text; the core shows it
// behind "keychain: ".
struct KeychainError {
  std::string message;
};

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // Creates or overwrites the entry.
  virtual std::expected<void, KeychainError> set(std::string_view user, const base::Secret& secret) = 0;
  // The stored secret, or nullopt when there is no entry.
  virtual std::expected<std::optional<base::Secret>, KeychainError> get(std::string_view user) = 0;
  // Removes the entry; a missing entry counts as success.
  virtual std::expected<void, KeychainError> remove(std::string_view user) = 0;
};

// Keeps the entries in memory, for tests and test hosts. Any thread.
class MemoryKeychain final : public KeychainStore {
 public:
  std::expected<void, KeychainError> set(std::string_view user, const base::Secret& secret) override {
    base::MutexLock lock(mutex_);
    entries_.insert_or_assign(std::string(user), secret);
    return {};
  }
  std::expected<std::optional<base::Secret>, KeychainError> get(std::string_view user) override {
    base::MutexLock lock(mutex_);
    auto it = entries_.find(std::string(user));
    if (it == entries_.end()) return std::optional<base::Secret>{};
    return std::optional<base::Secret>{it->second};
  }
  std::expected<void, KeychainError> remove(std::string_view user) override {
    base::MutexLock lock(mutex_);
    entries_.erase(std::string(user));
    return {};
  }

 private:
  base::Mutex mutex_;
  std::map<std::string, base::Secret> entries_ VANTLE_GUARDED_BY(mutex_);
};

}  // namespace vantle::platform
