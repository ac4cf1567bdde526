// Turns queued local mail changes into Email/set calls: runs of destroys and
// runs of keyword/move/spam changes, each run folded into one patch per
// e-mail and cut into chunks of at most maxObjectsInSet e-mails.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <vantle/jmap/arguments.hpp>

namespace vantle::jmap {

// A view of one queued pending operation, borrowed from the store's record
// for the length of the call (the pending-operation push builds it without
// copying the ids).
struct PatchOp {
  struct Keywords {
    std::span<const std::string> email_ids, add, remove;
  };
  struct Move {
    std::span<const std::string> email_ids;
    std::string_view from_mailbox_id, to_mailbox_id;
  };
  struct Destroy {
    std::span<const std::string> email_ids;
  };
  // spam true files the e-mails as junk; false takes them out of junk into
  // from_mailbox_id.
  struct Spam {
    std::span<const std::string> email_ids;
    std::string_view from_mailbox_id;
    bool spam;
  };

  // Out of the mailboxes of remove, then into those of add.
  struct Mailboxes {
    std::span<const std::string> email_ids, add, remove;
  };

  std::int64_t id;
  std::variant<Keywords, Move, Destroy, Spam, Mailboxes> change;
};

struct EmailSetChunk {
  std::map<std::string, PatchObject> update;  // empty in a destroy batch
  std::vector<std::string> destroy;           // empty in an update batch
  friend bool operator==(const EmailSetChunk&, const EmailSetChunk&) = default;
};

struct PendingOpBatch {
  std::vector<std::int64_t> op_ids;  // every operation of the run, in order
  std::vector<EmailSetChunk> chunks;
  friend bool operator==(const PendingOpBatch&, const PendingOpBatch&) = default;
};

// The batches for `ops` in queue order. Patches write only true (present,
// in the mailbox) and null (absent, out of it), under "keywords/…" and
// "mailboxIds/…" with the name escaped; the last write to a path wins.
// A chunk size of 0 counts as 1.
std::vector<PendingOpBatch> build_email_set_patch(std::span<const PatchOp> ops,
                                                  std::optional<std::string_view> junk_mailbox_id,
                                                  std::size_t chunk_size);

// The patches of one run in ascending e-mail id order, without the e-mails
// whose patch is empty.
std::vector<std::pair<std::string, PatchObject>> into_patch_object(std::map<std::string, PatchObject> patches);

}  // namespace vantle::jmap
