// Re-indenting compact JSON: a walk over the bytes that copies strings
// whole and breaks lines around container brackets and commas.
#include <vantle/mcp/pretty.hpp>

#include <vantle/json/detail/reader.hpp>

namespace vantle::mcp {

namespace {

// The end of the string whose opening quote is at `p`: its closing quote,
// or `end` for a string left open. Runs without a quote or backslash are
// skipped whole.
const char* string_end(const char* p, const char* end) {
  for (++p;;) {
    p = json::detail::string_stop(p, end);
    if (p == end || *p == '"') return p;
    p += *p == '\\' && p + 1 != end ? 2 : 1;
  }
}

// The walk over compact JSON: strings are handed on whole, line breaks
// come around container brackets and after commas, ": " after keys.
// `line(depth)` writes a line break and the indentation, `token(text)` a
// string with its quotes.
template <class Line, class Token>
void reindent(std::string& out, std::string_view in, Line line, Token token) {
  const char* const end = in.data() + in.size();
  int depth = 0;
  for (const char* p = in.data(); p != end; ++p) {
    char c = *p;
    switch (c) {
      case '"': {
        const char* q = string_end(p, end);
        const char* stop = q == end ? end : q + 1;
        token(std::string_view(p, static_cast<std::size_t>(stop - p)));
        if (q == end) return;
        p = q;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        if (p + 1 != end && p[1] == close) {
          out.push_back(close);
          ++p;
          break;
        }
        line(++depth);
        break;
      }
      case '}':
      case ']':
        line(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        line(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default: {
        // A number or a literal, copied to the next byte that ends it.
        const char* q = p + 1;
        while (q != end && *q != ',' && *q != '}' && *q != ']' && *q != ':' && *q != '"' && *q != '{' && *q != '[') ++q;
        out.append(p, q);
        p = q - 1;
      }
    }
  }
}

}  // namespace

std::string pretty_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  reindent(
      out, in,
      [&](int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
      },
      [&](std::string_view text) { out.append(text); });
  return out;
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Results are shallow records, so the walk may recurse.
void write_pretty(json::detail::TextWriter& w, const json::Value& v, int depth) {
  if (const json::Object* o = v.if_object()) {
    if (o->empty()) return w.raw("{}");
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : *o) {
      if (!first) w.raw(',');
      first = false;
      newline(w.out, depth + 1);
      w.string(key);
      w.raw(": ");
      write_pretty(w, value, depth + 1);
    }
    newline(w.out, depth);
    w.raw('}');
  } else if (const json::Array* a = v.if_array()) {
    if (a->empty()) return w.raw("[]");
    w.raw('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) w.raw(',');
      first = false;
      newline(w.out, depth + 1);
      write_pretty(w, e, depth + 1);
    }
    newline(w.out, depth);
    w.raw(']');
  } else {
    w.value(v);
  }
}

}  // namespace

void append_pretty_json_string(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size() * 2 + 2);
  out.push_back('"');
  reindent(
      out, in,
      // A line break of the indented text, as it reads inside a JSON string.
      [&](int depth) {
        out.append("\\n");
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
      },
      // A string of the compact text, its quotes and backslashes escaped once
      // more; plain runs are copied whole.
      [&](std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        for (;;) {
          const char* q = json::detail::string_stop(p, end);
          out.append(p, q);
          if (q == end) break;
          if (*q == '"' || *q == '\\') out.push_back('\\');
          out.push_back(*q);
          p = q + 1;
        }
      });
  out.push_back('"');
}

std::optional<std::string> pretty_json_text(const json::Value& value) {
  json::detail::TextWriter w;
  w.out.reserve(512);
  write_pretty(w, value, 0);
  if (w.failed) return std::nullopt;
  return std::move(w.out);
}

}  // namespace vantle::mcp
