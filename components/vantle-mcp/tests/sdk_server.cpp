// The agent-access server over the fake agent, for clients outside the
// process (the SDK interoperability tests). Usage: vantle_mcp_sdk_server
// <token> [require-token 0|1]. Prints the endpoint URL on one line, serves
// until its standard input closes, then stops.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/log.hpp>
#include <vantle/mcp/server.hpp>

#include "fake_agent.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace vantle::mcp;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <token> [require-token 0|1]\n", argv[0]);
    return 2;
  }
  // Standard output carries the URL alone; log lines go to standard error.
  vantle::base::install_logging(vantle::base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                                [](vantle::base::Level, std::string_view line) {
                                  std::fwrite(line.data(), 1, line.size(), stderr);
                                  std::fputc('\n', stderr);
                                });
  McpConfig config = McpConfig::defaults();
  config.enabled = true;
  config.port = 0;
  config.token = argv[1];
  config.require_token = argc < 3 || std::string(argv[2]) != "0";
  config.scopes = {true, true, false};

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto server = ServerHandle::start(io.get_executor(), config, testing::fake_agent, std::nullopt, ServerOptions{});
  int rc = 0;
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    rc = 1;
  } else {
    std::printf("%s\n", (*server)->url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    asio::co_spawn(io, (*server)->stop(), asio::use_future).get();
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return rc;
}
