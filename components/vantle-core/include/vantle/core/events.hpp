// What the core tells its listeners: the item of its event broadcast
// (re-broadcast sync events, its own accounts-changed events and changed
// outbox rows), the live status the sync status reports, and the status
// record the interface and the agents read. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <vantle/json/record.hpp>
#include <vantle/store/outbox_records.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::core {

using sync::ConnectionState;

// "push", "polling", "offline".
constexpr std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::push: return "push";
    case ConnectionState::polling: return "polling";
    case ConnectionState::offline: return "offline";
  }
  return "offline";
}

// The item of the core's event broadcast; every subscriber gets its own copy.
struct CoreEvent {
  // A sync event of the engine, unchanged, or an accounts-changed event the
  // core builds itself; or a changed outbox row.
  std::variant<sync::SyncEvent, store::OutboxEntry> value;

  static CoreEvent sync(sync::SyncEvent e) { return CoreEvent{std::move(e)}; }
  static CoreEvent outbox(store::OutboxEntry e) { return CoreEvent{std::move(e)}; }
  const sync::SyncEvent* as_sync() const { return std::get_if<sync::SyncEvent>(&value); }
  const store::OutboxEntry* as_outbox() const { return std::get_if<store::OutboxEntry>(&value); }
  friend bool operator==(const CoreEvent&, const CoreEvent&) = default;
};

// The phase of the sync pass in progress and the connection state of the
// live session; offline with no phase whenever the session is not online.
struct LiveStatus {
  std::optional<std::string> syncing_phase;
  ConnectionState connection = ConnectionState::offline;
  bool auth_failed = false;  // the server refused the credentials, and nothing got through since
  // Unix seconds: since when the connection has been push without a break;
  // none while it is not push.
  std::optional<std::int64_t> push_since;
  // By account: the store's error that failed its last pass; none once a
  // pass has succeeded again.
  std::map<std::string, store::StoreError> store_errors;
  // The keychain's own words when the signed-in account's keys could not
  // be read from it; none once a read succeeded.
  std::optional<std::string> keychain_error;
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

// One account's part of the sync status.
struct AccountSyncStatus {
  std::string account_id;
  // Unix seconds: when the account's last sync pass completed against the
  // server; none before the first.
  std::optional<std::int64_t> last_synced_at;
  friend bool operator==(const AccountSyncStatus&, const AccountSyncStatus&) = default;
};

// What keeps the store from working, as the status reports it.
struct StoreProblem {
  // "diskFull", "damaged" (the file; it is set aside at the next start),
  // "indexDamaged" (the search index; it is built anew at the next start),
  // "readOnly", "ioError", or "other".
  std::string kind;
  std::string message;  // the store's own words
  friend bool operator==(const StoreProblem&, const StoreProblem&) = default;
};

// The problem that `e` reports, kind and words.
StoreProblem store_problem(const store::StoreError& e);

// What the sync status reports.
struct SyncStatus {
  ConnectionState connection = ConnectionState::offline;
  std::optional<std::int64_t> last_synced_at;  // the latest of the accounts' own
  std::optional<std::string> syncing_phase;
  bool auth_failed = false;
  std::vector<AccountSyncStatus> accounts;  // every stored account, in the store's order
  // The file found damaged, else the error that failed an account's last
  // pass or this status's own reads; none while the store works.
  std::optional<StoreProblem> store_error;
  // Unix seconds: since when push has been live without a break (a pass
  // completed since then has seen everything push did not announce); none
  // while the connection is not push.
  std::optional<std::int64_t> push_since;
  // Why the keys of the signed-in account could not be read from the
  // system keychain (its own words); none while it answers.
  std::optional<std::string> keychain_error;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

}  // namespace vantle::core

namespace vantle::json {
template <>
struct Codec<sync::ConnectionState> {
  static std::string expected() { return "a connection state"; }
  static void write(Writer& w, sync::ConnectionState s) { w.string(core::connection_state_text(s)); }
  static Value to_value(sync::ConnectionState s) { return Value(core::connection_state_text(s)); }
};
}  // namespace vantle::json

namespace vantle::core {
constexpr auto json_record(std::type_identity<AccountSyncStatus>) {
  using A = AccountSyncStatus;
  using json::field;
  return json::record("AccountSyncStatus", field("accountId", &A::account_id),
                      field("lastSyncedAt", &A::last_synced_at, json::always));
}
constexpr auto json_record(std::type_identity<StoreProblem>) {
  using P = StoreProblem;
  using json::field;
  return json::record("StoreProblem", field("kind", &P::kind), field("message", &P::message));
}
constexpr auto json_record(std::type_identity<SyncStatus>) {
  using S = SyncStatus;
  using json::field;
  return json::record("SyncStatus", field("connection", &S::connection),
                      field("lastSyncedAt", &S::last_synced_at, json::always),
                      field("syncingPhase", &S::syncing_phase, json::always), field("authFailed", &S::auth_failed),
                      field("accounts", &S::accounts), field("storeError", &S::store_error, json::always),
                      field("pushSince", &S::push_since, json::always),
                      field("keychainError", &S::keychain_error, json::always));
}
}  // namespace vantle::core
