// A loopback TCP server for the fuzz targets of the HTTP readers: each call
// of serve() accepts one connection, reads the request (head and a body of
// the Content-Length it names), writes the given bytes as the whole reply
// and closes. Nothing of Beast: the reply is exactly the fuzzer's bytes.
// One io_context, one thread.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantle::fuzz {

class OneReplyServer {
 public:
  explicit OneReplyServer(boost::asio::io_context& io)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  boost::asio::awaitable<void> serve(std::string reply) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string request;
    const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The request's body is read too: closing with unread bytes would reset
    // the connection and lose the reply before the client reads it.
    const std::size_t length = content_length(std::string_view(request).substr(0, head));
    if (request.size() < head + length) {
      std::string rest(head + length - request.size(), '\0');
      co_await asio::async_read(socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Waits for the client to close its side, so that the reply is never cut
    // by a reset.
    char byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  static std::size_t content_length(std::string_view head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
      at += 2;
      std::string_view line = head.substr(at, head.find("\r\n", at) - at);
      constexpr std::string_view name = "content-length:";
      if (line.size() < name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      if (!same) continue;
      std::size_t n = 0;
      for (char c : line.substr(name.size()))
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::size_t>(c - '0');
      return n;
    }
    return 0;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace vantle::fuzz
