// The outbox's state machine: which state changes are legal, the two user
// actions (cancel and retry) as constant data, and OutboxError, the error of
// every outbox operation. Pure values; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <vantle/store/error.hpp>
#include <vantle/store/outbox_records.hpp>

namespace vantle::send {

using store::OutboxState;

// The legal moves, every other pair (a state to itself too) is illegal:
//   scheduled        -> queued, cancelled
//   queued           -> sending, cancelled
//   sending          -> queued (start-up recovery), sent, failed_retryable, failed
//   failed_retryable -> queued, cancelled
//   failed           -> queued
//   sent, cancelled  -> none (final)
bool can_transition_to(OutboxState from, OutboxState to);

// "Scheduled", "FailedRetryable", …: how log events name a state. The
// stored word (store::outbox_state_word) is what users and the store see.
std::string_view outbox_state_debug_name(OutboxState state);

// A user action: the states it may start from, in order, and its target.
struct OutboxAction {
  std::string_view name;
  std::span<const OutboxState> from;
  OutboxState to;

  bool allowed_from(OutboxState state) const;
};

inline constexpr OutboxState kCancelFrom[] = {OutboxState::scheduled, OutboxState::queued,
                                              OutboxState::failed_retryable};
inline constexpr OutboxState kRetryFrom[] = {OutboxState::failed, OutboxState::failed_retryable};
// Attempts, due time and last error are kept.
inline constexpr OutboxAction kCancel{"cancel", kCancelFrom, OutboxState::cancelled};
// Due at once; attempts and last error are kept, so the back-off carries on.
inline constexpr OutboxAction kRetry{"retry", kRetryFrom, OutboxState::queued};

class OutboxError {
 public:
  enum class Kind : std::uint8_t {
    store,               // the store error's own text
    not_found,           // "outbox entry {id} not found"
    illegal_transition,  // "cannot {action} an outbox entry in state '{state}'"
    conflict,            // "outbox entry {id} kept changing concurrently; reload and retry"
  };

  OutboxError(store::StoreError e) : kind_(Kind::store), store_(std::move(e)) {}
  static OutboxError not_found(std::int64_t id) { return OutboxError(Kind::not_found, id); }
  static OutboxError illegal_transition(std::string_view action, OutboxState from) {
    OutboxError e(Kind::illegal_transition, 0);
    e.action_ = std::string(action);
    e.from_ = from;
    return e;
  }
  static OutboxError conflict(std::int64_t id) { return OutboxError(Kind::conflict, id); }

  Kind kind() const { return kind_; }
  std::int64_t id() const { return id_; }
  const std::string& action() const { return action_; }
  OutboxState from() const { return from_; }
  // The wrapped store error (kind store), else null.
  const store::StoreError* store_error() const { return std::get_if<store::StoreError>(&store_); }

  // The display text users and agents see.
  std::string message() const;
  // "NotFound(42)", "IllegalTransition { action: \"cancel\", from: Sending }", …
  std::string debug() const;

 private:
  OutboxError(Kind kind, std::int64_t id) : kind_(kind), id_(id) {}

  Kind kind_;
  std::int64_t id_ = 0;
  std::string action_;
  OutboxState from_ = OutboxState::scheduled;
  std::variant<std::monostate, store::StoreError> store_;
};

}  // namespace vantle::send
