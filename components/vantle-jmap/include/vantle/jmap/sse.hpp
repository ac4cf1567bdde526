// Incremental parser of the text/event-stream format: bytes in, completed
// events out, for any split of the stream into chunks.
// One parser per connection, used by one task.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::jmap {

struct SseEvent {
  std::string event;              // "message" when the block named no type
  std::string data;               // the data lines joined by line feeds
  std::optional<std::string> id;  // the last id seen on this connection

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// A line or an event grew past its limit: the stream is not one we can
// follow; the caller drops the connection and reconnects.
struct SseOverflow {
  std::size_t limit;
};

struct SseLimits {
  std::size_t max_line_bytes = 1024 * 1024;
  std::size_t max_event_bytes = 1024 * 1024;
};

class SseParser {
 public:
  explicit SseParser(SseLimits limits = {}) : limits_(limits) {}

  // The events this chunk completed, in stream order. Lines end at CR LF, LF
  // or a lone CR; a byte-order mark at the very start is dropped; invalid
  // UTF-8 becomes U+FFFD. After an overflow every later call fails too.
  std::expected<std::vector<SseEvent>, SseOverflow> feed(std::string_view chunk);

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  SseLimits limits_;
  std::string buffer_;  // bytes of an unfinished line (or of a possible BOM)
  bool at_start_ = true;
  bool after_cr_ = false;  // the last byte seen ended a line with CR: skip one LF
  bool failed_ = false;
  std::string event_type_;
  std::string data_;
  std::optional<std::string> last_event_id_;
};

}  // namespace vantle::jmap
