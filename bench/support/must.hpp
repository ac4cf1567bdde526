// The value of a benchmark's set-up or measured call; a failure ends the run
// with its text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vantle::bench {

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, std::string>) {
      std::fprintf(stderr, "error: %s\n", r.error().c_str());
    } else {
      std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    }
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace vantle::bench
