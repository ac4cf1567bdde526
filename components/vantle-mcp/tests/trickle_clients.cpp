// A helper process for the server tests: once a byte comes on stdin, opens
// N connections to 127.0.0.1:PORT, writes one byte to stdout, and holds them
// until stdin closes. A process of its own, so that its sockets do not count
// against the test's limits, and its writes never wait on the server.
//   vantle_mcp_trickle_clients PORT N
//     each connection sends half a request head, then nothing;
//   vantle_mcp_trickle_clients PORT N pipeline BYTES [TOKEN]
//     each connection sends up to BYTES of requests (without a token, or
//     with TOKEN), one after another, as fast as the server takes them, and
//     never reads; a second byte on stdout says the server has closed all N,
//     and more connections come and go beside them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// `receive_buffer` 0 leaves the system's receive buffer; a small one makes
// the server's replies back up at once, as they do with a client that never
// reads on a machine with less memory.
int connect_to(const sockaddr_in& addr, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Pipeliner {
  int fd;
  std::size_t sent = 0;
};

// Writes what the socket takes at once of the rest of `bytes`.
void pump(Pipeliner& p, const std::string& bytes) {
  while (p.sent < bytes.size()) {
    ssize_t n = ::send(p.fd, bytes.data() + p.sent, bytes.size() - p.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    p.sent += static_cast<std::size_t>(n);
  }
}

// The first `n` connections stay open for as long as the server keeps them;
// once the server has closed its side of every one of them, a second byte
// goes to stdout. Beside them, a new connection every few milliseconds
// takes the place of the oldest of the last few.
int pipeline(const sockaddr_in& addr, int n, std::size_t bytes, const std::string& token) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string auth = token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
  const std::string one = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  std::string all;
  while (all.size() < bytes) all += one;
  std::vector<Pipeliner> first;
  std::vector<bool> ended;
  std::deque<Pipeliner> churn;
  constexpr std::size_t churned = 16;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(addr, 4096);
    if (fd < 0) return 1;
    first.push_back({fd});
    pump(first.back(), all);
  }
  ended.assign(first.size(), false);
  char b = 1;
  if (::write(1, &b, 1) != 1) return 1;
  bool told = false;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 5) > 0) {
      if (::read(0, &b, 1) <= 0) break;
    }
    std::size_t left = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (ended[i]) continue;
      pollfd p{first[i].fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        ended[i] = true;
      } else {
        pump(first[i], all);
        ++left;
      }
    }
    if (left == 0 && !told) {
      told = true;
      if (::write(1, &b, 1) != 1) return 1;
    }
    for (auto& p : churn) pump(p, all);
    if (int fd = connect_to(addr, 4096); fd >= 0) {
      churn.push_back({fd});
      pump(churn.back(), all);
    }
    if (churn.size() > churned) {
      ::close(churn.front().fd);
      churn.pop_front();
    }
  }
  for (auto& p : first) ::close(p.fd);
  for (auto& p : churn) ::close(p.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5 && argc != 6) return 2;
  const sockaddr_in addr = loopback(std::atoi(argv[1]));
  const int n = std::atoi(argv[2]);
  char b = 0;
  if (::read(0, &b, 1) != 1) return 1;
  if (argc >= 5) {
    if (std::strcmp(argv[3], "pipeline") != 0) return 2;
    return pipeline(addr, n, static_cast<std::size_t>(std::atoll(argv[4])), argc == 6 ? argv[5] : "");
  }
  static const char half[] = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty";
  std::deque<int> sockets;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(addr);
    if (fd < 0 || ::write(fd, half, sizeof half - 1) < 0) return 1;
    sockets.push_back(fd);
  }
  if (::write(1, &b, 1) != 1) return 1;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}
