// The excerpt of an error reply's body and the bounded read of a body.
#include <vantle/http/error_body.hpp>

#include <vantle/json/unicode.hpp>

namespace vantle::http {

std::string error_body_excerpt(std::string_view body) {
  // Only the part that can be kept is looked at: a cut in the middle of a
  // sequence is replaced below and then cut off with the rest.
  const bool cut = body.size() > kErrorExcerptBytes;
  std::string text = json::with_replacement_characters(body.substr(0, cut ? kErrorExcerptBytes + 3 : body.size()));
  if (!cut && text.size() <= kErrorExcerptBytes) return text;
  std::size_t end = kErrorExcerptBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "\u2026";
  return text;
}

boost::asio::awaitable<std::expected<BodyPrefix, Error>> read_body_prefix(Stream& stream, std::size_t limit) {
  BodyPrefix out;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    const std::string& bytes = **chunk;
    if (out.text.size() + bytes.size() > limit) {
      out.text.append(bytes, 0, limit - out.text.size());
      out.truncated = true;
      co_return out;
    }
    out.text += bytes;
  }
}

}  // namespace vantle::http
