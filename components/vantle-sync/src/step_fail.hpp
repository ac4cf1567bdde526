// A step's failure made from the error of a service it called (a store,
// method or transport error), for `co_return fail(std::move(e))`.
#pragma once

#include <expected>
#include <utility>

#include <vantle/sync/types.hpp>

namespace vantle::sync::detail {

template <class T>
std::unexpected<SyncError> fail(T error) {
  return std::unexpected(SyncError(std::move(error)));
}

}  // namespace vantle::sync::detail
