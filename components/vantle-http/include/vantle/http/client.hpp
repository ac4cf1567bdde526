// The HTTP/1.1 client every remote interface of the program goes through:
// TLS verified against the system store (host name check, SNI), keep-alive
// connections reused per origin, gzip replies, redirects, time limits, body
// caps, and streamed bodies for event streams.
// A shared handle: any task on the executor's context may send at once; each
// exchange runs on its connection's strand. REQUIRES: the client and every
// Stream die before their io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/http/error.hpp>
#include <vantle/http/message.hpp>

namespace vantle::http {

struct ClientOptions {
  // TCP and TLS set-up of one new connection.
  std::chrono::milliseconds connect_timeout{10'000};
  // Redirects followed for one request (301, 302, 303, 307, 308).
  int max_redirects = 10;
  // Idle keep-alive connections kept per origin, and how long one is kept.
  std::size_t max_idle_per_origin = 16;
  std::chrono::milliseconds idle_connection_lifetime{55'000};
  // TCP keep-alive probes, so a peer that vanished is noticed on a silent
  // stream: first probe after `keepalive_idle`, then every `keepalive_interval`.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 3;
  // Ask for gzip replies and inflate them.
  bool accept_gzip = true;
  // Trust anchors in PEM added to the system store (tests trust their own CA).
  std::string extra_ca_pem;
};

class HttpClient;

// The body of a reply read as it arrives. Movable; used by one task at a
// time. Destroying it closes the connection.
class Stream {
 public:
  Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const Response& response() const { return head_; }

  // The next decoded bytes: a non-empty chunk, std::nullopt at the end of the
  // body, or an error (timeout with detail "stream idle" when no byte came
  // within the request's idle time-out, "request" once the request's whole
  // time-out has run out).
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> read();

 private:
  friend class HttpClient;
  struct Impl;
  Response head_;
  std::unique_ptr<Impl> impl_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails with invalid_request when the TLS context cannot be set up (for
  // example an unreadable extra CA).
  static std::expected<std::shared_ptr<HttpClient>, Error> create(boost::asio::any_io_executor ex,
                                                                  ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Any status is a Response;
  // errors are transport failures, limits and refused credentials/redirects.
  // Cancelling the awaiting task aborts the exchange (operation_aborted is
  // thrown, as for any Asio wait).
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

  // Sends the request and returns once the reply's head has arrived; the body
  // is then read through the Stream. Redirects are followed as for send.
  boost::asio::awaitable<std::expected<Stream, Error>> open_stream(Request request);

  const ClientOptions& options() const;

  // What went over the wire so far, for benchmarks and tests: requests
  // written, reply bytes read by send() and for stream heads (as received,
  // before inflating; stream bodies are not counted) and connections opened.
  struct Stats {
    std::uint64_t requests = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t connections = 0;
  };
  Stats stats() const;
  std::size_t TEST_connections_opened() const { return static_cast<std::size_t>(stats().connections); }

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::http
