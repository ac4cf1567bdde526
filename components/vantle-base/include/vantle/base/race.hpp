// The first of several waits: all run at once on the caller's executor;
// when one ends, the others are cancelled and awaited, so nothing of them
// is left running when race() returns. A wait that completes after it lost
// has its result dropped: each wait must take nothing it cannot give back
// (a timer, a channel's readiness, or one that stores what it received
// before it completes).
// What the first one threw is rethrown (operation_aborted when the caller
// is cancelled, which cancels every wait).
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::base {

namespace detail {

// The group's result is (order, then per wait its exception and, for a
// wait with a value, the value): `stride` entries a wait.
template <std::size_t Stride, class Result, std::size_t... I>
std::exception_ptr race_error(const Result& result, std::size_t n, std::index_sequence<I...>) {
  const std::exception_ptr errors[] = {std::get<1 + I * Stride>(result)...};
  return errors[n];
}

template <class T, class Result, std::size_t... I>
T race_value(Result& result, std::size_t n, std::index_sequence<I...>) {
  std::optional<T> out;
  ((I == n ? (void)out.emplace(std::move(std::get<2 + I * 2>(result))) : (void)0), ...);
  return std::move(*out);
}

}  // namespace detail

// Waits without a value: the index of the one that ended first.
template <class... Waits>
requires(sizeof...(Waits) >= 2 && (std::same_as<Waits, boost::asio::awaitable<void>> &&
                                   ...)) boost::asio::awaitable<std::size_t> race(Waits... waits) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(waits), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(result)[0];
  if (auto e = detail::race_error<1>(result, first, std::index_sequence_for<Waits...>{})) std::rethrow_exception(e);
  co_return first;
}

// Waits with a value of one type: the value of the one that ended first.
template <class T, class... Rest>
requires(!std::is_void_v<T> && sizeof...(Rest) >= 1 &&
         (std::same_as<Rest, boost::asio::awaitable<T>> &&
          ...)) boost::asio::awaitable<T> race(boost::asio::awaitable<T> first_wait, Rest... rest) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(first_wait), asio::deferred),
                    asio::co_spawn(ex, std::move(rest), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(result)[0];
  using Order = std::index_sequence_for<T, Rest...>;
  if (auto e = detail::race_error<2>(result, first, Order{})) std::rethrow_exception(e);
  co_return detail::race_value<T>(result, first, Order{});
}

}  // namespace vantle::base
