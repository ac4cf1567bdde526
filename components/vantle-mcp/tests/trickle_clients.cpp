// A helper process for the server tests: once a byte comes on stdin, opens
// N connections to 127.0.0.1:PORT and sends each half a request head,
// writes one byte to stdout, and holds them until stdin closes. A process
// of its own, so that its sockets do not count against the test's limits.
//   vantle_mcp_trickle_clients PORT N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int n = std::atoi(argv[2]);
  static const char half[] = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty";
  char b = 0;
  if (::read(0, &b, 1) != 1) return 1;
  std::vector<int> sockets;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    if (::write(fd, half, sizeof half - 1) < 0) return 1;
    sockets.push_back(fd);
  }
  if (::write(1, &b, 1) != 1) return 1;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}
