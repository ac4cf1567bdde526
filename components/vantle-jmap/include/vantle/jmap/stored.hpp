// The client's own JSON: the keychain entry (the two API keys), the backfill
// cursor of the sync state, the draft payload with its addresses and
// attachment references, and the outbox state words.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/base/secret.hpp>
#include <vantle/json/record.hpp>

namespace vantle::json {
// A secret reads and writes as a JSON string; it never appears in an error
// text (the records that hold one hide their strings).
template <>
struct Codec<base::Secret> {
  static std::string expected() { return "a string"; }
  static bool read(detail::TextReader& r, base::Secret& out) {
    std::string s;
    if (!Codec<std::string>::read(r, s)) return false;
    out = base::Secret(std::move(s));
    return true;
  }
  static bool read(detail::ValueReader& r, Value&& v, base::Secret& out) {
    std::string s;
    if (!Codec<std::string>::read(r, std::move(v), s)) return false;
    out = base::Secret(std::move(s));
    return true;
  }
  static void write(detail::TextWriter& w, const base::Secret& s) { w.string(s.expose()); }
  static Value to_value(const base::Secret& s) { return Value(s.expose()); }
};
}  // namespace vantle::json

namespace vantle::jmap {

// The keychain entry's secret text. Errors of its reader never quote text.
struct StoredKeys {
  base::Secret receive;  // the JMAP bearer credential
  base::Secret send;     // empty: no send key
  friend bool operator==(const StoredKeys&, const StoredKeys&) = default;
};

constexpr auto json_record(std::type_identity<StoredKeys>) {
  return json::record("StoredKeys", json::field("receive", &StoredKeys::receive),
                      json::field("send", &StoredKeys::send))
      .hide_strings();
}

// Resume point of the e-mail backfill: the state when it began, and how
// many e-mails (newest first) it has listed. The next window starts after
// `lastId`, the last e-mail listed, so that e-mails deleted or arriving on
// the server between windows shift nothing; should that e-mail itself be
// gone, the walk goes on with the e-mails received before `receivedBefore`
// (Unix seconds), which no e-mail still to be listed reaches. A cursor
// without them (as older versions stored it) goes on at `position`.
struct BackfillCursor {
  std::string anchor;
  std::uint64_t position = 0;
  std::optional<std::string> last_id = std::nullopt;
  std::optional<std::int64_t> received_before = std::nullopt;
  friend bool operator==(const BackfillCursor&, const BackfillCursor&) = default;
};

constexpr auto json_record(std::type_identity<BackfillCursor>) {
  using C = BackfillCursor;
  return json::record("BackfillCursor", json::field("anchor", &C::anchor), json::field("position", &C::position),
                      json::field("lastId", &C::last_id), json::field("receivedBefore", &C::received_before));
}

// An address of a draft; written with `name` null when there is none.
struct EmailAddress {
  std::optional<std::string> name;
  std::string email;
  friend bool operator==(const EmailAddress&, const EmailAddress&) = default;
};

constexpr auto json_record(std::type_identity<EmailAddress>) {
  return json::record("EmailAddress",
                      json::field("name", &EmailAddress::name, json::required_in_array, json::always),
                      json::field("email", &EmailAddress::email));
}

struct DraftAttachmentRef {
  std::string blob_id;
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

// The draft as the draft push reads the stored object; the object's other
// keys (accountId, localId, htmlBody, inReplyTo, ...) are skipped here and
// kept in the stored text, which is written from a value tree.
struct DraftPayload {
  std::optional<EmailAddress> from;
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::vector<EmailAddress> bcc;
  std::string subject;
  std::string text_body;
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
                      field("attachments", &D::attachments, defaulted));
}

// The state of an outbox row, stored as its word.
enum class OutboxState : std::uint8_t { scheduled, queued, sending, sent, failed_retryable, failed, cancelled };

// The word of a state, exactly as the store writes it.
std::string_view outbox_state_word(OutboxState state);
// The state whose word is exactly `text` (bytes, case-sensitive), or none.
std::optional<OutboxState> parse_outbox_state(std::string_view text);

}  // namespace vantle::jmap
