// The event-stream rules: lines, fields, and dispatch on a blank line.
#include <vantle/jmap/sse.hpp>

#include <vantle/json/unicode.hpp>

namespace vantle::jmap {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}  // namespace

std::expected<std::vector<SseEvent>, SseOverflow> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (failed_) return std::unexpected(SseOverflow{limits_.max_line_bytes});
  if (after_cr_ && !chunk.empty()) {
    if (chunk.front() == '\n') chunk.remove_prefix(1);
    after_cr_ = false;
  }
  buffer_.append(chunk);
  if (at_start_) {
    // The mark may arrive a byte at a time; decide once three bytes are here
    // or the bytes so far already differ from it.
    const std::size_t n = std::min(buffer_.size(), kBom.size());
    if (std::string_view(buffer_).substr(0, n) != kBom.substr(0, n)) {
      at_start_ = false;
    } else if (buffer_.size() >= kBom.size()) {
      buffer_.erase(0, kBom.size());
      at_start_ = false;
    } else {
      return out;
    }
  }

  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    take_line(std::string_view(buffer_).substr(start, end - start), out);
    if (failed_) return std::unexpected(SseOverflow{limits_.max_event_bytes});
    start = end + 1;
    if (buffer_[end] == '\r') {
      if (start < buffer_.size()) {
        if (buffer_[start] == '\n') ++start;
      } else {
        after_cr_ = true;  // a following LF belongs to this line ending
      }
    }
  }
  buffer_.erase(0, start);
  if (buffer_.size() > limits_.max_line_bytes) {
    failed_ = true;
    return std::unexpected(SseOverflow{limits_.max_line_bytes});
  }
  return out;
}

void SseParser::take_line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.size() > limits_.max_line_bytes) {
    failed_ = true;
    return;
  }
  if (raw.empty()) {
    dispatch(out);
    return;
  }
  if (raw.front() == ':') return;
  const std::string line = json::with_replacement_characters(raw);
  const std::size_t colon = line.find(':');
  std::string_view name = std::string_view(line).substr(0, colon);
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (data_.size() + value.size() + 1 > limits_.max_event_bytes) {
      failed_ = true;
      return;
    }
    data_.append(value);
    data_ += '\n';
  } else if (name == "event") {
    event_type_.assign(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  }
  // "retry" and unknown fields are ignored.
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  std::string type = std::move(event_type_);
  std::string data = std::move(data_);
  event_type_.clear();
  data_.clear();
  if (data.empty()) return;
  data.pop_back();  // the line feed after the last data line
  out.push_back(SseEvent{type.empty() ? "message" : std::move(type), std::move(data), last_event_id_});
}

}  // namespace vantle::jmap
