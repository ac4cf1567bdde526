// Pending operations: the user's local mail changes (keywords, moves,
// destruction, spam filing) that are applied to the local copy at once and
// wait in `pending_ops` until the server has answered for them. The payload
// records are stored as compact JSON; the kind lives in `op_type` beside it.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <vantle/json/record.hpp>
#include <vantle/store/error.hpp>

namespace vantle::store {

// Keywords added and removed on the e-mails; a keyword in both lists ends
// present (removals are applied first).
struct KeywordsOp {
  std::vector<std::string> email_ids;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  friend bool operator==(const KeywordsOp&, const KeywordsOp&) = default;
};

constexpr auto json_record(std::type_identity<KeywordsOp>) {
  return json::record("KeywordsOp", json::field("email_ids", &KeywordsOp::email_ids),
                      json::field("add", &KeywordsOp::add), json::field("remove", &KeywordsOp::remove));
}

// The e-mails leave `from_mailbox_id` for `to_mailbox_id`. A move the user
// made of whole threads names them: an e-mail of those threads that reaches
// the local copy later, still in the source mailbox, joins the move until
// the server has answered for it (a thread moved during the first sync
// would otherwise come back in pieces).
struct MoveOp {
  std::vector<std::string> email_ids;
  std::string from_mailbox_id;
  std::string to_mailbox_id;
  std::vector<std::string> thread_ids = {};
  friend bool operator==(const MoveOp&, const MoveOp&) = default;
};

constexpr auto json_record(std::type_identity<MoveOp>) {
  return json::record("MoveOp", json::field("email_ids", &MoveOp::email_ids),
                      json::field("from_mailbox_id", &MoveOp::from_mailbox_id),
                      json::field("to_mailbox_id", &MoveOp::to_mailbox_id),
                      json::field("thread_ids", &MoveOp::thread_ids, json::defaulted, json::when_not_empty));
}

struct DestroyOp {
  std::vector<std::string> email_ids;
  friend bool operator==(const DestroyOp&, const DestroyOp&) = default;
};

constexpr auto json_record(std::type_identity<DestroyOp>) {
  return json::record("DestroyOp", json::field("email_ids", &DestroyOp::email_ids));
}

// Filing as spam (`spam` true: from `from_mailbox_id` into the junk mailbox)
// or out of it (false: from the junk mailbox back into `from_mailbox_id`).
// The junk mailbox itself is not stored: it is looked up when the operation
// is laid over fetched rows or pushed.
struct SpamOp {
  std::vector<std::string> email_ids;
  std::string from_mailbox_id;
  bool spam = false;
  friend bool operator==(const SpamOp&, const SpamOp&) = default;
};

constexpr auto json_record(std::type_identity<SpamOp>) {
  return json::record("SpamOp", json::field("email_ids", &SpamOp::email_ids),
                      json::field("from_mailbox_id", &SpamOp::from_mailbox_id), json::field("spam", &SpamOp::spam));
}

// The e-mails leave the mailboxes of `remove` and join those of `add`
// (removals first): the undo of a move, which puts each e-mail back into
// exactly the mailboxes it was in.
struct MailboxesOp {
  std::vector<std::string> email_ids;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  friend bool operator==(const MailboxesOp&, const MailboxesOp&) = default;
};

constexpr auto json_record(std::type_identity<MailboxesOp>) {
  return json::record("MailboxesOp", json::field("email_ids", &MailboxesOp::email_ids),
                      json::field("add", &MailboxesOp::add), json::field("remove", &MailboxesOp::remove));
}

// An operation's kind together with its payload.
struct PendingOpKind {
  std::variant<KeywordsOp, MoveOp, DestroyOp, SpamOp, MailboxesOp> op;

  // "keywords", "move", "destroy", "spam" or "mailboxes": the `op_type` text.
  std::string_view op_type() const;
  // The payload alone, compact, keys in declaration order. Errors: Json.
  std::expected<std::string, StoreError> payload_json() const;
  // The kind whose `op_type` is exactly `op_type` (letter case included),
  // with `payload` read as its record. Errors: UnknownOpType carrying the
  // text (the payload is not read), Json.
  static std::expected<PendingOpKind, StoreError> parse(std::string_view op_type, std::string_view payload);

  const std::vector<std::string>& email_ids() const;

  friend bool operator==(const PendingOpKind&, const PendingOpKind&) = default;
};

// One queued (`in_flight` false) or pushed-and-unanswered (true) operation.
struct PendingOp {
  std::int64_t id = 0;  // grows with every insert, never reused
  std::string account_id;
  PendingOpKind kind;
  std::int64_t created_at = 0;  // Unix seconds
  bool in_flight = false;
  friend bool operator==(const PendingOp&, const PendingOp&) = default;
};

}  // namespace vantle::store
