// What a mail sender is given for one outbox entry, and how it is built
// from the outbox row and the draft stored with it. The builder is a pure
// function: it reads the row and never touches the store or the network.
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/store/outbox_records.hpp>

namespace vantle::send {

using jmap::EmailAddress;

// The entry's idempotency key: a UUID made once at enqueue and carried by
// every attempt, so that the service can recognise a repeated submission.
struct IdempotencyKey {
  std::array<std::uint8_t, 16> bytes{};

  // Any standard textual form: 32 hexadecimal digits, the hyphenated
  // 8-4-4-4-12 form, that form in braces or behind "urn:uuid:"; digits in
  // either case. Nullopt for any other text.
  static std::optional<IdempotencyKey> parse(std::string_view text);
  // The hyphenated lower-case form (36 characters).
  std::string text() const;

  friend bool operator==(const IdempotencyKey&, const IdempotencyKey&) = default;
};

struct SendAttachment {
  std::string blob_id;    // never empty
  std::string name;       // may be empty
  std::string mime_type;  // never empty
  friend bool operator==(const SendAttachment&, const SendAttachment&) = default;
};

struct SendRequest {
  std::string account_id;  // the outbox row's account
  EmailAddress from;
  std::vector<EmailAddress> to, cc, bcc;  // as stored: not merged, trimmed or de-duplicated
  std::string subject;
  std::string text_body;
  std::optional<std::string> html_body;
  std::optional<std::string> in_reply_to;
  std::vector<SendAttachment> attachments;
  IdempotencyKey idempotency_key;
  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};

// Whether the request can go out at all, before any network call: a sender
// address and at least one recipient (to, cc or bcc), and no line break
// (CR or LF) in an address, a display name or the subject, where it could
// start a header of its own. The failure text, or nullopt when sendable:
//   "draft has no sender address"
//   "draft has no recipients"
//   "line breaks are not allowed in the subject"
//   "line breaks are not allowed in addresses or names"
std::optional<std::string> unsendable_reason(const SendRequest& request);

// The message a stored draft payload would send, without its account and
// key: the failures of build_send_request from "draft payload unreadable"
// on, but for the key's. Whoever takes a draft into the outbox asks this
// first, so that a draft the runner would refuse is refused at Send, not
// after the undo window.
std::expected<SendRequest, std::string> read_sendable_draft(std::string_view payload);

// The request for an outbox row (with its draft's payload joined), or the
// first failure, tested in this order:
//   "draft no longer exists for this outbox entry"   the row has no payload
//   "draft payload unreadable: {reader's text}"      the payload does not read
//   "draft has no sender identity"                   no "from"
//   "outbox entry has a malformed idempotency key"   the key is not a UUID
//   then the texts of unsendable_reason.
// Attachment references without a blob id are dropped; an empty MIME type
// becomes "application/octet-stream".
std::expected<SendRequest, std::string> build_send_request(const store::OutboxRow& row);

}  // namespace vantle::send
