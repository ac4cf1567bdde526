// Runs one store call to its end on a context of its own, for the
// benchmarks' set-up: a store error ends the run with its text.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/store/store.hpp>

namespace vantle::bench {

template <class T>
T wait(boost::asio::awaitable<std::expected<T, store::StoreError>> call) {
  boost::asio::io_context io;
  std::optional<std::expected<T, store::StoreError>> out;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, std::expected<T, store::StoreError> v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  if (!*out) throw std::runtime_error("store: " + out->error().message());
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

}  // namespace vantle::bench
