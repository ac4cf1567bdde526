// The text scanner: whitespace, strings, numbers, literals, nesting, the
// iterative skip of unknown values and the value-tree parser, with the exact
// messages and positions of every fault.
#include <vantle/json/detail/reader.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantle::json::detail {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Bytes of `w` that are '"', '\\' or below 0x20 have their high bit set in the result.
inline std::uint64_t string_stops(std::uint64_t w) {
  // The xor turns a matching byte into zero, and (q - ones) & ~q raises the high bit of a zero
  // byte. The borrow can also mark the byte above a true match: a "#" after a quote gives 1, less
  // 1 and the borrow is 0xFF, and its high bit stays set. The result therefore tells whether a
  // stop exists, not which bytes are stops.
  std::uint64_t q = w ^ (ones * '"');
  std::uint64_t b = w ^ (ones * '\\');
  std::uint64_t stop = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
  return stop & highs;
}

// Unsigned on purpose: as a signed char, a UTF-8 byte from 0x80 up would be negative and pass for
// a control character.
inline bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The caller passes a scalar value, with surrogate pairs already joined. For U+00E9 the second
// branch writes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Finds the first quote, backslash or control byte in steps of 16, then 8, then 1. Each wide step
// is taken while that many bytes remain, so nothing at or past the end is read.
const char* string_stop(const char* q, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - q >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // The unsigned maximum of a byte and 0x1F equals 0x1F exactly when the byte is at most 0x1F. A
    // signed comparison would stop at UTF-8 bytes as well.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    int mask = _mm_movemask_epi8(stop);
    // Bit k of the mask stands for byte k, so the lowest set bit is the earliest stop.
    if (mask) return q + __builtin_ctz(static_cast<unsigned>(mask));
    q += 16;
  }
#endif
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    // The word test says that a stop is among these eight bytes; the byte loop below finds where.
    if (string_stops(w)) break;
    q += 8;
  }
  while (q != end && !special(static_cast<unsigned char>(*q))) ++q;
  return q;
}

// True when the text is ASCII and also holds no quote, backslash or control character, so it could
// stand between quotes unchanged. Empty text passes.
bool plain_ascii(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // string_stops lets bytes from 0x80 up through, so their high bits are tested separately.
    if (string_stops(w) | (w & highs)) return false;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || special(c)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Errors

bool TextReader::fail_at(std::size_t offset, std::string message) {
  // The first fault is kept: a later failure on the way out changes neither message nor offset.
  // The result is false in both cases, so that callers can return the call itself.
  if (error_) return false;
  error_.emplace(std::move(message));
  error_offset_ = offset;
  return false;
}

// For a fault at a byte that was looked at but not eaten. The offset is put one past it, as if it
// had been eaten, so that the column comes out counted from one: the "x" in "[x" is at offset 1
// and is reported at column 2. At the end of the text the offset stays at the length.
bool TextReader::fail_peek(std::string message) {
  auto pos = static_cast<std::size_t>(p_ - begin_);
  auto len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(pos + 1 < len ? pos + 1 : len, std::move(message));
}

// For a fault noticed after its byte was eaten: p_ is already one past it, which gives the same
// column as fail_peek would have given before.
bool TextReader::fail_here(std::string message) {
  return fail_at(static_cast<std::size_t>(p_ - begin_), std::move(message));
}

// Eats the closer when it is next, so that the fault is placed just behind the container;
// otherwise it is placed at whatever stands there instead.
bool TextReader::fail_at_close(std::string message, char closer) {
  if (peek_ws() == static_cast<unsigned char>(closer)) eat();
  return fail_here(std::move(message));
}

JsonError TextReader::take_error() {
  // Lines are counted only now, once, so the hot path never tracks them.
  Position pos;
  const char* at = begin_ + error_offset_;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(at - q));
    if (!nl) break;
    ++pos.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  // The column counts bytes since the last line break before the fault, not characters.
  pos.column = static_cast<std::size_t>(at - line_start);
  return JsonError(error_ ? error_->message() : std::string("invalid JSON"), pos);
}

