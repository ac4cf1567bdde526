// Helpers shared by the JMAP client's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/jmap/arguments.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::jmap::test {

inline const std::string kAccount = "alice@example.test";

inline std::string read_fixture(const char* name) {
  std::ifstream in(std::filesystem::path(VANTLE_JMAP_FIXTURES) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Argument records are filled by assignment: their members carry no
// defaults, so designated initialisers would leave some unnamed.
inline GetArgs get_args(std::optional<std::vector<std::string>> ids = std::nullopt) {
  GetArgs a;
  a.account_id = kAccount;
  a.ids = std::move(ids);
  return a;
}

inline std::shared_ptr<JmapClient> connect_client(boost::asio::io_context& io, testing::FakeJmapServer& server,
                                                  ClientSettings settings = {},
                                                  std::shared_ptr<const AuthProvider> auth = nullptr) {
  if (!auth) auth = std::make_shared<BearerTokenAuth>(base::Secret("k"));
  auto c = vantle::test::run_coro(
      io, JmapClient::connect(io.get_executor(), server.base_url(), std::move(auth), std::move(settings)));
  EXPECT_TRUE(c.has_value()) << (c ? std::string() : c.error().message());
  return c ? *c : nullptr;
}

// Sends the batch and waits for its answer.
inline std::expected<BatchResponse, JmapError> send(boost::asio::io_context& io, Batch b) {
  return vantle::test::run_coro(io, std::move(b).send());
}

}  // namespace vantle::jmap::test
