// The scanner under both text readers: whitespace, strings, numbers, nesting
// and the exact messages and positions of faults. Used by the record readers'
// templates; not for direct use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/json/error.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>
#include <vantle/json/writer.hpp>

namespace vantle::json::detail {

inline constexpr int end_of_text = -1;

// What a reader met where it expected something else; the <unexpected> part
// of invalid-type and invalid-value messages.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;
};

Unexpected unexpected_of(const Value& v);

// Message texts shared by both paths. `hide` leaves string contents out,
// for records that may hold secrets.
std::string invalid_type(const Unexpected& u, std::string_view expected, bool hide);
std::string invalid_value(const Unexpected& u, std::string_view expected, bool hide);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "struct Name with N elements" (or "with 1 element").
std::string struct_with_elements(std::string_view name, std::size_t n);

// The first '"', '\\' or control character (below 0x20) in [p, end), or end:
// where a string's plain run stops, for the reader and the writer.
const char* string_stop(const char* p, const char* end);

// Whether `s` is ASCII with no byte to escape ('"', '\\', below 0x20): most
// strings, which are valid UTF-8 and written as they are.
bool plain_ascii(std::string_view s);

// A parsed number as the tree holds it.
struct Number {
  Kind kind = Kind::u64;  // u64, i64 or f64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

// Error state of the value path: no position.
class ValueReader {
 public:
  bool hide_strings = false;
  bool fail(std::string message) {
    if (!error_) error_.emplace(std::move(message));
    return false;
  }
  JsonError take_error() { return std::move(*error_); }

 private:
  std::optional<JsonError> error_;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool hide_strings = false;
  // Where read_value notes the depth and the repeated keys of the text, if
  // anywhere. Set before the first read.
  TreeShape* shape = nullptr;

  // Skips whitespace; the next byte, or end_of_text.
  int peek_ws() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return end_of_text;
  }
  void eat() { ++p_; }

  // A fault found by looking at the next byte: reported at that byte.
  bool fail_peek(std::string message);
  // A fault found after consuming: reported at the last byte consumed.
  bool fail_here(std::string message);
  // A record-level fault (missing, duplicate, invalid length): the reader
  // first steps over whitespace and the container's closing `closer`, then
  // reports at the last byte consumed.
  bool fail_at_close(std::string message, char closer);
  JsonError take_error();

  // At a peeked '[' or '{' of a kept value: counts one level, failing with
  // "recursion limit exceeded" beyond max_depth. Does not consume.
  bool enter();
  void leave() { ++remaining_depth_; }

  // Member and element iteration. 1: a key ('"') or element is next;
  // 0: the closing bracket is next (not consumed); -1: failed.
  int next_key(bool& first);
  int next_element(bool& first);
  bool colon();
  // At a peeked '[': counts the level, calls `element()` for each element
  // and consumes the closing bracket.
  template <class Fn>
  bool each_element(Fn&& element) {
    if (!enter()) return false;
    eat();
    bool first = true;
    for (;;) {
      int st = next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      if (!element()) return false;
    }
    eat();
    leave();
    return true;
  }
  // At a peeked '{': the same per member; `member(key)` reads the colon
  // and the value.
  template <class Fn>
  bool each_member(Fn&& member) {
    if (!enter()) return false;
    eat();
    bool first = true;
    for (;;) {
      int st = next_key(first);
      if (st < 0) return false;
      if (st == 0) break;
      std::string_view key;
      if (!read_key(key) || !member(key)) return false;
    }
    eat();
    leave();
    return true;
  }

  // After the last element of a fixed-length array form: ']' closes it,
  // anything else is trailing.
  bool end_fixed_array();

  // At a peeked '"': the key after unescaping; valid until the next read.
  bool read_key(std::string_view& key);
  // At a peeked '"'.
  bool read_string(std::string& out);
  // At a peeked 't', 'f' or 'n'.
  bool read_bool(bool& out);
  bool read_null();
  // At a peeked '-' or digit.
  bool read_number(Number& out);
  // Any value kept as a tree, counted for nesting.
  bool read_value(Value& out);
  // Any value, checked for syntax only; nesting is neither counted nor
  // limited, and the walk is iterative.
  bool skip_value();
  // Reads the value ahead to describe it and fails with an invalid-type
  // error (or the value's own syntax fault).
  bool fail_unexpected(std::string_view expected);

 private:
  bool scan_string(std::string_view& out, bool validate);
  bool parse_escape(bool keep);
  bool hex4(std::uint32_t& out);
  bool skip_number();
  bool read_ident(const char* rest);
  bool value_rec(Value& out);
  // At a peeked '[' or '{' of a kept value, when a shape is asked for.
  void note_level() {
    const int level = max_depth_plus_one - remaining_depth_ + 1;
    shape->depth = std::max(shape->depth, level);
    if (level > shape->depth_limit && !shape->too_deep_at) shape->too_deep_at = offset();
  }
  // For the object whose members (from `base` on) have just been read: its
  // first repeated key, kept when it comes before the one noted so far.
  void note_repeated_key(std::size_t base);
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  bool fail_at(std::size_t offset, std::string message);

  const char* p_;
  const char* begin_;
  const char* end_;
  int remaining_depth_ = max_depth_plus_one;
  std::string scratch_;
  // Members and elements of the containers being parsed into a tree, shared
  // by all levels so that each container is allocated once, at its size.
  std::vector<Member> members_;
  std::vector<Value> values_;
  // With a shape: where each of members_ had its key, and the steps down to
  // the value being read (a member's key, or an element's index when the
  // key is none), for the place of a repeated key.
  struct Step {
    const std::string* key;
    std::size_t index;
  };
  std::vector<std::size_t> key_offsets_;
  std::vector<Step> path_;
  std::size_t key_at_ = 0;  // the last key's opening quote
  std::optional<JsonError> error_;
  std::size_t error_offset_ = 0;

  static constexpr int max_depth_plus_one = 128;
};

// The shortest text that reads back to `f`, with ".0" added to whole numbers.
std::string format_float(double f);

}  // namespace vantle::json::detail
