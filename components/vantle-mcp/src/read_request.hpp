// Reading one HTTP request of a connection with the server's time-outs:
// the bytes already buffered are parsed at once, and the stream is waited
// on only for what is still missing. Beast's reads complete through the
// executor even when nothing needs waiting for, which on a busy runtime
// hands every request to another thread once or twice more. Internal to
// the server (and its benchmark's reference, which reads the same way).
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace vantle::mcp::detail {

// Parses what `buffer` holds into `parser`, consuming it; the parser's
// error, none when it only needs more.
template <class Parser>
boost::system::error_code parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (buffer.size() != 0 && !parser.is_done()) {
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec == boost::beast::http::error::need_more) return {};
    if (ec || n == 0) break;
  }
  return ec;
}

// One request into `parser` (eager, with its limits set). A kept-alive
// connection (`first` false) may wait for the request's first bytes as long
// as `read_timeout`; from then on (and for a connection's first request
// from the start) its whole head must come within `head_timeout`, and the
// body within `read_timeout` after the head.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_request(boost::beast::tcp_stream& stream,
                                                               boost::beast::flat_buffer& buffer, Parser& parser,
                                                               bool first, std::chrono::milliseconds head_timeout,
                                                               std::chrono::milliseconds read_timeout) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  parser.eager(true);
  stream.expires_after(first ? head_timeout : read_timeout);
  if (buffer.size() == 0) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
    if (ec == boost::asio::error::eof) co_return boost::beast::http::error::end_of_stream;
    if (ec) co_return ec;
    buffer.commit(n);
  }
  if (!first) stream.expires_after(head_timeout);
  if (auto ec = parse_buffered(parser, buffer)) co_return ec;
  if (!parser.is_header_done()) {
    auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return ec;
  }
  if (!parser.is_done()) {
    stream.expires_after(read_timeout);
    auto [ec, n] = co_await boost::beast::http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace vantle::mcp::detail
