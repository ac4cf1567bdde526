// The address rules of drafts and replies.
#include <vantle/core/addresses.hpp>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `s` holds only characters a mailbox may hold beside the ASCII
// ones `ascii_allowed` accepts: any other character of UTF-8 (RFC 6532),
// but no blank of any kind, no control and no line or paragraph separator.
template <class Allowed>
bool only_mailbox_characters(std::string_view s, Allowed&& ascii_allowed) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      if (!ascii_allowed(s[i])) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = json::decode_utf8(s, i, cp);
    if (n == 0 || json::is_white_space(cp) || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += n;
  }
  return true;
}

// RFC 5322's atext: letters, digits and !#$%&'*+-/=?^_`{|}~.
bool atext(char c) {
  return ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot-atom: runs of `allowed` apart by single dots, none empty.
template <class Part>
bool dotted(std::string_view s, Part&& part) {
  for (std::size_t begin = 0;;) {
    const std::size_t dot = s.find('.', begin);
    if (!part(s.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin))) return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

}  // namespace

bool is_plain_address(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const auto at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  const bool local_ok = dotted(
      local, [](std::string_view atom) { return !atom.empty() && only_mailbox_characters(atom, atext); });
  if (!local_ok) return false;
  // A host name of two labels at least (a name of one reaches no one on the
  // internet), each of letters, digits and hyphens inside, or of other
  // scripts (IDNA); the last not a number.
  std::size_t labels = 0;
  std::string_view last;
  const bool domain_ok = dotted(domain, [&](std::string_view label) {
    ++labels;
    last = label;
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           only_mailbox_characters(label, [](char c) { return ascii_alnum(c) || c == '-'; });
  });
  return domain_ok && labels >= 2 &&
         !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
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

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// A charset name as RFC 2047 writes one: a token of letters, digits and a
// few marks (never ICU's option syntax, "name,option=value").
bool charset_token(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
  });
}

Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  // Bytes that are no text in the charset leave the word as written.
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return U_FAILURE(status) ? nullptr : std::move(c);
}

// `bytes` in the charset of that name (any name or alias ICU knows) as
// UTF-8; none for a charset ICU does not convert, or bytes that are not text
// in it. A declared ISO-8859-1 is read as windows-1252, as mail readers do:
// such mail is mostly Windows text, whose quotes at 0x93 and 0x94 would be
// C1 controls in ISO-8859-1.
std::optional<std::string> from_charset(std::string_view charset, std::string_view bytes) {
  if (!charset_token(charset)) return std::nullopt;
  Converter converter = open_converter(std::string(charset).c_str());
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  if (std::string_view(ucnv_getName(converter.get(), &status)) == "ISO-8859-1") {
    converter = open_converter("windows-1252");
    if (!converter) return std::nullopt;
  }
  if (bytes.empty()) return std::string();
  std::vector<UChar> units(bytes.size() * 2 + 1);
  auto to_units = [&](UErrorCode& status) {  // resets the converter first
    return ucnv_toUChars(converter.get(), units.data(), static_cast<std::int32_t>(units.size()), bytes.data(),
                         static_cast<std::int32_t>(bytes.size()), &status);
  };
  status = U_ZERO_ERROR;
  std::int32_t n = to_units(status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = to_units(status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, units.data(), n, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, units.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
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
  return from_charset(charset, *bytes);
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

// The address a mailto link names ("mailto:ada@example.com", RFC 6068): its
// fields after "?" dropped, %-escapes of UTF-8 decoded (left as written when
// they are not). Any other text is the address itself. A link of several
// addresses stays one text, which is no plain address.
std::string address_from_link(std::string_view text) {
  if (!base::ascii_istarts_with(text, "mailto:")) return std::string(text);
  std::string_view to = text.substr(7);
  to = to.substr(0, to.find('?'));
  std::string out;
  for (std::size_t i = 0; i < to.size(); ++i) {
    const int hi = to[i] == '%' && i + 2 < to.size() ? base::ascii_hex_value(to[i + 1]) : -1;
    const int lo = hi >= 0 ? base::ascii_hex_value(to[i + 2]) : -1;
    if (lo < 0) {
      out += to[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return json::valid_utf8(out) ? out : std::string(to);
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
  // plain one), or the link that names it.
  if (text.find('<') == std::string_view::npos) return jmap::EmailAddress{std::nullopt, address_from_link(text)};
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
  std::string email = address_from_link(json::trim_white_space(rest.substr(1, gt - 1)));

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
