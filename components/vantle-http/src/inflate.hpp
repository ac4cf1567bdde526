// Streaming gzip decoder with a cap on the bytes it produces.
// One instance per body; not shared between threads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <zlib.h>

namespace vantle::http::detail {

class GzipInflater {
 public:
  struct Fault {
    bool too_large = false;
    std::string message;
  };

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Appends the bytes that `in` inflates to onto `out`. Fails when the data
  // is not gzip, or when the total output would pass `cap` (checked on the
  // inflated bytes, so a small bomb cannot fill memory).
  std::expected<void, Fault> feed(std::string_view in, std::string& out, std::size_t cap);

  // Whether the gzip stream has ended (all members complete).
  bool finished() const { return finished_; }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool finished_ = false;
  std::size_t produced_ = 0;
};

}  // namespace vantle::http::detail
