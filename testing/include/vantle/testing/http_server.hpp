// A loopback HTTP/1.1 server for tests: plain or TLS (with a CA made at
// start-up), routes scripted per test, every request recorded, and fault
// knobs on each reply (latency, held or reset connections, streamed pieces,
// gzip, extra headers). The fake JMAP and mail-service servers build on it.
// Runs on a thread of its own; any test thread may script it and read the
// records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantle::testing {

struct RecordedRequest {
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::size_t index = 0;       // 0 for the first request the server saw
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string sni;  // TLS server name the client sent, empty when none

  std::string path() const { return target.substr(0, target.find('?')); }
  // Case-insensitive; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

// One part of a streamed body: written after `delay`, as one chunk.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// A streamed body fed while the connection is open: the server writes each
// piece as a chunk soon after it is pushed. Any thread may push or end it.
class LiveStream {
 public:
  void push(std::string bytes);
  // Ends the body (the final chunk is written).
  void end();
  // Takes what was pushed since the last call; `ended` tells whether end()
  // was called and everything has been taken.
  std::vector<std::string> take(bool& ended);

 private:
  std::mutex mutex_;
  std::vector<std::string> pending_;
  bool ended_ = false;
};

struct Reply {
  enum class Fault {
    none,
    hold,   // read the request, never answer; the connection stays open
    reset,  // read the request, then reset the connection (RST)
    close,  // read the request, then close the connection without an answer
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  Fault fault = Fault::none;
  bool gzip = false;  // compress the body and say so in Content-Encoding
  // A streamed body: chunked, one chunk per piece, `body` ignored. With
  // keep_open the stream never ends (until the client leaves or the server
  // stops).
  std::vector<Piece> pieces;
  bool keep_open = false;
  // After the pieces: a body fed live (keep_open is implied until it ends).
  std::shared_ptr<LiveStream> live;
  bool close_connection = false;  // "Connection: close" and close after the reply

  static Reply json(std::string body, unsigned status = 200);
  static Reply text(unsigned status, std::string body = {});
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  bool tls = false;
  // Names and IP addresses the server certificate is valid for.
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
  // The loopback port to listen on; 0: any free one.
  std::uint16_t port = 0;
};

class HttpServer {
 public:
  // Throws when the port cannot be bound.
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes match the path exactly (query ignored); an empty method matches
  // any. Later routes win over earlier ones for the same method and path.
  // Unrouted requests get 404.
  void route(std::string method, std::string path, Handler handler);
  // Called for every request before the routes; a reply it returns is used
  // instead of the route's (for faults that hit "request k").
  void set_interceptor(std::function<std::optional<Reply>(const RecordedRequest&)> interceptor);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://…".
  std::string base_url() const;
  // The CA that signed the server certificate, in PEM (TLS only).
  const std::string& ca_pem() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  // The most requests that were being answered at the same moment.
  std::size_t max_in_flight() const;
  void clear_requests();

  // The server as if killed and started again, its routes and records
  // kept: go_down() closes the listener (new connections are refused) and
  // resets every open connection, an answer under way included; come_back()
  // listens on the same port again. Any thread, a route's handler included.
  void go_down();
  void come_back();

  // Ends every connection and the server thread; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::testing
