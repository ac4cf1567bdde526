// Indented JSON text: from the tree, and re-laid from compact text by a
// walk over the bytes that copies strings whole and breaks lines around
// container brackets and commas.
#include <vantle/json/writer.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <vantle/json/detail/reader.hpp>

namespace vantle::json {

namespace {

// The end of the string whose opening quote is at `p`: its closing quote,
// or `end` for a string left open. Runs without a quote or backslash are
// skipped whole.
const char* string_end(const char* p, const char* end) {
  for (++p;;) {
    p = detail::string_stop(p, end);
    if (p == end || *p == '"') return p;
    p += *p == '\\' && p + 1 != end ? 2 : 1;
  }
}

// The bytes that end a number or a literal.
constexpr auto structural_bytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(",:\"{}[]")) t[c] = true;
  return t;
}();

bool structural(char c) { return structural_bytes[static_cast<unsigned char>(c)]; }

// Appends to a string through a pointer, with room made ahead of each
// piece, instead of a checked append per byte or piece: the text of a
// result is mostly short pieces. The string grows without its new bytes
// being filled first (each is written before anything reads it), and is
// cut to what was written when the sink goes.
class Sink {
 public:
  explicit Sink(std::string& out, std::size_t expected) : out_(out) { grow_to(out.size(), out.size() + expected); }
  ~Sink() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more bytes; then put() them.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }
  void put(char c) { *at_++ = c; }
  void put(const char* p, std::size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // The first `n` (at most 16) of the 16 bytes at `p`, stored as one piece:
  // room for 16 first, and `p` must have 16 to read.
  void put16(const char* p, std::size_t n) {
    std::memcpy(at_, p, 16);
    at_ += n;
  }
  void indent(std::size_t n) {
    std::memset(at_, ' ', n);
    at_ += n;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(at_ - out_.data());
    grow_to(used, std::max(out_.size() * 2, used + n));
  }
  void grow_to(std::size_t used, std::size_t size) {
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// A line break followed by the indentation of up to 64 levels, so that most
// lines begin with one piece: `Break` is the line break's own text.
template <char... Break>
struct LineStart {
  static constexpr std::size_t levels = 64;
  static constexpr std::size_t break_size = sizeof...(Break);
  static constexpr auto text = [] {
    std::array<char, break_size + levels * 2> t{Break...};
    for (std::size_t i = break_size; i < t.size(); ++i) t[i] = ' ';
    return t;
  }();
  static void put(Sink& out, std::size_t indentation) {
    const std::size_t n = break_size + indentation;
    if (n <= 16) {
      out.room(16);
      return out.put16(text.data(), n);
    }
    out.room(n);
    if (indentation <= levels * 2) return out.put(text.data(), n);
    out.put(text.data(), break_size);
    out.indent(indentation);
  }
};

// Copies the bytes from `p` up to the next quote or backslash (or `end`) to
// `out` and returns where it stopped: sixteen bytes at a time while the text
// has them, each sixteen stored whole and the sink moved on by those of the
// run, then one at a time.
const char* copy_run(Sink& out, const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto stops = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    const std::size_t n = stops ? static_cast<std::size_t>(__builtin_ctz(stops)) : 16;
    out.room(16);
    out.put16(p, n);
    p += n;
    if (stops) return p;
  }
#endif
  const char* q = p;
  while (q != end && *q != '"' && *q != '\\') ++q;
  out.room(static_cast<std::size_t>(q - p));
  out.put(p, static_cast<std::size_t>(q - p));
  return q;
}

// The walk over compact JSON: line breaks come around container brackets
// and after commas, ": " after keys. `line(depth)` writes a line break and
// the indentation; `string(p, end)` writes the string whose opening quote
// is at `p` and returns where its closing quote is (`end` for a string left
// open).
template <class Line, class String>
void reindent(Sink& out, std::string_view in, Line line, String string) {
  const char* const end = in.data() + in.size();
  int depth = 0;
  for (const char* p = in.data(); p != end; ++p) {
    char c = *p;
    switch (c) {
      case '"':
        p = string(p, end);
        if (p == end) return;
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.room(2);
        out.put(c);
        if (p + 1 != end && p[1] == close) {
          out.put(close);
          ++p;
          break;
        }
        line(++depth);
        break;
      }
      case '}':
      case ']':
        line(--depth);
        out.room(1);
        out.put(c);
        break;
      case ',':
        out.room(1);
        out.put(',');
        line(depth);
        break;
      case ':':
        out.room(2);
        out.put(": ");
        break;
      default: {
        // A number or a literal, copied to the next byte that ends it.
        const char* q = p + 1;
        while (q != end && !structural(*q)) ++q;
        out.room(static_cast<std::size_t>(q - p));
        out.put(p, static_cast<std::size_t>(q - p));
        p = q - 1;
      }
    }
  }
}

