// The core handle: opening the profile folder and the store, the channels,
// the live lock and the reads of the live status.
#include <vantle/core/core.hpp>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include <vantle/platform/profile.hpp>

#include "lifecycle.hpp"
#include "live_parts.hpp"
#include "log.hpp"
#include "status_cell.hpp"

namespace vantle::core {

namespace asio = boost::asio;

std::expected<std::shared_ptr<Core>, CoreError> Core::open(asio::any_io_executor ex,
                                                           const std::filesystem::path& profile_dir,
                                                           std::shared_ptr<platform::KeychainStore> keychain,
                                                           std::function<void(int percent)> on_upgrade) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec)
    return std::unexpected(
        CoreError::invalid_input(fmt::format("cannot create profile dir {}: {}", profile_dir.string(), ec.message())));
  const auto db_file = profile_dir / "vantle.db";
  // A file that a run before this one found damaged goes aside, and the new
  // one gets back what only this machine holds; the mail is synced anew. A
  // start that set a file aside and ended before its salvage committed left
  // a mark, and this one salvages from that file.
  auto aside = store::Store::set_aside_if_damaged(db_file, base::unix_now());
  if (!aside)
    return std::unexpected(CoreError::invalid_input(
        fmt::format("cannot set the damaged {} aside: {}", db_file.string(), aside.error().message())));
  store::Store::OpenOptions options;
  if (*aside) {
    options.salvage_from = **aside;
    options.on_salvage = [set_aside = aside->value().string()](const std::vector<store::Store::SalvagedTable>& tables) {
      std::string kept;
      bool complete = true;
      for (const auto& t : tables) {
        kept += fmt::format("{}{} {}", kept.empty() ? "" : ", ", t.rows, t.table);
        complete = complete && t.complete;
      }
      log.warn("the damaged database was set aside; the mail is synced anew",
               {{"set_aside", set_aside}, {"kept", kept}, {"all_read", complete}});
    };
  }
  // A database its owner made read-only is a choice to respect and to
  // name, not a file to make private and write to anyway.
  if (struct stat st{}; ::lstat(db_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    return std::unexpected(CoreError::invalid_input(
        fmt::format("the database {} is read-only: its owner may not write to it", db_file.string())));
  // The database holds the user's mail: nobody else on the machine may read
  // it. SQLite gives its journal files the main file's mode when it makes
  // them, but keeps the mode of ones a run before left behind.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = db_file;
    file += suffix;
    std::error_code exists_ec;
    if (*suffix && !std::filesystem::exists(std::filesystem::symlink_status(file, exists_ec))) continue;
    if (auto made = platform::make_private_file(file); !made)
      return std::unexpected(
          CoreError::invalid_input(fmt::format("cannot make {} private: {}", file.string(), made.error().message())));
  }
  options.on_upgrade = std::move(on_upgrade);
  auto opened = store::Store::open(db_file, options);
  if (!opened) return std::unexpected(CoreError(std::move(opened.error())));
  return std::shared_ptr<Core>(new Core(std::move(ex), std::move(*opened), std::move(keychain)));
}

Core::Core(asio::any_io_executor ex, store::Store store, std::shared_ptr<platform::KeychainStore> keychain)
    : ex_(std::move(ex)),
      store_(std::move(store)),
      keychain_(std::move(keychain)),
      status_(std::make_shared<detail::StatusCell>()),
      // Keychain calls block for as long as the system's secret service takes;
      // they are rare, so one thread serves them.
      blocking_(std::make_unique<asio::thread_pool>(1)),
      lifecycle_(std::make_shared<detail::Lifecycle>(store_, events_)) {}

Core::~Core() {
  // Nobody else holds the core any more, so the live session needs no lock;
  // its tasks must not outlive it.
  stop_live(lifecycle_->live_when_alone());
  blocking_->join();
}

base::WatchReceiver<ConnectionState> Core::watch_connection() const {
  return status_->watch();
}

LiveStatus Core::live_status() const { return status_->read(); }

asio::awaitable<LiveLock> Core::lock_live() { return lifecycle_->lock_live(); }

detail::LeaseGate Core::leases() const { return detail::LeaseGate(lifecycle_); }

asio::awaitable<std::expected<void, store::StoreError>> Core::purge_account(std::string id) {
  return lifecycle_->purge(std::move(id));
}

asio::awaitable<std::expected<std::shared_ptr<sync::SyncEngine>, CoreError>> Core::engine() {
  auto engine = lifecycle_->engine();
  if (!engine) co_return std::unexpected(CoreError::no_account());
  co_return engine;
}