bool TextReader::enter() {
  // The count drops before it is tested, so a remaining depth of 3 admits two nested levels and
  // fails on the third.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// ---------------------------------------------------------------------------
// Containers

int TextReader::next_key(bool& first) {
  // Returns 1 with the key's opening quote next and not eaten, 0 with the closing brace next and
  // not eaten, or -1 with a fault recorded.
  int c = peek_ws();
  if (c == '}') return 0;
  // A comma counts as a separator once a member has been asked for. In "{,", with first still
  // true, it falls through to the key check and is reported as "key must be a string".
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == end_of_text) {
    fail_peek("EOF while parsing an object");
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
    return -1;
  }
  if (c == '"') return 1;
  // A brace before any comma has returned 0 above, so one seen here follows a comma.
  if (c == '}') {
    fail_peek("trailing comma");
  } else if (c == end_of_text) {
    fail_peek("EOF while parsing a value");
  } else {
    fail_peek("key must be a string");
  }
  return -1;
}

int TextReader::next_element(bool& first) {
  // Same results as next_key, but a 1 promises no more than that some byte other than "]" is
  // there. For "[,1]" it returns 1, and the value reader is the one to reject the comma.
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == end_of_text) {
    fail_peek("EOF while parsing a list");
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
    return -1;
  }
  if (c == ']') {
    fail_peek("trailing comma");
    return -1;
  }
  if (c == end_of_text) {
    fail_peek("EOF while parsing a value");
    return -1;
  }
  return 1;
}

bool TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == end_of_text) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool TextReader::end_fixed_array() {
  // For an array whose expected elements have all been read. After a pair, "[1,2,]" is a trailing
  // comma and "[1,2,3]" trailing characters; both fail, and the comma is eaten first so that the
  // fault is placed at what follows it.
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == end_of_text) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// ---------------------------------------------------------------------------
// Strings

bool TextReader::hex4(std::uint32_t& out) {
  // Fewer than four bytes left counts as the end of the text, even if one of them is no hex digit,
  // and the fault is moved to the end to match.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(*p_);
    // Stepping before the check puts the fault just past the bad digit, where fail_here expects
    // it.
    ++p_;
    if (v < 0) return fail_here("invalid escape");
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

// After a backslash. `keep`: append the decoded text to scratch_ and check
// surrogate pairs; otherwise check the syntax only.
bool TextReader::parse_escape(bool keep) {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  char c = *p_++;
  char decoded;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      std::uint32_t n;
      if (!hex4(n)) return false;
      if (!keep) return true;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (p_ == end_) return fail_here("EOF while parsing a string");
        if (*p_ != '\\') return fail_here("unexpected end of hex escape");
        ++p_;
        if (p_ == end_) return fail_here("EOF while parsing a string");
        if (*p_ != 'u') return fail_here("unexpected end of hex escape");
        ++p_;
        std::uint32_t n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        // Each half carries ten bits, offset by 0x10000. For D83D DE00 that is 0x3D << 10 | 0x200
        // = 0xF600, plus 0x10000 = 0x1F600.
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      append_utf8(scratch_, n);
      return true;
    }
    default: return fail_here("invalid escape");
  }
  if (keep) scratch_.push_back(decoded);
  return true;
}

