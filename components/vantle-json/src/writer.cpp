// Compact JSON text output: string escapes, numbers, and the value tree.
#include <vantle/json/writer.hpp>

#include <vantle/json/detail/reader.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace vantle::json {

namespace {

// The buffer the last writer of this thread left behind, emptied.
thread_local std::string spare;

}  // namespace

Writer::Writer() : out(std::move(spare)) {
  // A moved-from string has unspecified contents, so spare is reset explicitly. A second writer
  // made while this one lives then starts from an empty string and cannot share its buffer.
  spare = std::string();
  out.clear();
}

Writer::~Writer() {
  // A writer inside another one leaves the smaller buffer.
  if (out.capacity() > Writer::kSpareCapacity || out.capacity() <= spare.capacity()) return;
  // Clearing keeps the capacity, which is all the next writer on this thread wants from the
  // buffer.
  out.clear();
  spare = std::move(out);
}

void Writer::string(std::string_view s) {
  if (detail::plain_ascii(s)) {
    // Quoted as it is, in one piece.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + 2;
    // The text before `at` is preserved and the new part is written without being zero-filled
    // first. With at = 1 and s = "ab" the size is 5: quotes land at 1 and 4, the letters at 2 and
    // 3.
    out.resize_and_overwrite(size, [&](char* d, std::size_t) {
      d[at] = '"';
      std::memcpy(d + at + 1, s.data(), s.size());
      d[size - 1] = '"';
      return size;
    });
    return;
  }
  // Writing carries on after bad UTF-8, so out still fills up. Callers must look at failed before
  // using the text, as write() does.
  if (!valid_utf8(s)) failed = true;
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* q = detail::string_stop(p, end);
    // The run is appended before the end test, so the tail after the last escape is not lost.
    out.append(p, q);
    if (q == end) break;
    const auto c = static_cast<unsigned char>(*q);
    p = q + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void Writer::u64(std::uint64_t n) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters each,
  // so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void Writer::i64(std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void Writer::f64(double f) {
  // JSON has no notation for infinity or NaN. They become null without setting failed, so reading
  // the text back does not restore them.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  out += detail::format_float(f);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Each dereference
// relies on kind() having just named the matching alternative. Object members come out in key byte
// order, not in the order of any source text.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += *v.if_bool() ? "true" : "false"; break;
    case Kind::u64: u64(*v.if_u64()); break;
    case Kind::i64: i64(*v.if_i64()); break;
    case Kind::f64: f64(*v.if_f64()); break;
    case Kind::string: string(*v.if_string()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        value(e);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : *v.if_object()) {
        if (!first) out.push_back(',');
        first = false;
        string(m.key);
        out.push_back(':');
        value(m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

JsonError Writer::error() const { return JsonError("string is not valid UTF-8"); }

std::expected<std::string, JsonError> write(const Value& value) {
  Writer w;
  w.value(value);
  if (w.failed) return std::unexpected(w.error());
  return w.text();
}

}  // namespace vantle::json
