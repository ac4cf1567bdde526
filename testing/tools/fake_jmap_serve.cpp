// A fake JMAP server with generated mail on a loopback port, for trying a
// client from outside the process (such as the sync benchmark's real-server
// mode). Prints the session URL, then serves until SIGINT or SIGTERM.
//   fake_jmap_serve --token-file FILE [--emails N] [--port P]
// The server accepts only the bearer key in FILE (never given on the
// command line); port 0 (the default) takes any free one.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <vantle/testing/command_line.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/generated_mail.hpp>

namespace {

std::optional<std::string> read_token(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

int usage(const char* why) {
  std::fprintf(stderr, "fake_jmap_serve: %s\nusage: fake_jmap_serve --token-file FILE [--emails N] [--port P]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t emails = 1000;
  std::uint16_t port = 0;
  std::optional<std::string> token_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("every flag takes a value");
    const std::string_view value = argv[++i];
    if (arg == "--emails") {
      auto n = vantle::testing::number_argument<std::size_t>(value);
      if (!n) return usage("--emails takes a number");
      emails = *n;
    } else if (arg == "--port") {
      auto p = vantle::testing::number_argument<std::uint16_t>(value);
      if (!p) return usage("--port takes a port number");
      port = *p;
    } else if (arg == "--token-file") {
      token_file = std::string(value);
    } else {
      return usage("unknown flag");
    }
  }
  if (!token_file) return usage("--token-file is required");
  const auto token = read_token(*token_file);
  if (!token) return usage("cannot read the token file");
  if (token->empty()) return usage("the token file is empty");

  // Blocked before the server's thread starts, so that only sigwait below
  // takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    vantle::testing::FakeJmapServer server({.port = port});
    server.require_bearer(*token);
    vantle::testing::put_generated_mail(server, emails);
    std::printf("%s/jmap/session\n", server.base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_jmap_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
