// The transition table, the states' debug names and OutboxError's texts.
#include <vantle/send/outbox_state.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vantle::send {

// Holds the rules for how an outbox entry may move between states, and the texts that describe
// states and errors. The runner's own moves consult the table directly and user actions reach it
// through OutboxAction::allowed_from, so both obey the same edges. Staying in the same state is
// not an edge, and sent and cancelled have no way out.
bool can_transition_to(OutboxState from, OutboxState to) {
  using S = OutboxState;
  switch (from) {
    case S::scheduled: return to == S::queued || to == S::cancelled;
    case S::queued: return to == S::sending || to == S::cancelled;
    case S::sending: return to == S::queued || to == S::sent || to == S::failed_retryable || to == S::failed;
    case S::failed_retryable: return to == S::queued || to == S::cancelled;
    case S::failed: return to == S::queued;
    case S::sent:
    case S::cancelled: return false;
  }
  return false;
}

std::string_view outbox_state_debug_name(OutboxState state) {
  using S = OutboxState;
  switch (state) {
    case S::scheduled: return "Scheduled";
    case S::queued: return "Queued";
    case S::sending: return "Sending";
    case S::sent: return "Sent";
    case S::failed_retryable: return "FailedRetryable";
    case S::failed: return "Failed";
    case S::cancelled: return "Cancelled";
  }
  return "Unknown";
}

// Both the action's own list and the table must agree: a state listed in from is still refused
// when the table has no edge to the action's target.
bool OutboxAction::allowed_from(OutboxState state) const {
  return std::find(from.begin(), from.end(), state) != from.end() && can_transition_to(state, to);
}

std::string OutboxError::message() const {
  switch (kind_) {
    // Needs store_ to hold a StoreError whenever kind_ is store; std::get throws otherwise.
    case Kind::store: return std::get<store::StoreError>(store_).message();
    case Kind::not_found: return fmt::format("outbox entry {} not found", id_);
    case Kind::illegal_transition:
      return fmt::format("cannot {} an outbox entry in state '{}'", action_, store::outbox_state_word(from_));
    case Kind::conflict: return fmt::format("outbox entry {} kept changing concurrently; reload and retry", id_);
  }
  return "unknown outbox error";
}

std::string OutboxError::debug() const {
  switch (kind_) {
    case Kind::store: return fmt::format("Store({})", std::get<store::StoreError>(store_).debug());
    case Kind::not_found: return fmt::format("NotFound({})", id_);
    case Kind::illegal_transition:
      // Doubled braces print as single ones and {:?} quotes the name, so an action named cancel
      // tried on a sent entry gives IllegalTransition { action: "cancel", from: Sent }.
      return fmt::format("IllegalTransition {{ action: {:?}, from: {} }}", action_, outbox_state_debug_name(from_));
    case Kind::conflict: return fmt::format("Conflict({})", id_);
  }
  return "Unknown";
}

}  // namespace vantle::send
