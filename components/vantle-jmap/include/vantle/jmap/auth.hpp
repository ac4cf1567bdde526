// The credential of JMAP requests: a provider adds it to each request and may
// be asked once, after a 401, whether a fresh one is in place.
// Providers are shared between tasks on several threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vantle/base/secret.hpp>
#include <vantle/http/message.hpp>

namespace vantle::jmap {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // Adds the credential to a request under construction.
  virtual void apply(http::Request& request) const = 0;
  // Whether a rejected request is worth one more try with a fresh
  // credential. The default never refreshes.
  virtual boost::asio::awaitable<bool> refresh() const;
};

// "Authorization: Bearer <token>". The HTTP layer never logs it, sends it only
// over https (or to a loopback host) and drops it on a redirect to another
// origin; a token with a byte a header cannot carry fails the request.
class BearerTokenAuth final : public AuthProvider {
 public:
  explicit BearerTokenAuth(base::Secret token) : bearer_token_(std::move(token)) {}
  void apply(http::Request& request) const override;

 private:
  base::Secret bearer_token_;
};

}  // namespace vantle::jmap
