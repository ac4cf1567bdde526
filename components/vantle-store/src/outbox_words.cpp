// The outbox state words.
#include <vantle/store/outbox_records.hpp>

namespace vantle::store {

// These words are what the state column stores, and the SQL in outbox.cpp spells them out as
// literals. Changing one means changing parse_outbox_state, those queries and the rows already
// stored.
std::string_view outbox_state_word(OutboxState state) {
  switch (state) {
    case OutboxState::scheduled: return "scheduled";
    case OutboxState::queued: return "queued";
    case OutboxState::sending: return "sending";
    case OutboxState::sent: return "sent";
    case OutboxState::failed_retryable: return "failed_retryable";
    case OutboxState::failed: return "failed";
    case OutboxState::cancelled: return "cancelled";
  }
  // Reached only by a value that is none of the enumerators above.
  return "failed";
}

// The inverse of outbox_state_word, matching exactly and with case: "Sent" gives nullopt, which
// map_row reports as an unknown state. A new word must go under the case for its own length, or it
// is never compared; "failed_retryable", for example, sits under 16.
std::optional<OutboxState> parse_outbox_state(std::string_view text) {
  // By length first: every load of an outbox row parses its word.
  switch (text.size()) {
    case 4:
      if (text == "sent") return OutboxState::sent;
      break;
    case 6:
      if (text == "queued") return OutboxState::queued;
      if (text == "failed") return OutboxState::failed;
      break;
    case 7:
      if (text == "sending") return OutboxState::sending;
      break;
    case 9:
      if (text == "scheduled") return OutboxState::scheduled;
      if (text == "cancelled") return OutboxState::cancelled;
      break;
    case 16:
      if (text == "failed_retryable") return OutboxState::failed_retryable;
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace vantle::store
