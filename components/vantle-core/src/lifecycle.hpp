// The one owner of the live session's lifecycle: the session's state behind
// the live lock, which the changes of the session (going online, stopping,
// sign-in, sign-out, restore, the session refresher) hold across awaits,
// and the counted leases on the stored accounts that a command writing an
// account's rows holds and a purge of that account waits out.
// Any thread. A command holds its lease and nothing else of the session:
// what it needs of the session comes with the lease, so it never waits for
// the live lock while a purge under that lock waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/mutex.hpp>
#include <vantle/base/semaphore.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/core/core.hpp>
#include <vantle/core/error.hpp>
#include <vantle/core/events.hpp>
#include <vantle/send/send_runner.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/engine.hpp>

namespace vantle::core::detail {

class Lifecycle;

// A command's hold on one stored account, from its check that the account
// is stored until it has written: a purge of the account waits until every
// lease on it has ended, and a command that asks for one meanwhile waits
// for the purge and then finds the account gone. It gives the command all
// it may use of the session, none of which takes a lock of the session;
// it offers no way to the live lock. Movable; released when destroyed.
class AccountLease {
 public:
  AccountLease(AccountLease&& other) noexcept = default;
  AccountLease& operator=(AccountLease&& other) noexcept;
  AccountLease(const AccountLease&) = delete;
  AccountLease& operator=(const AccountLease&) = delete;
  ~AccountLease() { release(); }

  const std::string& account_id() const { return account_id_; }
  const store::Store& store() const;
  // The live engine at the time of the call (null while offline): an
  // engine that started while the command ran takes its change at once.
  std::shared_ptr<sync::SyncEngine> engine() const;
  // The send runner of the session when the lease was granted (asked for
  // with LeaseNeeds::send_runner or signed_in); null when nobody was
  // signed in then.
  const std::shared_ptr<send::SendRunner>& outbox() const { return outbox_; }
  // Sends on the core's event broadcast.
  void publish(CoreEvent event) const;

 private:
  friend class Lifecycle;
  AccountLease(std::shared_ptr<Lifecycle> owner, std::string account_id, std::shared_ptr<send::SendRunner> outbox)
      : owner_(std::move(owner)), account_id_(std::move(account_id)), outbox_(std::move(outbox)) {}
  void release();

  std::shared_ptr<Lifecycle> owner_;  // null once released or moved from
  std::string account_id_;
  std::shared_ptr<send::SendRunner> outbox_;
};

// What a command needs with its lease: a stored account only (the live
// session is not looked at), also the send runner if there is one, or
// also someone signed in on the profile (the session's local part runs).
enum class LeaseNeeds { stored_account, send_runner, signed_in };

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  Lifecycle(store::Store store, base::Broadcast<CoreEvent> events)
      : store_(std::move(store)), events_(std::move(events)) {}
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  const store::Store& store() const { return store_; }

  // --- The lifecycle's changes --------------------------------------------

  // Waits for the live lock. Never called while a lease is held: the
  // commands only ever see their lease.
  boost::asio::awaitable<LiveLock> lock_live();
  // The live session without its lock, for the core's destructor only:
  // nobody else holds the core any more.
  LiveState& live_when_alone() { return live_; }
  // The engine the leases hand out from now on (null: offline); set by
  // whoever holds the live lock when the engine starts or stops.
  void set_engine(std::shared_ptr<sync::SyncEngine> engine);
  std::shared_ptr<sync::SyncEngine> engine() const;

  // Purges the account's rows once every lease on it has ended; a lease
  // asked for meanwhile waits, then finds the account gone. One purge of an
  // account at a time. Errors: the store's.
  boost::asio::awaitable<std::expected<void, store::StoreError>> purge(std::string account_id);

  // --- The commands ------------------------------------------------------------

  // A lease on the stored account, once no purge of it runs. Errors:
  // NoAccount (`signed_in` needed and nobody is signed in; checked first),
  // NotFound (no such stored account), Store (the accounts cannot be read).
  // The live lock is taken only before the lease, to read the session
  // (only when `needs` asks for more than the account).
  boost::asio::awaitable<std::expected<AccountLease, CoreError>> lease(std::string account_id, LeaseNeeds needs);

  // How many leases on the account are held now (tests).
  std::size_t leases_held(const std::string& account_id) const;

 private:
  friend class AccountLease;

  struct Account {
    std::size_t leases = 0;
    bool purging = false;
  };

  // Waits until `take`, called under the mutex with the account's entry,
  // says it has taken what it waits for; it is called again after every
  // change of the table. `first_wait` is called once if it has to wait.
  boost::asio::awaitable<void> when(const std::string& account_id, std::function<bool(Account&)> take,
                                    std::function<void()> first_wait = {});
  void changed() VANTLE_REQUIRES(mutex_);
  void forget_if_idle(const std::string& account_id) VANTLE_REQUIRES(mutex_);
  void end_lease(const std::string& account_id);
  void end_purge(const std::string& account_id);

  // Set at construction.
  const store::Store store_;
  base::Broadcast<CoreEvent> events_;

  base::AsyncMutex live_mutex_;
  LiveState live_;  // only through a LiveLock of live_mutex_ (core.hpp says why not GUARDED_BY)

  mutable base::Mutex mutex_;
  std::shared_ptr<sync::SyncEngine> engine_ VANTLE_GUARDED_BY(mutex_);
  std::map<std::string, Account, std::less<>> accounts_ VANTLE_GUARDED_BY(mutex_);  // those leased or purged
  // Told every time a lease or a purge ends; the waiters look again.
  base::WatchSender<std::uint64_t> changed_ VANTLE_GUARDED_BY(mutex_){0};
  std::uint64_t changes_ VANTLE_GUARDED_BY(mutex_) = 0;
};

// What the commands are handed of the core: the store and their leases.
// Through it a command reaches neither the live lock nor anything else of
// the core, so that it cannot wait for the session while it holds a lease.
// A command asks for one lease: a second on an account being purged would
// wait for the purge, which waits for the first.
class LeaseGate {
 public:
  explicit LeaseGate(std::shared_ptr<Lifecycle> owner) : owner_(std::move(owner)) {}

  const store::Store& store() const { return owner_->store(); }
  // See Lifecycle::lease.
  boost::asio::awaitable<std::expected<AccountLease, CoreError>> lease(std::string account_id, LeaseNeeds needs) const {
    return owner_->lease(std::move(account_id), needs);
  }

 private:
  std::shared_ptr<Lifecycle> owner_;
};

}  // namespace vantle::core::detail