// After the opening quote. The result views the input when the string has no
// escapes, scratch_ otherwise. `validate`: decode escapes and require UTF-8
// (strings that are kept); otherwise syntax only (skipped values).
bool TextReader::scan_string(std::string_view& out, bool validate) {
  // Marks the first byte not yet copied to scratch_; it moves past each escape, so the plain run
  // between two escapes is appended in one piece.
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    const char* q = string_stop(p_, end_);
    p_ = q;
    if (q == end_) return fail_here("EOF while parsing a string");
    char c = *q;
    if (c == '"') {
      if (escaped) {
        scratch_.append(start, q);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(q - start));
      }
      ++p_;
      // Checked on the whole decoded string, once its closing quote is eaten, so a bad byte is
      // reported at the end of the string and not where it stands.
      if (validate && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (validate) {
        // Cleared at the first escape of a string and extended by the later ones. A view handed
        // out earlier into scratch_ is dead from here on, so callers copy a key or string before
        // they read the next one.
        if (!escaped) scratch_.clear();
        scratch_.append(start, q);
      }
      escaped = true;
      ++p_;
      if (!parse_escape(validate)) return false;
      start = p_;
      continue;
    }
    ++p_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextReader::read_key(std::string_view& key) {
  // The offset of the opening quote, taken before it is eaten: note_repeated_key starts a second
  // reader there to read the key again.
  key_at_ = offset();
  eat();
  return scan_string(key, true);
}

bool TextReader::read_string(std::string& out) {
  eat();
  std::string_view s;
  if (!scan_string(s, true)) return false;
  // Copied, since the view may point into scratch_. A failed read leaves out as it was.
  out.assign(s);
  return true;
}

// ---------------------------------------------------------------------------
// Literals and numbers

bool TextReader::read_ident(const char* rest) {
  // The first letter has been eaten by the caller. The byte after the word is not looked at:
  // "nullx" passes here, and the "x" is left for whatever reads next.
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != *rest) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::read_bool(bool& out) {
  // The caller has already seen a "t" or an "f"; this byte alone picks the word that the rest must
  // match.
  out = *p_ == 't';
  eat();
  return read_ident(out ? "rue" : "alse");
}

bool TextReader::read_null() {
  eat();
  return read_ident("ull");
}

bool TextReader::read_number(Number& out) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t acc = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    acc = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests for overflow before multiplying. With acc at 1844674407370955161 a next digit 5
      // still fits and gives the largest 64-bit value, while a 6 overflows. After that acc stays
      // frozen, and the remaining digits are just stepped over.
      if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else if (!overflow) {
        acc = acc * 10 + d;
      }
      ++p_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return fail_peek(p_ == end_ ? "EOF while parsing a value" : "invalid number");
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) return fail_here("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float && !overflow) {
    // Integers without a sign are u64 however small, and i64 is kept for negative ones: "5" gives
    // u64, "-5" gives i64.
    if (!negative) {
      out.kind = Kind::u64;
      out.u = acc;
      return true;
    }
    if (acc != 0 && acc <= std::uint64_t{1} << 63) {
      out.kind = Kind::i64;
      // 2^63 has no positive int64_t to negate, so the minimum is named directly.
      out.i = acc == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(acc);
      return true;
    }
    // "-0" is a float, as is a negative integer beyond the 64-bit range.
  }
  out.kind = Kind::f64;
  // Converts from the start of the text, sign included, not from acc. Integers too long for 64
  // bits come this way too: 18446744073709551616 becomes a double.
  auto r = std::from_chars(start, p_, out.f, std::chars_format::general);
  if (r.ec == std::errc() && std::isfinite(out.f)) return true;
  // Out of range: decide between too large (a fault) and too small (zero)
  // from the decimal magnitude of the text.
  const char* q = start + (negative ? 1 : 0);
  // Roughly the power of ten of the number: the count of integer digits after leading zeros or,
  // when there are none, minus the zeros that follow the point. The exponent is then added.
  // "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives -2 - 400 = -402, which becomes
  // zero.
  long magnitude = 0;
  bool seen_digit = false;
  long leading_zeros = 0;
  for (; q != p_ && is_digit(*q); ++q) {
    if (*q != '0' || seen_digit) {
      seen_digit = true;
      ++magnitude;
    }
  }
  if (q != p_ && *q == '.') {
    for (++q; q != p_ && is_digit(*q); ++q) {
      if (!seen_digit) {
        if (*q == '0') {
          ++leading_zeros;
        } else {
          seen_digit = true;
        }
      }
    }
  }
  if (magnitude == 0) magnitude = -leading_zeros;
  if (q != p_ && (*q == 'e' || *q == 'E')) {
    ++q;
    bool eneg = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    long e = 0;
    for (; q != p_; ++q) {
      // Digits stop counting once e reaches 100000, so e stays below a million and cannot overflow
      // however long the exponent is.
      if (e < 100000) e = e * 10 + (*q - '0');
    }
    magnitude += eneg ? -e : e;
  }
  if (!seen_digit || magnitude <= 0) {
    // The sign survives: "-1e-400" reads as -0.0.
    out.f = negative ? -0.0 : 0.0;
    return true;
  }
  return fail_here("number out of range");
}

