// Mailbox roles and their texts, and the shared record of a server mailbox.
#include <vantle/jmap/mailbox.hpp>

#include <array>
#include <utility>

namespace vantle::jmap {
namespace {

// Roles and their texts are converted through one table indexed by the enumerator's value, so its
// order must match MailboxRole. The record conversion uses the same lookup and moves the strings
// out of its argument.
constexpr std::array<std::string_view, 8> role_texts = {"inbox", "archive", "drafts", "sent",
                                                        "trash", "junk",    "all",    "important"};

}  // namespace

std::string_view mailbox_role_text(MailboxRole role) { return role_texts[static_cast<std::size_t>(role)]; }

// The match is exact and case-sensitive: "Inbox" gives no role.
std::optional<MailboxRole> mailbox_role_from_text(std::string_view text) {
  for (std::size_t i = 0; i < role_texts.size(); ++i) {
    if (role_texts[i] == text) return static_cast<MailboxRole>(i);
  }
  return std::nullopt;
}

Mailbox to_mailbox(std::string account_id, JmapMailbox mailbox) {
  Mailbox out;
  out.account_id = std::move(account_id);
  out.id = std::move(mailbox.id);
  out.parent_id = std::move(mailbox.parent_id);
  out.name = std::move(mailbox.name);
  // An unknown role text leaves the role empty, the same as a mailbox without one.
  if (mailbox.role) out.role = mailbox_role_from_text(*mailbox.role);
  out.sort_order = mailbox.sort_order;
  out.total_emails = mailbox.total_emails;
  out.unread_emails = mailbox.unread_emails;
  out.is_subscribed = mailbox.is_subscribed;
  out.my_rights = mailbox.my_rights;
  return out;
}

}  // namespace vantle::jmap
