// The request built from the stored draft (read with the store's draft
// record, as the draft push reads it) and the checks a request must pass
// before it may reach a sender.
#include <vantle/send/send_request.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/json/record.hpp>
#include <vantle/store/draft_records.hpp>

namespace vantle::send {

namespace {

// Turns a stored draft payload into a SendRequest, or into a text saying why it can't be sent.
// Both public readers parse the payload first and finish with unsendable_reason;
// build_send_request also takes the account and idempotency key from the outbox row. The runner
// calls it after claiming an entry, and an error there moves the entry to failed without an
// automatic retry.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// True for an empty string too, since all_of holds on an empty range.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool address_has_line_break(const EmailAddress& a) {
  return has_line_break(a.email) || (a.name && has_line_break(*a.name));
}

}  // namespace

// Takes 32 hex digits, the 36-character hyphenated form, or that form after urn:uuid: (9 + 36 =
// 45) or inside braces (36 + 2 = 38). Both wrappers are stripped first, so what they held must be
// hyphenated.
std::optional<IdempotencyKey> IdempotencyKey::parse(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  IdempotencyKey key;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = base::ascii_hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: "7d" gives 7, then 7 << 4 | 13 = 0x7d. Either
    // accepted length leaves exactly 32 digits, so the index stops at 15.
    key.bytes[nibble / 2] = static_cast<std::uint8_t>(key.bytes[nibble / 2] << 4 | v);
    ++nibble;
  }
  return key;
}

// Writes one form whatever parse was given: lower-case and hyphenated. Hyphens before bytes 4, 6,
// 8 and 10 land at text positions 8, 13, 18 and 23, where parse expects them.
std::string IdempotencyKey::text() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Gives the first reason found, or nullopt when the request may go. One recipient in any of to, cc
// or bcc is enough.
std::optional<std::string> unsendable_reason(const SendRequest& r) {
  if (is_blank(r.from.email)) return "draft has no sender address";
  if (r.to.empty() && r.cc.empty() && r.bcc.empty()) return "draft has no recipients";
  if (has_line_break(r.subject)) return "line breaks are not allowed in the subject";
  bool broken = address_has_line_break(r.from);
  for (const auto* list : {&r.to, &r.cc, &r.bcc})
    broken = broken || std::any_of(list->begin(), list->end(), address_has_line_break);
  if (broken) return "line breaks are not allowed in addresses or names";
  return std::nullopt;
}

namespace {

// The payload as the message it sends; the account and key are the caller's.
std::expected<SendRequest, std::string> read_payload(std::string_view text) {
  // The reader also takes a record as an array in field order; a draft is
  // always an object.
  const auto first = text.find_first_not_of(" \t\r\n");
  // The npos test must come first: an empty or all-whitespace payload has no character to index.
  if (first == std::string_view::npos || text[first] != '{')
    return std::unexpected("draft payload unreadable: expected a JSON object");
  auto payload = json::deserialize_record_from_text<store::DraftPayload>(text);
  if (!payload) return std::unexpected(fmt::format("draft payload unreadable: {}", payload.error().display()));
  // Checked before the dereference below, which needs a value. A sender that is present but has a
  // blank address passes here and is refused by unsendable_reason.
  if (!payload->from) return std::unexpected("draft has no sender identity");

  SendRequest r;
  r.from = std::move(*payload->from);
  r.to = std::move(payload->to);
  r.cc = std::move(payload->cc);
  r.bcc = std::move(payload->bcc);
  r.subject = std::move(payload->subject);
  r.text_body = std::move(payload->text_body);
  r.html_body = std::move(payload->html_body);
  r.in_reply_to = std::move(payload->in_reply_to);
  for (auto& a : payload->attachments) {
    if (a.blob_id.empty()) continue;
    r.attachments.push_back(SendAttachment{std::move(a.blob_id), std::move(a.name),
                                           a.mime_type.empty() ? "application/octet-stream" : std::move(a.mime_type)});
  }
  return r;
}

}  // namespace

// Checks a draft without an outbox row, so account_id and idempotency_key are not filled in.
std::expected<SendRequest, std::string> read_sendable_draft(std::string_view payload) {
  auto r = read_payload(payload);
  if (!r) return r;
  if (auto why = unsendable_reason(*r)) return std::unexpected(std::move(*why));
  return r;
}

std::expected<SendRequest, std::string> build_send_request(const store::OutboxRow& row) {
  if (!row.payload) return std::unexpected("draft no longer exists for this outbox entry");
  auto r = read_payload(*row.payload);
  if (!r) return r;
  // The stored key is parsed, never replaced by a new one, so each attempt for the same row
  // carries the same key and the service can recognise a repeat.
  auto key = IdempotencyKey::parse(row.idempotency_key);
  if (!key) return std::unexpected("outbox entry has a malformed idempotency key");
  r->account_id = row.account_id;
  r->idempotency_key = *key;
  if (auto why = unsendable_reason(*r)) return std::unexpected(std::move(*why));
  return r;
}

}  // namespace vantle::send
