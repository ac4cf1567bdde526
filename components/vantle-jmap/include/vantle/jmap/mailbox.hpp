// Mailboxes: the JMAP Mailbox object (RFC 8621 section 2) as Mailbox/get
// returns it, the user's rights on a mailbox, and the shared `Mailbox`
// record that the store keeps and the interface shows, with the conversion
// from the one to the other. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <vantle/jmap/sort_order.hpp>
#include <vantle/json/record.hpp>

namespace vantle::jmap {

// What the user may do in one mailbox. Also the store's `my_rights` column
// and the interface's `myRights`, with the same JSON on every path.
struct MailboxRights {
  bool may_read_items = true;
  bool may_add_items = true;
  bool may_remove_items = true;
  bool may_set_seen = true;
  bool may_set_keywords = true;
  bool may_create_child = true;
  bool may_rename = true;
  bool may_delete = true;
  bool may_submit = true;
  friend bool operator==(const MailboxRights&, const MailboxRights&) = default;
};

constexpr auto json_record(std::type_identity<MailboxRights>) {
  using R = MailboxRights;
  using json::field;
  // A right the server leaves out counts as granted (so does a missing
  // `myRights`): the server enforces rights, these flags only steer what
  // the interface offers, and reading absent as false would lock users out
  // of their own mailboxes on servers that omit rights.
  constexpr auto granted = json::default_to(true);
  return json::record(
      "MailboxRights", field("mayReadItems", &R::may_read_items, granted),
      field("mayAddItems", &R::may_add_items, granted), field("mayRemoveItems", &R::may_remove_items, granted),
      field("maySetSeen", &R::may_set_seen, granted), field("maySetKeywords", &R::may_set_keywords, granted),
      field("mayCreateChild", &R::may_create_child, granted), field("mayRename", &R::may_rename, granted),
      field("mayDelete", &R::may_delete, granted), field("maySubmit", &R::may_submit, granted));
}

// One mailbox of an account as the server sends it. Read only.
struct JmapMailbox {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;  // none at the top level
  std::optional<std::string> role;       // as sent
  SortOrder sort_order;
  std::uint64_t total_emails = 0;
  std::uint64_t unread_emails = 0;
  std::uint64_t total_threads = 0;
  std::uint64_t unread_threads = 0;
  bool is_subscribed = true;
  MailboxRights my_rights;
  friend bool operator==(const JmapMailbox&, const JmapMailbox&) = default;
};

constexpr auto json_record(std::type_identity<JmapMailbox>) {
  using M = JmapMailbox;
  using json::defaulted;
  using json::field;
  return json::record(
      "JmapMailbox", field("id", &M::id), field("name", &M::name), field("parentId", &M::parent_id),
      field("role", &M::role), field("sortOrder", &M::sort_order, defaulted),
      field("totalEmails", &M::total_emails, defaulted), field("unreadEmails", &M::unread_emails, defaulted),
      field("totalThreads", &M::total_threads, defaulted), field("unreadThreads", &M::unread_threads, defaulted),
      field("isSubscribed", &M::is_subscribed, json::default_to(true)), field("myRights", &M::my_rights, defaulted));
}

// The roles the client knows, in this order; other roles are no role.
enum class MailboxRole : std::uint8_t { Inbox, Archive, Drafts, Sent, Trash, Junk, All, Important };

// "inbox", "archive", "drafts", "sent", "trash", "junk", "all", "important".
std::string_view mailbox_role_text(MailboxRole role);
// The role whose text is exactly `text` (bytes, letter case), or none.
std::optional<MailboxRole> mailbox_role_from_text(std::string_view text);

// The mailbox as the store keeps it and the interface shows it.
struct Mailbox {
  std::string account_id;
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::optional<MailboxRole> role;
  std::uint32_t sort_order = 0;
  std::uint64_t total_emails = 0;
  std::uint64_t unread_emails = 0;
  bool is_subscribed = true;
  MailboxRights my_rights;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

}  // namespace vantle::jmap

namespace vantle::json {
// A role is written as its text. The shared record is made by the store and
// the conversion below and only ever written, so there is no reader.
template <>
struct Codec<jmap::MailboxRole> {
  static std::string expected() { return "a mailbox role"; }
  static void write(Writer& w, jmap::MailboxRole role) { w.string(jmap::mailbox_role_text(role)); }
  static Value to_value(jmap::MailboxRole role) { return Value(jmap::mailbox_role_text(role)); }
};
}  // namespace vantle::json

namespace vantle::jmap {

// Every key is written, absent values as null, in this order.
constexpr auto json_record(std::type_identity<Mailbox>) {
  using M = Mailbox;
  using json::always;
  using json::field;
  return json::record("Mailbox", field("accountId", &M::account_id), field("id", &M::id),
                      field("parentId", &M::parent_id, always), field("name", &M::name),
                      field("role", &M::role, always), field("sortOrder", &M::sort_order),
                      field("totalEmails", &M::total_emails), field("unreadEmails", &M::unread_emails),
                      field("isSubscribed", &M::is_subscribed), field("myRights", &M::my_rights));
}

// The shared record of a server mailbox of `account_id`: the thread counts
// are dropped and the role text becomes a MailboxRole. Cannot fail.
Mailbox to_mailbox(std::string account_id, JmapMailbox mailbox);

}  // namespace vantle::jmap
