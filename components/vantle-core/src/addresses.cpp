// The address rules of drafts and replies.
#include <vantle/core/addresses.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <vantle/base/ascii.hpp>
#include <vantle/base/base64.hpp>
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

namespace {

// Encoded words (=?charset?B|Q?text?=) in a name, as a pasted header line
// holds them; what cannot be decoded stays as written.

std::optional<std::string> decode_q(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_') {
      out += ' ';
    } else if (in[i] == '=') {
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = base::ascii_hex_value(in[i + 1]), lo = base::ascii_hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The text of one encoded word (what lies between "=?" and "?="), or none.
std::optional<std::string> decode_encoded_word(std::string_view word) {
  const auto q1 = word.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= word.size() || word[q1 + 2] != '?') return std::nullopt;
  std::string_view charset = word.substr(0, q1);
  if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  const char encoding = word[q1 + 1];
  const std::string_view text = word.substr(q1 + 3);
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b')
    bytes = base::base64_decode(text, base::Base64Rule::lenient);
  else if (encoding == 'Q' || encoding == 'q')
    bytes = decode_q(text);
  if (!bytes) return std::nullopt;
  if (base::ascii_iequals(charset, "utf-8")) {
    if (!json::valid_utf8(*bytes)) return std::nullopt;
    return bytes;
  }
  if (base::ascii_iequals(charset, "us-ascii")) {
    for (unsigned char c : *bytes)
      if (c >= 0x80) return std::nullopt;
    return bytes;
  }
  if (base::ascii_iequals(charset, "iso-8859-1")) {
    std::string out;
    for (unsigned char c : *bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

// The name with its encoded words decoded; blanks between two of them go.
std::string decode_encoded_words(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  std::size_t blanks_from = std::string::npos;  // where blanks after a decoded word start in `out`
  while (i < name.size()) {
    if (name.compare(i, 2, "=?") == 0) {
      // charset?E?text, then "?=": the text holds no "?" and no blank.
      const auto q1 = name.find('?', i + 2);
      const auto end = q1 == std::string_view::npos || q1 + 3 > name.size() ? std::string_view::npos
                                                                            : name.find("?=", q1 + 3);
      if (end != std::string_view::npos) {
        const std::string_view word = name.substr(i + 2, end - i - 2);
        const bool one_token = std::none_of(word.begin(), word.end(),
                                            [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
        if (auto decoded = one_token ? decode_encoded_word(word) : std::nullopt) {
          if (blanks_from != std::string::npos) out.resize(blanks_from);
          out += *decoded;
          blanks_from = out.size();
          i = end + 2;
          continue;
        }
      }
    }
    const char c = name[i];
    if (c != ' ' && c != '\t') blanks_from = std::string::npos;
    out += c;
    ++i;
  }
  return out;
}

// An at sign, or one of the characters drawn like it (full-width, small).
bool has_at_sign(std::string_view s) {
  return s.find('@') != std::string_view::npos || s.find("\xEF\xBC\xA0") != std::string_view::npos ||
         s.find("\xEF\xB9\xAB") != std::string_view::npos;
}

}  // namespace

std::expected<jmap::EmailAddress, std::string> parse_recipient(std::string_view text) {
  text = json::trim_white_space(text);
  // Without "<" the whole text is the address (a quote in it makes it no
  // plain one).
  if (text.find('<') == std::string_view::npos) return jmap::EmailAddress{std::nullopt, std::string(text)};
  std::string raw_name;
  std::string_view rest;
  const bool quoted = text.starts_with('"');
  if (quoted) {
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      raw_name += text[i];
    }
    if (i == text.size()) return std::unexpected("a quoted name without its closing quote");
    rest = json::trim_white_space(text.substr(i + 1));
    if (!rest.starts_with('<')) return std::unexpected("a quoted name must be followed by <address>");
  } else {
    // The address is the last bracketed part: what comes before it is the
    // name, and must not look like another address.
    const auto lt = text.rfind('<');
    raw_name = text.substr(0, lt);
    rest = text.substr(lt);
  }
  const auto gt = rest.find('>');
  if (gt == std::string_view::npos) return std::unexpected("a < without its closing >");
  if (!json::trim_white_space(rest.substr(gt + 1)).empty()) return std::unexpected("text after the closing >");
  std::string email(json::trim_white_space(rest.substr(1, gt - 1)));

  // A control is the graver fault: it could end the header line.
  const std::string_view trimmed = json::trim_white_space(raw_name);
  if (has_forbidden_control(trimmed)) return std::unexpected("a name holds a control character");
  const std::string decoded = decode_encoded_words(trimmed);
  if (has_forbidden_control(decoded)) return std::unexpected("a name holds a control character");
  const std::string_view name = json::trim_white_space(decoded);
  // A name that is the address itself says nothing more; any other name
  // with an at sign would show an address that is not the one written to.
  if (base::ascii_iequals(name, email)) return jmap::EmailAddress{std::nullopt, std::move(email)};
  if (has_at_sign(name)) return std::unexpected("a name holds address text");
  if (!quoted && trimmed.find_first_of("<>\"") != std::string_view::npos)
    return std::unexpected("a name holds address text; put it in double quotes");
  return jmap::EmailAddress{name.empty() ? std::nullopt : std::optional<std::string>(name), std::move(email)};
}

}  // namespace vantle::core
