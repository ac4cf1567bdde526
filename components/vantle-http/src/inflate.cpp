// gzip replies inflated through zlib.
#include "inflate.hpp"

#include <array>

namespace vantle::http::detail {

GzipInflater::GzipInflater() { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

GzipInflater::~GzipInflater() {
  if (ready_) inflateEnd(&z_);
}

std::expected<void, GzipInflater::Fault> GzipInflater::feed(std::string_view in, std::string& out, std::size_t cap) {
  if (!ready_) return std::unexpected(Fault{false, "zlib could not be initialised"});
  std::array<unsigned char, 32 * 1024> chunk;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (finished_) {
      if (z_.avail_in == 0) break;
      // Concatenated gzip members form one body (RFC 1952).
      if (inflateReset(&z_) != Z_OK) return std::unexpected(Fault{false, "corrupt gzip data"});
      finished_ = false;
    }
    z_.next_out = chunk.data();
    z_.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return std::unexpected(Fault{false, z_.msg ? z_.msg : "corrupt gzip data"});
    const std::size_t n = chunk.size() - z_.avail_out;
    // The cap is on inflated bytes: a small compressed body may expand a
    // thousandfold.
    if (produced_ + n > cap) return std::unexpected(Fault{true, {}});
    produced_ += n;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      continue;
    }
    // Output space left over and no error: zlib has used all it can for now.
    if (z_.avail_out != 0 || rc == Z_BUF_ERROR) break;
  }
  return {};
}

}  // namespace vantle::http::detail