asio::awaitable<std::expected<void, CoreError>> Core::require_signed_in() {
  auto live = co_await lock_live();
  if (!live->signed_in()) co_return std::unexpected(CoreError::no_account());
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> Core::list_accounts() {
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  co_return std::move(*accounts);
}

StoreProblem store_problem(const store::StoreError& e) {
  std::string kind = "other";
  switch (store::fault_of(e)) {
    case store::StoreFault::disk_full: kind = "diskFull"; break;
    case store::StoreFault::damaged: kind = "damaged"; break;
    case store::StoreFault::read_only: kind = "readOnly"; break;
    case store::StoreFault::io_error: kind = "ioError"; break;
    case store::StoreFault::index_damaged: kind = "indexDamaged"; break;
    case store::StoreFault::none: break;
  }
  return StoreProblem{std::move(kind), e.message()};
}

asio::awaitable<std::expected<SyncStatus, CoreError>> Core::sync_status() {
  const LiveStatus live = status_->read();
  SyncStatus out{.connection = live.connection,
                 .last_synced_at = std::nullopt,
                 .syncing_phase = live.syncing_phase,
                 .auth_failed = live.auth_failed,
                 .accounts = {},
                 .store_error = std::nullopt,
                 .push_since = live.push_since,
                 .keychain_error = live.keychain_error};
  // A store that fails its own reads here is what the status must say, not
  // a reason to say nothing.
  auto failed = [&](const store::StoreError& e) {
    out.accounts.clear();
    out.last_synced_at.reset();
    out.store_error = store_problem(e);
  };
  auto accounts = co_await store_.list_accounts();
  if (!accounts) failed(accounts.error());
  for (const store::Account& a : accounts ? *accounts : std::vector<store::Account>{}) {
    auto text = co_await store_.get_meta(store::account_meta_key(store::AccountMeta::pass_completed_at, a.id));
    if (!text) {
      failed(text.error());
      break;
    }
    AccountSyncStatus account{.account_id = a.id, .last_synced_at = std::nullopt};
    std::int64_t at = 0;
    // A time that does not read is as good as none: nothing is shown that
    // was not measured.
    if (*text && std::from_chars((*text)->data(), (*text)->data() + (*text)->size(), at).ec == std::errc() &&
        std::to_string(at) == **text)
      account.last_synced_at = at;
    if (account.last_synced_at && (!out.last_synced_at || at > *out.last_synced_at)) out.last_synced_at = at;
    out.accounts.push_back(std::move(account));
  }
  // The stored accounts' passes in their order (one removed meanwhile says
  // nothing any more); the damage, whoever met it, above all.
  if (!out.store_error) {
    for (const AccountSyncStatus& a : out.accounts) {
      if (auto it = live.store_errors.find(a.account_id); it != live.store_errors.end()) {
        out.store_error = store_problem(it->second);
        break;
      }
    }
  }
  if (auto damage = store_.index_damage()) out.store_error = StoreProblem{"indexDamaged", *damage};
  if (auto damage = store_.damage()) out.store_error = StoreProblem{"damaged", *damage};
  co_return out;
}

}  // namespace vantle::core

namespace vantle::core {

asio::awaitable<std::expected<std::optional<SignInIdentity>, CoreError>> Core::sign_in_identity() {
  auto host = co_await store_.get_meta("account.host");
  if (!host) co_return std::unexpected(CoreError(std::move(host.error())));
  auto email = co_await store_.get_meta("account.email");
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));
  if (!*host || !*email) co_return std::optional<SignInIdentity>();
  co_return SignInIdentity{std::move(**host), std::move(**email)};
}

asio::awaitable<std::expected<UnsentWork, CoreError>> Core::unsent_work() {
  UnsentWork out;
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  // The changes not on the server yet, those a push has in flight among
  // them: its answer may yet be a failure that queues them again.
  for (const store::Account& a : *accounts) {
    auto ops = co_await store_.count_unsent_ops(a.id);
    if (!ops) co_return std::unexpected(CoreError(std::move(ops.error())));
    out.pending_changes += *ops;
  }
  // An entry of an account no longer stored is history: its draft went with it.
  for (const store::Account& a : *accounts) {
    auto outbox = co_await store_.list_outbox(a.id);
    if (!outbox) co_return std::unexpected(CoreError(std::move(outbox.error())));
    for (const store::OutboxRow& row : *outbox) {
      if (row.state == store::OutboxState::failed)
        ++out.failed_messages;
      else if (row.state != store::OutboxState::sent && row.state != store::OutboxState::cancelled)
        ++out.unsent_messages;
    }
  }
  co_return out;
}

}  // namespace vantle::core
