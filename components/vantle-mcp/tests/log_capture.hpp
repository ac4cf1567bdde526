// Collects the log lines written while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <vantle/base/log.hpp>

namespace vantle::mcp::testing {

// Installs a log sink with the trace filter that appends each line under a mutex; readers work on
// a copy taken under the same lock.
class LogCapture {
 public:
  LogCapture() {
    base::install_logging(*base::LogFilter::parse("trace"), [this](base::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds this object's address, so it is replaced before the members go. Later lines are
  // dropped, not handed to an earlier sink.
  ~LogCapture() { base::install_logging(base::LogFilter::default_filter(), [](base::Level, std::string_view) {}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }
  bool contains(std::string_view text) const { return all().find(text) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vantle::mcp::testing
