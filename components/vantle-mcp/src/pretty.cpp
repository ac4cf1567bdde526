// Re-indenting compact JSON: a walk over the bytes that copies strings
// whole and breaks lines around container brackets and commas.
#include <vantle/mcp/pretty.hpp>

#include <vantle/json/detail/reader.hpp>

namespace vantle::mcp {

std::string pretty_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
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
  int depth = 0;
  // A line break of the indented text, as it reads inside a JSON string.
  auto newline = [&] {
    out.append("\\n");
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // A string of the compact text, its quotes and backslashes escaped
        // once more; plain runs are copied whole.
        out.append("\\\"");
        std::size_t j = i + 1;
        for (;;) {
          std::size_t run = j;
          while (j < in.size() && in[j] != '"' && in[j] != '\\') ++j;
          out.append(in.substr(run, j - run));
          if (j >= in.size() || in[j] == '"') break;
          out.append("\\\\");
          if (++j < in.size()) {
            out.append(in[j] == '"' ? std::string_view("\\\"") : in[j] == '\\' ? std::string_view("\\\\") : in.substr(j, 1));
            ++j;
          }
        }
        out.append("\\\"");
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(close);
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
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
