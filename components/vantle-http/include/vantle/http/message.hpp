// The records of one HTTP exchange as callers see them: no transport types.
// Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/base/secret.hpp>
#include <vantle/http/url.hpp>

namespace vantle::http {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive lookup in a header list; nullptr when absent.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  Url url;
  std::vector<Header> headers;
  // A credential sent as the Authorization header. It goes only over https,
  // or plain http to a loopback host; a redirect to another origin drops it.
  std::optional<base::Secret> authorization;
  std::string body;

  // Whole exchange, from the first connection attempt to the last body byte,
  // redirects included, for a stream's body as for send's. None: only the
  // client's connect limit applies.
  std::optional<std::chrono::milliseconds> timeout;
  // Longest wait for any byte of the reply, or between two chunks of a
  // stream. None: no idle limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The most body bytes accepted after decompression (send only).
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  bool follow_redirects = true;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  // The decoded body (send), empty for a stream.
  std::string body;
  // Where the reply came from after redirects.
  Url url;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status <= 299; }
};

}  // namespace vantle::http
