// Base64 both ways.
#include <vantle/base/base64.hpp>

#include <cstddef>
#include <cstdint>

namespace vantle::base {

namespace {

// Turns bytes into padded base64 text and back. Both directions work on groups of three bytes and
// four symbols, gathered as 24 bits in one integer, and handle a short last group separately.
// Encoding indexes this table while decoding reverses it by character ranges, so the two must
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 symbol, or -1.
constexpr int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended over the
    // other bits.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives symbols 19 and 16, hence
    // "TQ==".
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Rule rule) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;  // symbols read of the group under way
  int last = 0;   // the value of the last symbol read
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) return std::nullopt;
    last = v;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  const std::size_t padding = text.size() - i;
  // Nothing but '=' may follow the first '='. Unless the rule is canonical, any number of them
  // passes, even none.
  for (; i < text.size(); ++i)
    if (text[i] != '=') return std::nullopt;
  // One symbol carries six bits, too few for a byte.
  if (count == 1) return std::nullopt;
  if (rule == Base64Rule::canonical) {
    // Two symbols left need "==", three need "=", a whole group none.
    const std::size_t needed = count == 0 ? 0 : 4 - static_cast<std::size_t>(count);
    if (padding != needed) return std::nullopt;
    // The low four bits of the second symbol reach no byte: "TR==" would decode to the same byte
    // as "TQ==", so the canonical rule refuses it.
    if (count == 2 && (last & 0x0F) != 0) return std::nullopt;
    if (count == 3 && (last & 0x03) != 0) return std::nullopt;
  }
  // Of the 12 bits held, the top 8 are the byte: "TQ" gives 1232, and 1232 >> 4 is 0x4D.
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

}  // namespace vantle::base
