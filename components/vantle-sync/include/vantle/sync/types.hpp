// The sync engine's vocabulary: its settings, the kinds of object a sync
// covers, why a sync was asked for, the events it publishes and its error.
// Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vantle/base/connection_state.hpp>
#include <vantle/jmap/errors.hpp>
#include <vantle/jmap/method_error.hpp>
#include <vantle/store/account_records.hpp>
#include <vantle/store/error.hpp>

namespace vantle::sync {

using std::chrono::milliseconds;

// The engine's settings; copied into every account task. The defaults are
// what the application runs with; tests shorten the durations.
struct SyncConfig {
  milliseconds debounce{300};          // from the first sync request to the pass
  milliseconds poll_interval{60'000};  // poll of every account while push is down
  milliseconds retry_base{1'000};      // first retry after a failed pass
  milliseconds retry_max{60'000};      // longest retry delay
  // A local change or a push cuts a retry wait, but not to less than the
  // back-off's current step, capped at this, after the failed pass.
  milliseconds retry_cut_floor_max{5'000};
  milliseconds tick_interval{30'000};            // draft push
  milliseconds session_signal_interval{30'000};  // least spacing of SessionChanged
  milliseconds resubscribe_delay{1'000};         // pause before a new push subscription
  // Least spacing of the catch-up (session probe and a sync of every
  // account) that follows the push channel opening: a server that opens
  // and closes the stream at once gets one per interval, not one per open.
  milliseconds push_catch_up_interval{60'000};
  // Stored recurring events are expanded again for the moving window at the
  // start of each account task and then this often.
  milliseconds reexpand_interval{24 * 60 * 60 * 1000};
  // The ids, keywords and mailboxes of every e-mail are compared with the
  // server's this often (and at a start when the last comparison is older),
  // which repairs what a server's lossy change list left out.
  milliseconds reconcile_interval{24 * 60 * 60 * 1000};
  std::uint32_t email_window = 500;  // each Email/query window, used as max(value, 1)
  // The maxChanges of every /changes call. None: maxObjectsInGet
  // of the server, so that one round trip brings a useful number of changes.
  std::optional<std::uint32_t> max_changes;
  // Body values fetched by the draft conflict fork and for a reader's body.
  std::uint64_t max_body_value_bytes = 1'048'576;
  // Called on the account's task after each window of the e-mail backfill
  // is stored, with the number of windows the same run stored before it (0
  // after a run's first window, also when the run resumed a stored walk).
  // A full fetch does not call it. Empty: nothing is called.
  std::shared_ptr<const std::function<void(std::uint64_t)>> on_backfill_window;
  // Asked before every pending-operation push; false makes that push do
  // nothing (and succeed). Empty: always push.
  std::function<bool()> push_gate;
};

// A set of object kinds.
class ObjectTypes {
 public:
  static constexpr std::uint8_t MAILBOX = 0x01;
  static constexpr std::uint8_t THREAD = 0x02;
  static constexpr std::uint8_t EMAIL = 0x04;
  static constexpr std::uint8_t CONTACT_CARD = 0x08;    // contact cards and address books
  static constexpr std::uint8_t CALENDAR_EVENT = 0x10;  // calendars and their events
  static constexpr std::uint8_t ALL = 0x1F;

  constexpr ObjectTypes() = default;
  constexpr explicit ObjectTypes(std::uint8_t bits) : bits_(bits) {}
  static constexpr ObjectTypes all() { return ObjectTypes(ALL); }
  // What a local mail change is followed by: mailboxes, threads, e-mails.
  static constexpr ObjectTypes mail() { return ObjectTypes(MAILBOX | THREAD | EMAIL); }

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  // Whether any of `flags` is set.
  constexpr bool has(std::uint8_t flags) const { return (bits_ & flags) != 0; }
  constexpr bool has(ObjectTypes other) const { return has(other.bits_); }

  friend constexpr ObjectTypes operator|(ObjectTypes a, ObjectTypes b) { return ObjectTypes(a.bits_ | b.bits_); }
  friend constexpr ObjectTypes operator&(ObjectTypes a, ObjectTypes b) { return ObjectTypes(a.bits_ & b.bits_); }
  constexpr ObjectTypes& operator|=(ObjectTypes o) { return *this = *this | o; }
  friend constexpr bool operator==(ObjectTypes, ObjectTypes) = default;

 private:
  std::uint8_t bits_ = 0;
};

// "ObjectTypes(MAILBOX | THREAD | EMAIL)"; "ObjectTypes(0x0)" when empty.
std::string debug_text(ObjectTypes types);

// The kind of a sync_state row; the store's own enumeration.
using store::ObjectType;

enum class SyncReason : std::uint8_t { Startup = 0, Push = 1, PollTick = 2, PostMutation = 3 };

// "Startup", "Push", "PollTick", "PostMutation".
std::string_view sync_reason_name(SyncReason reason);

// What an account task is told.
struct TaskCommand {
  enum class Kind : std::uint8_t { Sync, Stop };
  Kind kind = Kind::Sync;
  SyncReason reason = SyncReason::Startup;
  ObjectTypes types;
  // The kinds to fetch in full instead of following their changes (each
  // also synced when `types` leaves it out).
  ObjectTypes full_resync{};

  static TaskCommand sync(SyncReason reason, ObjectTypes types, ObjectTypes full_resync = {}) {
    return {Kind::Sync, reason, types, full_resync};
  }
  static TaskCommand stop() { return {Kind::Stop, SyncReason::Startup, {}, {}}; }
  friend bool operator==(const TaskCommand&, const TaskCommand&) = default;
};

using base::ConnectionState;

// The item of the engine's event broadcast (capacity 256).
struct SyncEvent {
  struct MailChanged {
    std::string account_id;
    std::vector<std::string> mailbox_ids;
    friend bool operator==(const MailChanged&, const MailChanged&) = default;
  };
  struct Progress {
    std::string phase;  // "email-reconcile", "email-backfill"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Connection {
    ConnectionState state = ConnectionState::polling;
    // The server refused the credentials and no request has succeeded
    // since (the state is offline then): the user must sign in again.
    bool auth_failed = false;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  struct OpRejected {
    std::string account_id;
    std::string description;
    friend bool operator==(const OpRejected&, const OpRejected&) = default;
  };
  struct SessionChanged {
    friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
  };
  // Sent by the core only, on its own channel.
  struct AccountsChanged {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    friend bool operator==(const AccountsChanged&, const AccountsChanged&) = default;
  };

  // The account's last pass failed on the store (its error: a full disk, a
  // damaged file, …), or (no error) a pass has succeeded since one did.
  struct StoreOutcome {
    std::string account_id;
    std::optional<store::StoreError> error;
    friend bool operator==(const StoreOutcome&, const StoreOutcome&) = default;
  };

  std::variant<MailChanged, Progress, Connection, OpRejected, SessionChanged, AccountsChanged, StoreOutcome> value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

// The error of every sync operation.
class SyncError {
 public:
  enum class Kind { Jmap, Method, Store, NotFound, Protocol };

  // Each layer's failure passes up unchanged.
  SyncError(jmap::JmapError e) : kind_(Kind::Jmap), payload_(std::move(e)) {}
  SyncError(jmap::MethodError e) : kind_(Kind::Method), payload_(std::move(e)) {}
  SyncError(store::StoreError e) : kind_(Kind::Store), payload_(std::move(e)) {}
  static SyncError not_found() { return SyncError(Kind::NotFound, std::monostate{}); }
  static SyncError protocol(std::string text) { return SyncError(Kind::Protocol, std::move(text)); }

  Kind kind() const { return kind_; }
  const jmap::JmapError* jmap() const { return std::get_if<jmap::JmapError>(&payload_); }
  const jmap::MethodError* method() const { return std::get_if<jmap::MethodError>(&payload_); }
  const store::StoreError* store() const { return std::get_if<store::StoreError>(&payload_); }
  // The text of Protocol, else empty.
  std::string_view text() const;

  // "jmap transport: …", "jmap method: …", "store: …", "object not found on
  // server", "protocol: …".
  std::string message() const;
  // "Store(Closed)", "NotFound", "Protocol(\"…\")".
  std::string debug() const;

  friend bool operator==(const SyncError& a, const SyncError& b) { return a.debug() == b.debug(); }

 private:
  SyncError(Kind k, std::variant<std::monostate, jmap::JmapError, jmap::MethodError, store::StoreError, std::string> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, jmap::JmapError, jmap::MethodError, store::StoreError, std::string> payload_;
};

inline std::ostream& operator<<(std::ostream& os, const SyncError& e) { return os << e.debug(); }

}  // namespace vantle::sync
