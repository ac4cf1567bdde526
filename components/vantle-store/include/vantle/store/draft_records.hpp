// A row of the drafts table: the draft as the interface last saved it, and
// whether the server's copy is behind it. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantle::store {

struct DraftRow {
  std::string local_id;  // a UUID; empty on a first save, which makes one
  std::string account_id;
  std::optional<std::string> server_email_id;  // the copy in the server's Drafts mailbox, once pushed
  std::string payload;                         // the draft's JSON, kept byte for byte
  bool dirty = true;                           // the server's copy is behind the payload
  std::int64_t updated_at = 0;                 // Unix seconds of the last save; every save stamps its own
  friend bool operator==(const DraftRow&, const DraftRow&) = default;
};

// What marking a pushed draft found.
enum class DraftAfterPush : std::uint8_t {
  clean,   // the stored payload was the one pushed: the draft is clean now
  edited,  // it was saved again while the push was in flight: it stays dirty
  gone,    // it was deleted meanwhile: the pushed copy is a leftover
};

// Whether a draft may still change, by the outbox entries of its local id.
enum class DraftLock : std::uint8_t {
  none,     // no entry, or only scheduled, failed or cancelled ones
  sending,  // an entry is queued, sending or failed_retryable: what goes out is fixed
  sent,     // an entry was sent: the draft is what was delivered
};

}  // namespace vantle::store
