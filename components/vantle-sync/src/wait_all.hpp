// Runs two awaitables at once on the caller's executor and returns both
// results when both have ended, for overlapping a store write with the
// next request. What either throws is rethrown after both have ended
// (operation_aborted when the caller is cancelled, which cancels both).
#pragma once

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::sync::detail {

template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, a_value, b_error,
        b_value] = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                                    asio::co_spawn(ex, std::move(b), asio::deferred))
                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (a_error) std::rethrow_exception(a_error);
  if (b_error) std::rethrow_exception(b_error);
  co_return std::pair<A, B>(std::move(a_value), std::move(b_value));
}

}  // namespace vantle::sync::detail
