// Collects the log lines written while it lives (warn and above), for the
// tests that check what a component logs.
#pragma once

#include <vantle/base/log.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vantle::test {

struct LogCapture {
  LogCapture() {
    base::install_logging(*base::LogFilter::parse("warn"),
                          [this](base::Level, std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() {
    base::install_logging(base::LogFilter::default_filter(), [](base::Level, std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool has(std::string_view text) const { return count(text) > 0; }

  std::vector<std::string> lines;
};

}  // namespace vantle::test
