// Waits for the first of several waits and cancels the others. Each wait
// must take nothing it cannot give back: a wait that completes after it
// lost the race has its result dropped. (The engine's waits either only
// observe — a timer, a channel's readiness — or store what they received
// before they complete.)
#pragma once

#include <array>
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

template <class Tuple, std::size_t... I>
std::exception_ptr nth_error(const Tuple& result, std::size_t n, std::index_sequence<I...>) {
  const std::exception_ptr errors[] = {std::get<I + 1>(result)...};
  return errors[n];
}

// Returns when one wait has completed and the others have ended; rethrows
// what the first one threw (operation_aborted when the caller is cancelled).
template <class... Waits>
boost::asio::awaitable<void> wait_any(Waits... waits) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(waits), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(result)[0];
  if (auto e = nth_error(result, first, std::index_sequence_for<Waits...>{})) std::rethrow_exception(e);
}

}  // namespace vantle::sync::detail
