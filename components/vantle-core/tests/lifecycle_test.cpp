// The live session's owner on its own, over the core's store: the leases
// the commands hold on an account and the purge that waits them out.
#include <concepts>
#include <memory>

#include <gtest/gtest.h>

#include <vantle/base/task.hpp>

#include <vantle/test/core_fixture.hpp>
#include "lifecycle.hpp"

namespace vantle::core::test {
namespace {

using detail::AccountLease;
using detail::LeaseGate;
using detail::LeaseNeeds;
using detail::Lifecycle;

// What a command is handed leads to no lock of the session: it cannot wait
// for the live lock while it holds its lease.
template <class T>
concept ReachesTheLiveLock = requires(T& t) {
  t.lock_live();
}
|| requires(T& t) { t.live_when_alone(); };
static_assert(!ReachesTheLiveLock<LeaseGate>);
static_assert(!ReachesTheLiveLock<AccountLease>);
static_assert(!ReachesTheLiveLock<const AccountLease>);
// What the lease gives is there at once, not awaited.
static_assert(std::same_as<decltype(std::declval<const AccountLease&>().engine()), std::shared_ptr<sync::SyncEngine>>);
static_assert(!std::copy_constructible<AccountLease>);

class LifecycleTest : public CoreFixture {
 protected:
  std::shared_ptr<Lifecycle> owner;

  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, "Me", true, false})));
    ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, false})));
    owner = std::make_shared<Lifecycle>(*store, base::Broadcast<CoreEvent>{16});
  }

  // The lease granted (none: refused, with the kind of error in `refused`).
  std::optional<AccountLease> lease(const std::string& account, LeaseNeeds needs = LeaseNeeds::stored_account,
                                    std::optional<CoreError::Kind>* refused = nullptr) {
    auto got = await([](std::shared_ptr<Lifecycle> o, std::string account, LeaseNeeds needs,
                        std::optional<CoreError::Kind>* refused) -> asio::awaitable<std::optional<AccountLease>> {
      auto got = co_await o->lease(std::move(account), needs);
      if (!got && refused) *refused = got.error().kind();
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }(owner, account, needs, refused));
    if (!refused) {
      EXPECT_TRUE(got) << "refused";
    }
    return got;
  }

  bool stored(const std::string& account) {
    auto accounts = await(store->list_accounts());
    return std::ranges::any_of(*accounts, [&](const store::Account& a) { return a.id == account; });
  }
};

// The session refresher purges under the live lock: the purge waits for
// the command's lease, and the command, holding it, still has the engine
// and the event broadcast and writes; its account's other commands wait
// and then find the account gone; another account's are not held up.
TEST_F(LifecycleTest, APurgeUnderTheLiveLockWaitsOutTheLeasesOnItsAccountOnly) {
  auto command = lease(kAccount);
  ASSERT_TRUE(command);
  EXPECT_EQ(owner->leases_held(kAccount), 1u);

  auto purging = base::spawn(io.get_executor(), [](std::shared_ptr<Lifecycle> o) -> asio::awaitable<bool> {
    auto live = co_await o->lock_live();
    auto purged = co_await o->purge(kAccount);
    co_return purged.has_value();
  }(owner));
  ASSERT_TRUE(run_until([&] { return core_logs.count({"purge waits for the commands in flight"}) == 1; }));
  settle();
  EXPECT_FALSE(purging.finished()) << "purged underneath the command";
  EXPECT_TRUE(stored(kAccount));

  // The kind of error the lease asked for meanwhile meets; none: granted.
  auto later = base::spawn(io.get_executor(),
                           [](std::shared_ptr<Lifecycle> o) -> asio::awaitable<std::optional<CoreError::Kind>> {
                             auto got = co_await o->lease(kAccount, LeaseNeeds::stored_account);
                             if (got) co_return std::nullopt;
                             co_return got.error().kind();
                           }(owner));
  settle();
  EXPECT_FALSE(later.finished()) << "a lease was granted during the purge";
  // Another account takes leases as before.
  EXPECT_TRUE(lease("shared-1"));

  // The lease holder, with the live lock held elsewhere.
  EXPECT_EQ(command->engine(), nullptr);
  EXPECT_EQ(command->outbox(), nullptr);
  ASSERT_TRUE(await(command->store().set_meta("lease.test", "written")));
  command.reset();

  ASSERT_TRUE(run_until([&] { return purging.finished() && later.finished(); }));
  EXPECT_TRUE(await(purging.join()).value_or(false));
  EXPECT_FALSE(stored(kAccount));
  EXPECT_TRUE(stored("shared-1"));
  auto refused = await(later.join());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, CoreError::Kind::NotFound);
  EXPECT_EQ(owner->leases_held(kAccount), 0u);
  EXPECT_EQ(core_logs.count({"purge waits for the commands in flight"}), 1u);
}

// A lease is refused before it is counted when nobody is signed in (a
// change's need), and counted only while held: moved, it is still one; a
// purge with none held does not wait.
TEST_F(LifecycleTest, LeasesAreCountedWhileHeldAndRefusedWithoutASignIn) {
  std::optional<CoreError::Kind> refused;
  EXPECT_FALSE(lease(kAccount, LeaseNeeds::signed_in, &refused));
  EXPECT_EQ(refused, CoreError::Kind::NoAccount);
  EXPECT_FALSE(lease("nope", LeaseNeeds::stored_account, &refused));
  EXPECT_EQ(refused, CoreError::Kind::NotFound);
  EXPECT_EQ(owner->leases_held("nope"), 0u);

  auto first = lease(kAccount);
  auto second = lease(kAccount);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(owner->leases_held(kAccount), 2u);
  AccountLease moved = std::move(*first);
  first.reset();
  EXPECT_EQ(owner->leases_held(kAccount), 2u);
  moved = std::move(*second);  // the lease it held ends
  EXPECT_EQ(owner->leases_held(kAccount), 1u);
  second.reset();
  { AccountLease gone = std::move(moved); }
  EXPECT_EQ(owner->leases_held(kAccount), 0u);

  ASSERT_TRUE(await(owner->purge("shared-1")));
  EXPECT_FALSE(stored("shared-1"));
  EXPECT_EQ(core_logs.count({"purge waits for the commands in flight"}), 0u);
}

}  // namespace
}  // namespace vantle::core::test
