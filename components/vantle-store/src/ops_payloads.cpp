// The pending-operation payloads as stored JSON, and the keyword map of an
// e-mail's `keywords` column.
#include <array>
#include <utility>

#include <vantle/store/pending_ops.hpp>

#include "ops.hpp"

namespace vantle::store {

namespace {

// In the order of the kinds in PendingOpKind::op.
constexpr std::array<std::string_view, 5> op_types = {"keywords", "move", "destroy", "spam", "mailboxes"};

// A payload that does not parse as `Op` comes back as an error, which lets the queue listing skip
// that one row.
template <class Op>
std::expected<PendingOpKind, StoreError> read_payload(std::string_view payload) {
  auto op = json::deserialize_record_from_text<Op>(payload);
  if (!op) return std::unexpected(std::move(op.error()));
  return PendingOpKind{std::move(*op)};
}

}  // namespace

// The variant's index picks the name, so a new kind needs its entry at the matching place here and
// a branch in `parse`. The names are stored in the queue table: renaming one makes rows already
// queued unreadable.
std::string_view PendingOpKind::op_type() const { return op_types[op.index()]; }

std::expected<std::string, StoreError> PendingOpKind::payload_json() const {
  auto text = std::visit([](const auto& payload) { return json::serialize_record_to_text(payload); }, op);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// The inverse of op_type and payload_json. The name must match exactly; any other gives
// unknown_op_type.
std::expected<PendingOpKind, StoreError> PendingOpKind::parse(std::string_view op_type, std::string_view payload) {
  if (op_type == op_types[0]) return read_payload<KeywordsOp>(payload);
  if (op_type == op_types[1]) return read_payload<MoveOp>(payload);
  if (op_type == op_types[2]) return read_payload<DestroyOp>(payload);
  if (op_type == op_types[3]) return read_payload<SpamOp>(payload);
  if (op_type == op_types[4]) return read_payload<MailboxesOp>(payload);
  return std::unexpected(StoreError::unknown_op_type(std::string(op_type)));
}

// The reference points into this object and must not outlive it. Every kind in the variant needs
// an `email_ids` list for this to compile.
const std::vector<std::string>& PendingOpKind::email_ids() const {
  return std::visit([](const auto& payload) -> const std::vector<std::string>& { return payload.email_ids; }, op);
}

std::expected<ops::KeywordMap, json::JsonError> ops::decode_keywords(std::string_view text) {
  return json::deserialize_record_from_text<KeywordMap>(text);
}

}  // namespace vantle::store
