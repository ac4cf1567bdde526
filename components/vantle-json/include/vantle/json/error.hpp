// The error of every JSON reader and writer: a message and, on the text
// path, the line and column where reading stopped. Plain value; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace vantle::json {

// Line counted from 1; column counted in bytes within the line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The message without the position, for example "missing field `type`".
  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  // The message, followed by " at line L column C" when there is a position.
  // This is the text callers show and log.
  std::string display() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace vantle::json