// Syntax of a number in a skipped value; its range is not looked at.
bool TextReader::skip_number() {
  if (*p_ == '-') ++p_;
  // The zero byte stands for the end of the text and falls to the last branch, which steps forward
  // only if there is a byte to step over.
  char c = p_ == end_ ? '\0' : *p_;
  if (c == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    ++p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    if (p_ != end_) ++p_;
    return fail_here("invalid number");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    // Unlike read_number, a text that ends right after the point is an "invalid number" here, not
    // an EOF fault.
    if (p_ == digits) return fail_peek("invalid number");
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      if (p_ != end_) ++p_;
      return fail_here("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Values

bool TextReader::fail_unexpected(std::string_view expected) {
  // A scalar is read in full before the type fault is raised, so a fault inside it is reported in
  // its place, and the type fault lands behind the scalar. A container is not entered; its fault
  // lands at the opening bracket.
  int c = peek_ws();
  Unexpected u;
  using K = Unexpected::Kind;
  switch (c) {
    case end_of_text: return fail_peek("EOF while parsing a value");
    case 'n':
      if (!read_null()) return false;
      u.kind = K::null;
      break;
    case 't':
    case 'f':
      u.kind = K::boolean;
      if (!read_bool(u.boolean)) return false;
      break;
    case '"':
      eat();
      u.kind = K::string;
      if (!scan_string(u.text, true)) return false;
      break;
    case '[': u.kind = K::sequence; break;
    case '{': u.kind = K::map; break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        u = n.unexpected();
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(invalid_type(u, expected, hide_strings));
}

bool TextReader::skip_value() {
  // One byte per open container; the walk holds no other state, so any
  // nesting is skipped without recursion.
  std::string open;
  // The innermost container, whose element or member value is being read; open holds those around
  // it. In "[1,[2]]" the inner bracket pushes the outer one to open, and the first "]" pops it
  // again.
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    char frame = 0;
    switch (c) {
      case end_of_text: return fail_peek("EOF while parsing a value");
      case 'n':
        if (!read_null()) return false;
        break;
      case 't':
      case 'f': {
        bool b;
        if (!read_bool(b)) return false;
        break;
      }
      case '"': {
        eat();
        std::string_view s;
        if (!scan_string(s, false)) return false;
        break;
      }
      case '[':
      case '{':
        if (enclosing) open.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket a comma is no separator. It is left in place, and "[," then
      // fails in the switch as "expected value".
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!open.empty()) {
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int d = peek_ws();
      // After a comma the next item is required, with no separate trailing comma fault: "[1,]"
      // fails as "expected value" and an object as "key must be a string", where next_element and
      // next_key would name the comma.
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d == end_of_text)
          return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      // Closers in a row are taken inside this loop: after each one the container around it
      // becomes the frame, and a comma or its own closer must follow. The value is complete when
      // no container is left.
      eat();
      if (open.empty()) return true;
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }
    // Reached both for the first member and after a comma, so each member's key and colon are
    // passed here before the switch reads its value.
    if (frame == '{') {
      int d = peek_ws();
      if (d == end_of_text) return fail_peek("EOF while parsing an object");
      if (d != '"') return fail_peek("key must be a string");
      eat();
      std::string_view s;
      if (!scan_string(s, false)) return false;
      d = peek_ws();
      if (d == end_of_text) return fail_peek("EOF while parsing an object");
      if (d != ':') return fail_peek("expected `:`");
      eat();
    }
    enclosing = frame;
  }
}

bool TextReader::read_value(Value& out) { return value_rec(out); }

void TextReader::note_repeated_key(std::size_t base) {
  // The tree has taken the keys; they are read again from the text, which
  // is only done for an object that named a key twice.
  std::vector<std::string> keys;
  keys.reserve(key_offsets_.size() - base);
  std::unordered_set<std::string_view> seen;
  std::size_t repeat = key_offsets_.size();
  for (std::size_t i = base; i < key_offsets_.size(); ++i) {
    TextReader again(std::string_view(begin_ + key_offsets_[i], end_));
    std::string_view key;
    again.read_key(key);
    keys.emplace_back(key);
  }
  // Views are taken once keys is complete: while it grew, a move could leave a view of a short
  // string dangling.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen.insert(keys[i]).second) {
      repeat = base + i;
      break;
    }
  }
  if (repeat == key_offsets_.size()) return;
  const std::size_t at = key_offsets_[repeat];
  // The repeat that comes first in the text is kept. Inner objects finish before outer ones, so
  // the calls are not in text order: in {"a":1,"a":{"b":1,"b":2}} the repeat of "b" at 18 is noted
  // first and then replaced by that of "a" at 7.
  if (shape->repeated_key && shape->repeated_key->offset < at) return;
  RepeatedKey r{std::move(keys[repeat - base]), at, {}};
  r.path.reserve(path_.size());
  // The steps point at keys held by the calls still open, so the path gets its own copies. It
  // leads to the object and leaves out the repeated key.
  for (const Step& s : path_) r.path.push_back(s.key ? PathStep{*s.key, 0, false} : PathStep{{}, s.index, true});
  shape->repeated_key = std::move(r);
}

