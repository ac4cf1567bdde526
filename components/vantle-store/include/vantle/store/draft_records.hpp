// A row of the drafts table: the draft as the interface last saved it, and
// whether the server's copy is behind it; and the record of its payload that
// the draft push and the send runner both read. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/json/record.hpp>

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

struct DraftAttachmentRef {
  std::string blob_id;  // empty: never uploaded
  std::string mime_type;
  std::string name;
  friend bool operator==(const DraftAttachmentRef&, const DraftAttachmentRef&) = default;
};

constexpr auto json_record(std::type_identity<DraftAttachmentRef>) {
  using A = DraftAttachmentRef;
  return json::record("DraftAttachmentRef", json::field("blobId", &A::blob_id, json::defaulted),
                      json::field("mimeType", &A::mime_type, json::defaulted),
                      json::field("name", &A::name, json::defaulted));
}

// A draft's payload as the draft push and the send runner read it: absent
// keys take their defaults, null lists and texts are faults, and the
// object's other keys (accountId, localId, references, ...) are skipped here
// and kept in the stored text, which is written from a value tree.
struct DraftPayload {
  std::optional<jmap::EmailAddress> from;
  std::vector<jmap::EmailAddress> to;
  std::vector<jmap::EmailAddress> cc;
  std::vector<jmap::EmailAddress> bcc;
  std::string subject;
  std::string text_body;
  std::optional<std::string> html_body;
  std::optional<std::string> in_reply_to;
  std::vector<DraftAttachmentRef> attachments;
  friend bool operator==(const DraftPayload&, const DraftPayload&) = default;
};

constexpr auto json_record(std::type_identity<DraftPayload>) {
  using D = DraftPayload;
  using json::defaulted;
  using json::field;
  return json::record("DraftPayload", field("from", &D::from), field("to", &D::to, defaulted),
                      field("cc", &D::cc, defaulted), field("bcc", &D::bcc, defaulted),
                      field("subject", &D::subject, defaulted), field("textBody", &D::text_body, defaulted),
                      field("htmlBody", &D::html_body), field("inReplyTo", &D::in_reply_to),
                      field("attachments", &D::attachments, defaulted));
}

// What marking a pushed draft found.
enum class DraftAfterPush : std::uint8_t {
  clean,   // the stored payload was the one pushed: the draft is clean now
  edited,  // it was saved again while the push was in flight: it stays dirty
  gone,    // it was deleted meanwhile: the pushed copy is a leftover
};

// Whether a draft may still change, by the outbox entries of its local id.
enum class DraftLock : std::uint8_t {
  none,       // no entry, or only failed or cancelled ones
  scheduled,  // an entry waits out its undo window: the send is undone first, or the draft stays
  sending,    // an entry is queued, sending or failed_retryable: what goes out is fixed
  sent,       // an entry was sent: the draft is what was delivered
};

}  // namespace vantle::store
