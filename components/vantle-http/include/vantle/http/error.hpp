// The failure of one HTTP exchange: a kind and the detail that goes with it.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantle::http {

struct Error {
  enum class Kind : std::uint8_t {
    invalid_request,      // the request cannot be sent as given (scheme, header value)
    connect,              // name resolution or TCP connection failed
    tls,                  // TLS handshake or certificate verification failed
    timeout,              // a time limit of the request ran out (detail: which)
    io,                   // the connection failed while sending or receiving
    too_large,            // the body (inflated) exceeds the request's limit
    too_many_redirects,   // more redirects than the client follows
    insecure_redirect,    // a redirect from https to http
    insecure_credential,  // a credential would go over plain http to another machine
    decode,               // the body could not be decoded (content coding, or the caller's reader)
  };

  Kind kind;
  std::string detail;

  // One line for users and logs. The decode kind always reads "error
  // decoding response body"; its detail is the cause, kept for logs.
  std::string message() const;
  const std::string& cause() const { return detail; }
};

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>".
std::string status_text(unsigned status);

}  // namespace vantle::http
