// The outbox: messages sent from a draft on their way to the mail service.
// OutboxState is an entry's state, stored as its word; OutboxRow is the
// store's record of one row (the send runner's view), OutboxPatch the field
// changes of a state transition, and OutboxEntry the row as the interface
// and the agents show it. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/json/record.hpp>

namespace vantle::store {

// The state of an outbox row, stored as its word.
enum class OutboxState : std::uint8_t { scheduled, queued, sending, sent, failed_retryable, failed, cancelled };

// The word of a state, exactly as the store writes it.
std::string_view outbox_state_word(OutboxState state);
// The state whose word is exactly `text` (bytes, case-sensitive), or none.
std::optional<OutboxState> parse_outbox_state(std::string_view text);

}  // namespace vantle::store

namespace vantle::json {
// A state is written as its stored word ("failed_retryable").
template <>
struct Codec<store::OutboxState> {
  static std::string expected() { return "an outbox state"; }
  static void write(Writer& w, store::OutboxState s) { w.string(store::outbox_state_word(s)); }
  static Value to_value(store::OutboxState s) { return Value(store::outbox_state_word(s)); }
};
}  // namespace vantle::json

namespace vantle::store {

struct OutboxRow {
  std::int64_t id = 0;
  std::string account_id;
  std::string draft_local_id;
  OutboxState state = OutboxState::scheduled;
  std::int64_t not_before = 0;  // Unix seconds: the end of the undo window, or the retry deadline
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::string idempotency_key;  // the same on every attempt
  std::int64_t created_at = 0;  // Unix seconds
  // The draft's JSON; absent when the draft is gone.
  std::optional<std::string> payload;
  // Read from the payload; empty when it is absent or does not read. Of a
  // sent entry, and of one whose draft is gone, what the entry kept of the
  // draft when it went out: the draft may since hold something else.
  std::string subject;
  std::vector<jmap::EmailAddress> to;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// What a transition changes besides the state; the defaults keep each field.
struct OutboxPatch {
  struct KeepError {
    friend bool operator==(KeepError, KeepError) = default;
  };
  struct ClearError {
    friend bool operator==(ClearError, ClearError) = default;
  };

  std::optional<std::uint32_t> attempts = std::nullopt;
  std::optional<std::int64_t> not_before = std::nullopt;
  // Keep `last_error`, clear it, or set it to the text.
  std::variant<KeepError, ClearError, std::string> last_error = KeepError{};
  // Deletes the entry's draft in the same transaction when the transition
  // applies, so that no crash can leave the draft of a message already sent.
  bool delete_draft = false;
  friend bool operator==(const OutboxPatch&, const OutboxPatch&) = default;
};

// The interface's record of an outbox row.
struct OutboxEntry {
  std::string id;  // the row's id in decimal
  std::string account_id;
  std::string subject;
  std::vector<jmap::EmailAddress> to;
  OutboxState state = OutboxState::scheduled;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

constexpr auto json_record(std::type_identity<OutboxEntry>) {
  using E = OutboxEntry;
  using json::field;
  return json::record("OutboxEntry", field("id", &E::id), field("accountId", &E::account_id),
                      field("subject", &E::subject), field("to", &E::to), field("state", &E::state),
                      field("attempts", &E::attempts), field("lastError", &E::last_error, json::always),
                      field("createdAt", &E::created_at));
}

namespace outbox {
// The entry of a row; the draft, due time, key and payload stay behind.
OutboxEntry to_entry(const OutboxRow& row);
}  // namespace outbox

}  // namespace vantle::store
