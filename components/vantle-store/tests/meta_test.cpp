// The meta settings.
#include <vantle/store/store.hpp>

#include <gtest/gtest.h>

#include <vantle/test/store.hpp>

namespace vantle::store {
namespace {

namespace asio = boost::asio;
using test::ok;
using test::run_await;
using test::TempDir;

// The checks are EXPECT because ASSERT uses a plain return, which a coroutine cannot contain.
asio::awaitable<void> set_get_delete(Store s) {
  using Value = std::optional<std::string>;
  // A key that was never set reads as a successful empty result, not as an error.
  EXPECT_EQ(ok(co_await s.get_meta("account.host")), Value());
  EXPECT_TRUE(co_await s.set_meta("account.host", "mail.example.com"));
  // The second call replaces the first value instead of failing on the existing key.
  EXPECT_TRUE(co_await s.set_meta("account.host", "mx.example.org"));
  EXPECT_EQ(ok(co_await s.get_meta("account.host")), Value("mx.example.org"));
  // The empty text is a value, not an absence.
  EXPECT_TRUE(co_await s.set_meta("account.email", ""));
  EXPECT_EQ(ok(co_await s.get_meta("account.email")), Value(""));
  EXPECT_TRUE(co_await s.delete_meta("account.host"));
  EXPECT_EQ(ok(co_await s.get_meta("account.host")), Value());
  // Deleting a key that does not exist succeeds too.
  EXPECT_TRUE(co_await s.delete_meta("never.set"));
  // Keys and values are bound, never pasted into the SQL.
  EXPECT_TRUE(co_await s.set_meta("it's", "'); DROP TABLE meta; --"));
  EXPECT_EQ(ok(co_await s.get_meta("it's")), Value("'); DROP TABLE meta; --"));
}

TEST(StoreMeta, GetSetDeleteFollowTheLastCall) {
  TempDir dir;
  auto store = Store::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  run_await(set_get_delete(*store));
}

TEST(StoreMeta, ValuesSurviveReopening) {
  TempDir dir;
  {
    auto store = Store::open(dir.db());
    ASSERT_TRUE(store);
    // The store goes out of scope after this, so the second one below is opened on the file and
    // has to find the value there.
    ASSERT_TRUE(run_await(store->set_meta("account.email", "ada@example.com")));
  }
  auto again = Store::open(dir.db());
  ASSERT_TRUE(again);
  EXPECT_EQ(ok(run_await(again->get_meta("account.email"))), std::optional<std::string>("ada@example.com"));
}

}  // namespace
}  // namespace vantle::store
