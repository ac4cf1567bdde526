// The installed credential provider.
#include <vantle/jmap/auth.hpp>

namespace vantle::jmap {

// The default refresh has no new credential to offer, so with_one_refresh turns a first 401 into
// Auth.
boost::asio::awaitable<bool> AuthProvider::refresh() const { co_return false; }

void BearerTokenAuth::apply(http::Request& request) const {
  request.authorization = base::Secret("Bearer " + std::string(bearer_token_.expose()));
}

}  // namespace vantle::jmap
