// A fake JMAP server and the real client connected to it, for the tests of
// what the fake answers.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::testing {

class FakeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = vantle::test::run_coro(
        io, jmap::JmapClient::connect(io.get_executor(), server.base_url(),
                                      std::make_shared<jmap::BearerTokenAuth>(base::Secret("k"))));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client = *c;
  }

  boost::asio::io_context io;
  FakeJmapServer server;
  std::shared_ptr<jmap::JmapClient> client;
};

}  // namespace vantle::testing