bool TextReader::value_rec(Value& out) {
  int c = peek_ws();
  switch (c) {
    case '"': {
      eat();
      std::string_view s;
      if (!scan_string(s, true)) return false;
      out = Value(std::string(s));
      return true;
    }
    case '{': {
      // The members of every open object share one list: grown here at
      // once rather than through 1, 2, 4 and 8 for a request's few.
      if (members_.capacity() == 0) members_.reserve(16);
      if (shape) note_level();
      // Members from base up belong to this object. Nested objects push behind them and cut the
      // list back to their own base before returning. An index is kept, not a pointer, because the
      // list may move as it grows.
      const std::size_t base = members_.size();
      bool ok = each_member([&](std::string_view k) {
        // The view may lie in scratch_, and key_at_ is overwritten by keys further in, so both are
        // copied before the value is read.
        std::string key(k);
        const std::size_t at = key_at_;
        Value v;
        if (!colon()) return false;
        // The step points at the local key, so it must be popped before the key is moved into
        // members_ below.
        if (shape) path_.push_back(Step{&key, 0});
        bool read = value_rec(v);
        if (shape) path_.pop_back();
        if (!read) return false;
        members_.emplace_back(std::move(key), std::move(v));
        // Pushed together with the member, so that key_offsets_ and members_ run in step and one
        // base serves for both.
        if (shape) key_offsets_.push_back(at);
        return true;
      });
      if (!ok) return false;
      const std::size_t given = members_.size() - base;
      out = Value(Object::from_members(members_.data() + base, members_.data() + members_.size()));
      // Fewer members in the object than were read means that a key repeated. This must run before
      // key_offsets_ is cut back.
      if (shape && out.if_object()->size() != given) note_repeated_key(base);
      members_.resize(base);
      if (shape) key_offsets_.resize(base);
      return true;
    }
    case '[': {
      if (values_.capacity() == 0) values_.reserve(16);
      if (shape) note_level();
      const std::size_t base = values_.size();
      bool ok = each_element([&] {
        Value v;
        // The element joins values_ after it is read, so the size less base is its index, 0 for
        // the first.
        if (shape) path_.push_back(Step{nullptr, values_.size() - base});
        bool read = value_rec(v);
        if (shape) path_.pop_back();
        if (!read) return false;
        values_.push_back(std::move(v));
        return true;
      });
      if (!ok) return false;
      // Moves out the elements from base up; the emptied tail is then cut, leaving the elements of
      // the arrays around this one.
      Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
              std::make_move_iterator(values_.end()));
      values_.resize(base);
      out = Value(std::move(a));
      return true;
    }
    case 'n': out = Value(); return read_null();
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case end_of_text: return fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        if (n.kind == Kind::u64) {
          out = Value(n.u);
        } else if (n.kind == Kind::i64) {
          out = Value(n.i);
        } else {
          out = Value(n.f);
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

}  // namespace vantle::json::detail

namespace vantle::json {

namespace {

std::expected<Value, JsonError> parse_noting(std::string_view text, TreeShape* shape) {
  detail::TextReader r(text);
  r.shape = shape;
  Value v;
  if (!r.read_value(v)) return std::unexpected(r.take_error());
  // One value is the whole text: in "1 2" the 2 is a fault, although the value before it was read.
  if (r.peek_ws() != detail::end_of_text) {
    r.fail_peek("trailing characters");
    return std::unexpected(r.take_error());
  }
  return v;
}

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) { return parse_noting(text, nullptr); }

std::expected<Value, JsonError> parse(std::string_view text, TreeShape& shape) { return parse_noting(text, &shape); }

}  // namespace vantle::json
