// The live session's owner: the live lock and the counted leases on the
// stored accounts.
#include "lifecycle.hpp"

#include <algorithm>
#include <optional>

#include "log.hpp"

namespace vantle::core::detail {

namespace asio = boost::asio;

AccountLease& AccountLease::operator=(AccountLease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    account_id_ = std::move(other.account_id_);
    outbox_ = std::move(other.outbox_);
  }
  return *this;
}

void AccountLease::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->end_lease(account_id_);
}

const store::Store& AccountLease::store() const { return owner_->store_; }

std::shared_ptr<sync::SyncEngine> AccountLease::engine() const { return owner_->engine(); }

void AccountLease::publish(CoreEvent event) const { owner_->events_.send(std::move(event)); }

asio::awaitable<LiveLock> Lifecycle::lock_live() {
  auto permit = co_await live_mutex_.lock();
  co_return LiveLock(std::move(permit), live_);
}

void Lifecycle::set_engine(std::shared_ptr<sync::SyncEngine> engine) {
  base::MutexLock lock(mutex_);
  engine_ = std::move(engine);
}

std::shared_ptr<sync::SyncEngine> Lifecycle::engine() const {
  base::MutexLock lock(mutex_);
  return engine_;
}

std::size_t Lifecycle::leases_held(const std::string& account_id) const {
  base::MutexLock lock(mutex_);
  const auto it = accounts_.find(account_id);
  return it == accounts_.end() ? 0 : it->second.leases;
}

void Lifecycle::changed() { changed_.send(++changes_); }

void Lifecycle::forget_if_idle(const std::string& account_id) {
  const auto it = accounts_.find(account_id);
  if (it != accounts_.end() && it->second.leases == 0 && !it->second.purging) accounts_.erase(it);
}

void Lifecycle::end_lease(const std::string& account_id) {
  base::MutexLock lock(mutex_);
  --accounts_[account_id].leases;
  forget_if_idle(account_id);
  changed();
}

void Lifecycle::end_purge(const std::string& account_id) {
  base::MutexLock lock(mutex_);
  accounts_[account_id].purging = false;
  forget_if_idle(account_id);
  changed();
}

asio::awaitable<void> Lifecycle::when(const std::string& account_id, std::function<bool(Account&)> take,
                                      std::function<void()> first_wait) {
  for (bool waited = false;; waited = true) {
    std::optional<base::WatchReceiver<std::uint64_t>> next;
    {
      base::MutexLock lock(mutex_);
      if (!take(accounts_[account_id])) next = changed_.subscribe();
    }
    if (!next) co_return;
    if (!waited && first_wait) first_wait();
    co_await next->changed();
  }
}

asio::awaitable<std::expected<AccountLease, CoreError>> Lifecycle::lease(std::string account_id, LeaseNeeds needs) {
  std::shared_ptr<send::SendRunner> outbox;
  if (needs != LeaseNeeds::stored_account) {
    auto live = co_await lock_live();
    outbox = live->outbox;
  }
  if (needs == LeaseNeeds::signed_in && !outbox) co_return std::unexpected(CoreError::no_account());
  // Counted before the account is looked at: a purge that begins after the
  // look waits for this command's writes, and one under way is waited out.
  co_await when(account_id, [](Account& account) {
    if (account.purging) return false;
    ++account.leases;
    return true;
  });
  AccountLease lease(shared_from_this(), account_id, std::move(outbox));
  // A command for an account that is not stored would write rows (a queued
  // change, a draft, an outbox entry) that nothing ever pushes or removes.
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  if (std::none_of(accounts->begin(), accounts->end(), [&](const store::Account& a) { return a.id == account_id; }))
    co_return std::unexpected(CoreError::not_found());
  co_return std::move(lease);
}

asio::awaitable<std::expected<void, store::StoreError>> Lifecycle::purge(std::string account_id) {
  co_await when(account_id, [](Account& account) {
    if (account.purging) return false;
    account.purging = true;
    return true;
  });
  // Whichever way the purge ends (an abort of the task that runs it too),
  // the account takes leases again.
  struct Claim {
    Lifecycle& owner;
    const std::string& account_id;
    ~Claim() { owner.end_purge(account_id); }
  } claim{*this, account_id};
  co_await when(
      account_id, [](Account& account) { return account.leases == 0; },
      [&] {
        log.info("purge waits for the commands in flight", {{"account", account_id}});
      });
  co_return co_await store_.purge_account(account_id);
}

}  // namespace vantle::core::detail