std::size_t indentation(int depth) { return depth > 0 ? static_cast<std::size_t>(depth) * 2 : 0; }

}  // namespace

std::string indent(std::string_view in) {
  std::string out;
  {
    Sink sink(out, in.size() + in.size() / 2);
    reindent(
        sink, in, [&](int depth) { LineStart<'\n'>::put(sink, indentation(depth)); },
        [&](const char* p, const char* end) {
          const char* q = string_end(p, end);
          const char* stop = q == end ? end : q + 1;
          sink.room(static_cast<std::size_t>(stop - p));
          sink.put(p, static_cast<std::size_t>(stop - p));
          return q;
        });
  }
  return out;
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Results are shallow records, so the walk may recurse.
void indented_into(Writer& w, const Value& v, int depth) {
  if (const Object* o = v.if_object()) {
    if (o->empty()) return w.raw("{}");
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : *o) {
      if (!first) w.raw(',');
      first = false;
      newline(w.out, depth + 1);
      w.string(key);
      w.raw(": ");
      indented_into(w, value, depth + 1);
    }
    newline(w.out, depth);
    w.raw('}');
  } else if (const Array* a = v.if_array()) {
    if (a->empty()) return w.raw("[]");
    w.raw('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) w.raw(',');
      first = false;
      newline(w.out, depth + 1);
      indented_into(w, e, depth + 1);
    }
    newline(w.out, depth);
    w.raw(']');
  } else {
    w.value(v);
  }
}

}  // namespace

void append_indented_string(std::string& out, std::string_view in) {
  // The indented text is about half as long again as the compact one, and
  // its quotes and backslashes are doubled here.
  Sink sink(out, in.size() * 2 + 64);
  sink.room(1);
  sink.put('"');
  reindent(
      sink, in,
      // A line break of the indented text, as it reads inside a JSON string.
      [&](int depth) { LineStart<'\\', 'n'>::put(sink, indentation(depth)); },
      // A string of the compact text, its quotes and backslashes escaped once
      // more, in the same pass that finds its end; plain runs are copied whole
      // (a control character, which compact JSON does not hold, with them).
      [&](const char* p, const char* end) {
        sink.room(2);
        sink.put("\\\"");
        for (++p;;) {
          const char* q = copy_run(sink, p, end);
          // The most an escape writes.
          sink.room(4);
          if (q == end) return end;
          if (*q == '"') {
            sink.put("\\\"");
            return q;
          }
          sink.put("\\\\");
          if (++q == end) return end;
          if (*q == '"' || *q == '\\') sink.put('\\');
          sink.put(*q);
          p = q + 1;
        }
      });
  sink.room(1);
  sink.put('"');
}

std::expected<std::string, JsonError> write_indented(const Value& value) {
  Writer w;
  w.out.reserve(512);
  indented_into(w, value, 0);
  if (w.failed) return std::unexpected(w.error());
  return std::move(w.out);
}

}  // namespace vantle::json
