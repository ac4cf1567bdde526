// The writers of JSON text: the compact writer (under json::write, the
// record writers and a Codec of your own) and the indented forms.
//
// Compact text has no whitespace between tokens; strings carry the standard
// escapes (\" \\ \b \f \n \r \t, \u00XX for the other control characters),
// everything else, UTF-8 included, as it is; floats that are not finite are
// written as null. A string that is not valid UTF-8 is written as it is and
// marks the writer failed: its text must not go out.
//
// Indented text is the compact text laid out with two spaces per level,
// one member or element per line, `"key": value`, empty containers kept as
// {} and [], and no line break after the last bracket. Strings, numbers and
// member order are those of the compact text, byte for byte, so indented
// text parses back to the value it was written from.
//
// indent() and append_indented_string() re-lay compact text that this
// library wrote (json::write, the record writers, a Writer that did not
// fail); they do not check it again, for speed over large tool results.
// Given any other bytes they still read only within them and end, but
// their output is unspecified. Each line is indented by its depth, so the
// output grows with the nesting times the size of the text.
//
// Writers are plain objects for one thread; the functions are pure and
// may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <vantle/json/error.hpp>
#include <vantle/json/value.hpp>

namespace vantle::json {

// Compact text appended to `out`. A writer starts on its thread's spare
// buffer (left by an earlier writer, so a long text does not grow through
// fresh memory again on every write) and leaves its own as the spare when
// it goes, up to kSpareCapacity; text() copies the result out.
class Writer {
 public:
  static constexpr std::size_t kSpareCapacity = std::size_t{4} << 20;

  std::string out;
  // A string was not valid UTF-8; `out` is not to be sent.
  bool failed = false;
  // Records write their members in ascending byte order of their keys, as
  // the value tree does, instead of in declaration order.
  bool sorted_keys = false;

  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // What was written, at its exact size.
  std::string text() const { return out; }

  // Bytes taken as JSON text already: punctuation, keys known to need no
  // escapes, text a writer made.
  void raw(std::string_view s) { out.append(s); }
  void raw(char c) { out.push_back(c); }
  // A JSON string with the standard escapes; invalid UTF-8 marks the writer failed.
  void string(std::string_view s);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double f);
  void value(const Value& v);
  // The error of a failed writer: "string is not valid UTF-8".
  JsonError error() const;
};

// The indented text of the tree, written from it in one pass; object
// members in key order. Fails only when a string is not valid UTF-8.
std::expected<std::string, JsonError> write_indented(const Value& value);

// The indented text of compact text (see the top): indent(*write(v)) is
// write_indented(v).
std::string indent(std::string_view compact);

// Appends indent(compact) as one JSON string, quotes included, in one pass
// and without the indented text in between: the text item of a tool
// result. What it appends is write(Value(indent(compact))).
void append_indented_string(std::string& out, std::string_view compact);

}  // namespace vantle::json
