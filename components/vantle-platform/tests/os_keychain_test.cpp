// The libsecret keychain against a real Secret Service (run inside
// testing/keyring-session.sh), and without one.
#include <vantle/platform/os_keychain.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantle::platform {
namespace {

using base::Secret;

TEST(OsKeychain, StoresReadsOverwritesAndRemoves) {
  OsKeychain keychain;
  const std::string user = "https://mail.example.test:alice@example.test";
  const Secret keys(R"({"receive":"r-key","send":"s-key"})");

  auto before = keychain.get(user);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(*before) << "a missing entry reads as absent";

  ASSERT_TRUE(keychain.set(user, keys));
  auto read = keychain.get(user);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, keys);

  const Secret replaced(R"({"receive":"r2","send":"s2"})");
  ASSERT_TRUE(keychain.set(user, replaced));
  EXPECT_EQ(**keychain.get(user), replaced);

  ASSERT_TRUE(keychain.remove(user));
  EXPECT_FALSE(*keychain.get(user));
  EXPECT_TRUE(keychain.remove(user)) << "removing a missing entry succeeds";
}

TEST(OsKeychain, EntriesAreKeptApartByTheWholeUserText) {
  OsKeychain keychain;
  // The same server in another letter case, another address, and a user text
  // that is a prefix of another are all different entries.
  const std::vector<std::string> users = {
      "https://mail.example.test:alice@example.test",       "https://Mail.Example.Test:alice@example.test",
      "https://mail.example.test:bob@example.test",         "https://mail.example.test:alice@example.tes",
      "https://mail.example.test/ünïcode:zoë@example.test",
  };
  for (std::size_t i = 0; i < users.size(); ++i) ASSERT_TRUE(keychain.set(users[i], Secret("k" + std::to_string(i))));
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto got = keychain.get(users[i]);
    ASSERT_TRUE(got && *got) << users[i];
    EXPECT_EQ((*got)->expose(), "k" + std::to_string(i)) << users[i];
  }
  ASSERT_TRUE(keychain.remove(users[0]));
  EXPECT_FALSE(*keychain.get(users[0]));
  EXPECT_TRUE(*keychain.get(users[1]));
  for (const auto& u : users) ASSERT_TRUE(keychain.remove(u));
}

TEST(OsKeychain, CallsFromSeveralThreadsAtOnce) {
  OsKeychain keychain;
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "https://mail.example.test:user" + std::to_string(t) + "@example.test";
      const Secret secret("secret-" + std::to_string(t));
      auto stored = keychain.set(user, secret);
      auto read = keychain.get(user);
      auto removed = keychain.remove(user);
      ok[t] = stored && read && *read && **read == secret && removed;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
}

TEST(OsKeychain, RefusesUserTextsGLibWouldCut) {
  OsKeychain keychain;
  auto r = keychain.set(std::string_view("a\0b", 3), Secret("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "user name contains a NUL byte");
}

// Run with DBUS_SESSION_BUS_ADDRESS naming no bus (see CMakeLists.txt).
TEST(OsKeychain, NoSecretServiceFailsEveryCallWithTheLibraryText) {
  OsKeychain keychain;
  const std::string user = "https://mail.example.test:alice@example.test";
  auto set = keychain.set(user, Secret("x"));
  auto get = keychain.get(user);
  auto removed = keychain.remove(user);
  ASSERT_FALSE(set);
  ASSERT_FALSE(get);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(set.error().message.empty());
  EXPECT_EQ(get.error().message, set.error().message);
  EXPECT_EQ(removed.error().message, set.error().message);
}

}  // namespace
}  // namespace vantle::platform
