// Collects the log lines written while it lives, at the filter's levels,
// for the tests that check what a component logs. Lines may come from any
// thread. The latest capture made receives the lines; when it goes, logging
// is back to the default filter with no sink.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/base/log.hpp>

namespace vantle::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "warn") {
    base::install_logging(*base::LogFilter::parse(filter), [this](base::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    base::install_logging(base::LogFilter::default_filter(), [](base::Level, std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that hold `text`.
  std::size_t count(std::string_view text) const { return count({text}); }
  // Lines that hold every one of `texts`.
  std::size_t count(std::initializer_list<std::string_view> texts) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto t : texts) all = all && l.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
  bool has(std::string_view text) const { return count(text) > 0; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line, each ended by a newline: for a failure's message.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vantle::test
