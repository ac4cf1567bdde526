// Display texts of JSON errors and the descriptions of unexpected values.
#include <vantle/json/detail/reader.hpp>
#include <vantle/json/error.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vantle::json {

// Builds the texts that JSON errors show. A tree value or a parsed number is first reduced to an
// Unexpected record, describe() turns that record into a phrase, and invalid_type() and
// invalid_value() wrap the phrase with what was expected. The other message builders work from a
// name, a key or a count alone. The functions share no state; display() adds the line and column
// at the end, and only when the error has a position.
std::string JsonError::display() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " + std::to_string(position_->column);
}

namespace detail {
namespace {

// Strings quoted in error texts are cut: a multi-megabyte value must not
// become a multi-megabyte message, and mail content must not spill into logs.
constexpr std::size_t quoted_limit = 64;

void append_quoted(std::string& out, std::string_view text) {
  bool cut = false;
  if (text.size() > quoted_limit) {
    // The limit counts source bytes before escaping, so the quoted result can be longer than 64.
    // With a three-byte character at bytes 63 to 65, text[64] is a continuation byte, n drops to
    // 63 and the whole character is left out.
    std::size_t n = quoted_limit;
    // Back off to the start of a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
    cut = true;
  }
  out.push_back('"');
  for (char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
    // would count as below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  // Added after the loop, inside the quotes, so the mark shows that the value itself goes on.
  if (cut) out += "\u2026";
  out.push_back('"');
}

std::string describe(const Unexpected& u, bool hide) {
  using K = Unexpected::Kind;
  switch (u.kind) {
    case K::null: return "null";
    case K::boolean: return u.boolean ? "boolean `true`" : "boolean `false`";
    case K::unsigned_int: return "integer `" + std::to_string(u.u) + "`";
    case K::signed_int: return "integer `" + std::to_string(u.i) + "`";
    case K::floating: return "floating point `" + format_float(u.f) + "`";
    case K::string: {
      // Hiding covers strings only; numbers and booleans are still shown.
      if (hide) return "string (not shown)";
      std::string out = "string ";
      append_quoted(out, u.text);
      return out;
    }
    case K::sequence: return "sequence";
    case K::map: return "map";
  }
  return "null";
}

}  // namespace

// Keeps floats recognisable as floats: to_chars gives the shortest text that reads back to the
// same double, so 1.0 comes as "1" and leaves as "1.0". An exponent already marks a float and gets
// no ".0": 100000.0 comes as "1e+05" and leaves as "1e5".
std::string format_float(double f) {
  if (!std::isfinite(f)) return std::isnan(f) ? "NaN" : (f < 0 ? "-inf" : "inf");
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = s.find('e');
  std::string out;
  if (e == std::string_view::npos) {
    out.assign(s);
    if (s.find('.') == std::string_view::npos) out.append(".0");
    return out;
  }
  // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
  out.assign(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
  return out;
}

Unexpected Number::unexpected() const {
  Unexpected u;
  switch (kind) {
    case Kind::u64:
      u.kind = Unexpected::Kind::unsigned_int;
      // The local `u` hides the member of the same name, hence this->.
      u.u = this->u;
      break;
    case Kind::i64:
      u.kind = Unexpected::Kind::signed_int;
      u.i = i;
      break;
    default:
      u.kind = Unexpected::Kind::floating;
      u.f = f;
      break;
  }
  return u;
}

// Each dereference relies on kind() being the index of the held alternative, so the matching
// accessor is not null. Arrays and objects pass on their kind alone, none of their contents.
Unexpected unexpected_of(const Value& v) {
  Unexpected u;
  using K = Unexpected::Kind;
  switch (v.kind()) {
    case Kind::null: u.kind = K::null; break;
    case Kind::boolean:
      u.kind = K::boolean;
      u.boolean = *v.if_bool();
      break;
    case Kind::u64:
      u.kind = K::unsigned_int;
      u.u = *v.if_u64();
      break;
    case Kind::i64:
      u.kind = K::signed_int;
      u.i = *v.if_i64();
      break;
    case Kind::f64:
      u.kind = K::floating;
      u.f = *v.if_f64();
      break;
    case Kind::string:
      u.kind = K::string;
      u.text = *v.if_string();
      break;
    case Kind::array: u.kind = K::sequence; break;
    case Kind::object: u.kind = K::map; break;
  }
  return u;
}

std::string invalid_type(const Unexpected& u, std::string_view expected, bool hide) {
  std::string out = "invalid type: " + describe(u, hide) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Unexpected& u, std::string_view expected, bool hide) {
  std::string out = "invalid value: " + describe(u, hide) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out += expected;
  return out;
}

// The key goes in whole and unescaped, unlike the string values that append_quoted() cuts.
std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  std::string out = "struct ";
  out += name;
  // Only 1 takes the singular; 0 gives "0 elements".
  out += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return out;
}

}  // namespace detail
}  // namespace vantle::json
