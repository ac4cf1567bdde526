// JSON Pointer escaping and resolution.
#include <vantle/json/pointer.hpp>

#include <charconv>

namespace vantle::json {

// Works byte by byte on the input, so the "~" an escape brings in is not escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {
// One reference token unescaped; false when a "~" is not followed by 0 or 1.
bool unescape_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    // A "~" that ends the token has no byte after it to read.
    if (i + 1 == token.size()) return false;
    char n = token[++i];
    if (n == '0') {
      out.push_back('~');
    } else if (n == '1') {
      out.push_back('/');
    } else {
      return false;
    }
  }
  return true;
}
}  // namespace

// The empty pointer is the root itself, while "/" looks up an empty key in it.
const Value* find_pointer(const Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  const Value* at = &root;
  std::string token;
  std::size_t pos = 1;
  for (;;) {
    std::size_t next = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // Unescaping comes after the split at "/", so a "~1" inside a token is part of the key and
    // separates nothing.
    if (!unescape_token(raw, token)) return nullptr;
    if (const Object* o = at->if_object()) {
      at = o->find(token);
    } else if (const Array* a = at->if_array()) {
      std::size_t index = 0;
      // An index has one spelling: "0" passes, "01" and an empty token do not.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      auto r = std::from_chars(token.data(), token.data() + token.size(), index);
      // For "1x" from_chars succeeds but stops at the "x", so the end of the parse is checked too.
      if (r.ec != std::errc() || r.ptr != token.data() + token.size() || index >= a->size()) return nullptr;
      at = &(*a)[index];
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
    if (next == std::string_view::npos) return at;
    pos = next + 1;
  }
}

}  // namespace vantle::json
