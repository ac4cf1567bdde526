// A blocking HTTP client for the server tests that sends exactly the bytes
// it is given and reads the reply until the server closes.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vantle::mcp::testing {

struct RawReply {
  unsigned status = 0;  // 0: the connection closed without a reply
  std::string head;
  std::string body;
};

inline RawReply parse_raw(const std::string& all) {
  RawReply r;
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = static_cast<unsigned>(std::stoi(all.substr(9, 3)));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

// Everything the peer sends until it closes (or the read fails: `ec` says
// how it ended).
inline std::string read_until_closed(boost::asio::ip::tcp::socket& s, boost::system::error_code& ec) {
  std::string all;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) return all;
  }
}

inline RawReply raw_exchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  return parse_raw(read_until_closed(s, ec));
}

inline std::string post_bytes(const std::string& token, const std::string& body, const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " +
         token + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vantle::mcp::testing
