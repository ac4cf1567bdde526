// Runs a coroutine to completion on a fresh io_context for a test.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::test {

// Lets plain test code call a coroutine: it is spawned on the caller's io_context, which runs on
// the calling thread until no work is left, and its result is returned or its exception rethrown.
// Other work pending on that context runs too and delays the return.
template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  // A context that ran out of work stays stopped; without the restart, the next run() on it would
  // return at once.
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_coro(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Lets every handler that is ready run before the caller goes on.
inline boost::asio::awaitable<void> yield_a_while(int rounds = 10) {
  // Even a zero wait completes through the context, giving other handlers a turn each round.
  for (int i = 0; i < rounds; ++i) co_await sleep_for(std::chrono::milliseconds(0));
}

}  // namespace vantle::test
