// Drafts between the local store and the server's Drafts mailbox: the
// content of a server copy, the Email a draft becomes on the server, and the
// stored payload rewritten with a server copy's content. Shared by the draft
// push and the draft conflict fork. Pure functions apart from
// load_mailboxes; any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/arguments.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/json/error.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/sync/context.hpp>

namespace vantle::sync {

// The id of the first stored mailbox of the account with `role`, in the
// store's order; none when there is none. Errors: Store.
boost::asio::awaitable<std::expected<std::optional<std::string>, SyncError>> load_mailboxes(AccountCtx& ctx,
                                                                                            jmap::MailboxRole role);

// The content of a server copy: the first `from` address, the recipient
// lists, the subject, and the value of the first text part whose value was
// fetched (empty when none).
DraftContent draft_payload_from_email(const jmap::JmapEmail& email);

// Whether that text value came back cut short (maxBodyValueBytes), or none
// was fetched at all while the e-mail has a text part.
bool text_body_incomplete(const jmap::JmapEmail& email);

// The Email/set create object of a draft: in the mailbox, with "$draft" and
// "$seen", the addresses and subject, the text as one text/plain part, and
// the attachments by blob id.
jmap::EmailCreate draft_email_create(const DraftContent& content,
                                     std::span<const store::DraftAttachmentRef> attachments,
                                     const std::string& mailbox_id);

// The create object of a conflicted copy of a server draft: its content
// with " (conflicted copy)" after the subject (always appended) and its
// attachments.
jmap::EmailCreate conflict_copy_email(const DraftContent& content,
                                      std::span<const store::DraftAttachmentRef> attachments,
                                      const std::string& mailbox_id);

// The attachment parts of a fetched e-mail as draft attachment references
// (parts without a blob id are left out).
std::vector<store::DraftAttachmentRef> attachment_refs(const jmap::JmapEmail& email);

// The stored payload text with "from" (only when the content has one),
// "to", "cc", "bcc", "subject" and "textBody" set from `content`; every other
// member kept. Text that is not a JSON object starts from an empty object.
// Errors: the writer's, for a string that is not valid UTF-8.
std::expected<std::string, json::JsonError> refresh_draft_payload(std::string_view stored, const DraftContent& content);

// The "textBody" of a stored payload; empty when it has none or does not read.
std::string stored_text_body(std::string_view stored);

}  // namespace vantle::sync
