// The records of signing in that the core hands to its callers, and the
// settings of the sign-in paths (the browser, the single sign-on wait, the
// back-off of a restore that could not reach the server and its clock).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <vantle/base/clock.hpp>
#include <vantle/base/secret.hpp>
#include <vantle/platform/browser.hpp>
#include <vantle/store/account_records.hpp>

namespace vantle::core {

// A password sign-in: connected with the accounts, or a one-time code is due.
struct MfaRequired {
  base::Secret mfa_token;
  bool webauthn_only = false;
};
struct PasswordLoginPayload {
  std::variant<std::vector<store::Account>, MfaRequired> result;
};

struct SignInOptions {
  // Where single sign-on opens the service's page; the system browser when null.
  std::shared_ptr<platform::UrlOpener> browser;
  std::chrono::milliseconds oidc_timeout = std::chrono::seconds(300);
  // A restore whose server did not answer tries again after retry_base,
  // doubled after each failure up to retry_max, while the credentials last.
  std::chrono::milliseconds restore_retry_base = std::chrono::seconds(2);
  std::chrono::milliseconds restore_retry_max = std::chrono::minutes(5);
  // What the restore's back-off and the single sign-on wait are counted
  // on; null: the system's clock.
  std::shared_ptr<base::Clock> clock;
};

// The keychain's user text of an account: the server text, ":" and the address.
inline std::string format_host_email(std::string_view host, std::string_view email) {
  std::string out(host);
  out += ':';
  out += email;
  return out;
}

}  // namespace vantle::core
