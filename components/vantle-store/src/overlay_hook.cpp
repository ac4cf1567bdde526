// The pending-operation overlay inside writer jobs. Nothing queues pending
// operations yet, so there is nothing to lay over; the pending-operation
// code gives this function its body.
#include "overlay_hook.hpp"

namespace vantle::store::ops {

std::expected<void, StoreError> overlay_fetched_rows(Connection&, std::string_view, std::vector<EmailRow>&) {
  return {};
}

}  // namespace vantle::store::ops
