// The address rules of drafts and replies.
#include <vantle/core/addresses.hpp>

#include <algorithm>

#include <vantle/base/ascii.hpp>
#include <vantle/json/unicode.hpp>

namespace vantle::core {

namespace {

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = json::decode_utf8(s, i, cp);
    if (n != 0 && json::is_white_space(cp)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

// The length of the character at `i` (1 for a byte that is not UTF-8) and
// whether it is forbidden.
std::size_t char_at(std::string_view s, std::size_t i, bool& forbidden) {
  const unsigned char u = static_cast<unsigned char>(s[i]);
  if (u < 0x80) {
    forbidden = (u < 0x20 && u != '\t') || u == 0x7F;
    return 1;
  }
  char32_t cp = 0;
  const std::size_t n = json::decode_utf8(s, i, cp);
  forbidden = n == 0 || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
  return n == 0 ? 1 : n;
}

}  // namespace

bool is_plain_address(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const auto at = a.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return false;
  }
  return !has_white_space(a);
}

bool has_forbidden_control(std::string_view s) {
  bool forbidden = false;
  for (std::size_t i = 0; i < s.size() && !forbidden;) i += char_at(s, i, forbidden);
  return forbidden;
}

std::string without_forbidden_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool forbidden = false;
    const std::size_t n = char_at(s, i, forbidden);
    if (!forbidden) out.append(s, i, n);
    i += n;
  }
  return out;
}

jmap::EmailAddress account_address(std::string_view text) {
  const auto lt = text.rfind('<');
  if (lt != std::string_view::npos) {
    const auto gt = text.find('>', lt);
    if (gt != std::string_view::npos) {
      const std::string_view inner = json::trim_white_space(text.substr(lt + 1, gt - lt - 1));
      if (inner.find('@') != std::string_view::npos && !has_white_space(inner)) {
        const std::string_view name = json::trim_white_space(text.substr(0, lt));
        return {name.empty() ? std::nullopt : std::optional<std::string>(name), std::string(inner)};
      }
    }
  }
  return {std::nullopt, std::string(json::trim_white_space(text))};
}

std::set<std::string> own_addresses(const std::vector<store::Account>& accounts) {
  std::set<std::string> own;
  for (const store::Account& a : accounts) {
    const jmap::EmailAddress parsed = account_address(a.name);
    if (parsed.email.find('@') != std::string::npos) own.insert(base::ascii_lower(parsed.email));
  }
  return own;
}

std::expected<jmap::EmailAddress, std::string> parse_recipient(std::string_view text) {
  text = json::trim_white_space(text);
  // Without "<" the whole text is the address (a quote in it makes it no
  // plain one).
  if (text.find('<') == std::string_view::npos) return jmap::EmailAddress{std::nullopt, std::string(text)};
  std::optional<std::string> name;
  std::string_view rest = text;
  if (text.starts_with('"')) {
    std::string quoted;
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      quoted += text[i];
    }
    if (i == text.size()) return std::unexpected("a quoted name without its closing quote");
    rest = json::trim_white_space(text.substr(i + 1));
    if (!rest.starts_with('<')) return std::unexpected("a quoted name must be followed by <address>");
    const std::string_view trimmed = json::trim_white_space(quoted);
    if (!trimmed.empty()) name.emplace(trimmed);
  } else {
    const auto lt = text.find('<');
    const std::string_view n = json::trim_white_space(text.substr(0, lt));
    // A control is the graver fault: it could end the header line.
    if (has_forbidden_control(n)) return std::unexpected("a name holds a control character");
    if (n.find_first_of("<>@\"") != std::string_view::npos)
      return std::unexpected("a name holds address text; put it in double quotes");
    if (!n.empty()) name.emplace(n);
    rest = text.substr(lt);
  }
  const auto gt = rest.find('>');
  if (gt == std::string_view::npos) return std::unexpected("a < without its closing >");
  if (!json::trim_white_space(rest.substr(gt + 1)).empty()) return std::unexpected("text after the closing >");
  return jmap::EmailAddress{std::move(name), std::string(json::trim_white_space(rest.substr(1, gt - 1)))};
}

}  // namespace vantle::core
