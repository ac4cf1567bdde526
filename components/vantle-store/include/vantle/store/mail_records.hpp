// The mail records the store's reads return and the interface and the agent
// tools write as JSON: thread and message pages, a thread with its messages,
// a message body with its attachments. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/json/record.hpp>

namespace vantle::store {

// One page of a keyset-paged list. `next_cursor` is absent on the last page;
// it is opaque to every caller, who passes it back unchanged.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  friend bool operator==(const Page&, const Page&) = default;
};

// Whether `cursor` is a text a page's `next_cursor` may hold. The page
// readers take any other text as the first page; a caller that must tell
// its own caller of a cursor it cannot read asks this first.
bool is_page_cursor(std::string_view cursor);

template <class T>
constexpr auto json_record(std::type_identity<Page<T>>) {
  using P = Page<T>;
  return json::record("Page", json::field("items", &P::items),
                      json::field("nextCursor", &P::next_cursor, json::always));
}

// One row of a thread list. Counts, flags, subject, preview and
// participants cover the thread's e-mails in every mailbox.
struct ThreadSummary {
  std::string account_id;
  std::string thread_id;
  std::string subject;                           // of the newest e-mail; empty when none is stored
  std::vector<jmap::EmailAddress> participants;  // at most four distinct senders, in thread order
  std::string preview;                           // of the newest e-mail
  std::int64_t newest_at = 0;                    // Unix seconds
  std::uint32_t email_count = 0;
  std::uint32_t unread_count = 0;
  bool is_flagged = false;
  bool has_attachment = false;
  friend bool operator==(const ThreadSummary&, const ThreadSummary&) = default;
};

constexpr auto json_record(std::type_identity<ThreadSummary>) {
  using T = ThreadSummary;
  using json::field;
  return json::record("ThreadSummary", field("accountId", &T::account_id), field("threadId", &T::thread_id),
                      field("subject", &T::subject), field("participants", &T::participants),
                      field("preview", &T::preview), field("newestAt", &T::newest_at),
                      field("emailCount", &T::email_count), field("unreadCount", &T::unread_count),
                      field("isFlagged", &T::is_flagged), field("hasAttachment", &T::has_attachment));
}

// One message as lists and threads show it; the body is fetched apart.
struct MessageEnvelope {
  std::string account_id;
  std::string id;
  std::string thread_id;
  std::vector<jmap::EmailAddress> from;  // a stored list that does not read is empty
  std::vector<jmap::EmailAddress> to;
  std::vector<jmap::EmailAddress> cc;
  std::string subject;
  std::string preview;
  std::int64_t received_at = 0;  // Unix seconds
  bool is_seen = false;
  bool is_flagged = false;
  bool is_draft = false;
  bool has_attachment = false;
  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

constexpr auto json_record(std::type_identity<MessageEnvelope>) {
  using M = MessageEnvelope;
  using json::field;
  return json::record(
      "MessageEnvelope", field("accountId", &M::account_id), field("id", &M::id), field("threadId", &M::thread_id),
      field("from", &M::from), field("to", &M::to), field("cc", &M::cc), field("subject", &M::subject),
      field("preview", &M::preview), field("receivedAt", &M::received_at), field("isSeen", &M::is_seen),
      field("isFlagged", &M::is_flagged), field("isDraft", &M::is_draft), field("hasAttachment", &M::has_attachment));
}

// A thread with every stored message, in thread order.
struct ThreadDetail {
  std::string account_id;
  std::string thread_id;
  std::string subject;  // of the newest e-mail
  std::vector<MessageEnvelope> messages;
  friend bool operator==(const ThreadDetail&, const ThreadDetail&) = default;
};

constexpr auto json_record(std::type_identity<ThreadDetail>) {
  using T = ThreadDetail;
  using json::field;
  return json::record("ThreadDetail", field("accountId", &T::account_id), field("threadId", &T::thread_id),
                      field("subject", &T::subject), field("messages", &T::messages));
}

struct Attachment {
  std::string part_id;
  std::optional<std::string> name;
  std::string mime_type;
  std::uint64_t size = 0;  // bytes
  bool is_inline = false;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

constexpr auto json_record(std::type_identity<Attachment>) {
  using A = Attachment;
  using json::field;
  return json::record("Attachment", field("partId", &A::part_id), field("name", &A::name, json::always),
                      field("mimeType", &A::mime_type), field("size", &A::size), field("isInline", &A::is_inline));
}

// A fetched body: the plain text, the sanitised HTML (absent when the
// message has none) and every attachment, inline parts included.
struct MessageBody {
  std::string email_id;
  std::string text;
  std::optional<std::string> html_sanitized;
  std::vector<Attachment> attachments;  // ascending part id, by bytes
  bool has_blocked_remote_content = false;
  bool is_truncated = false;  // the server sent only the start of the text or the HTML
  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

constexpr auto json_record(std::type_identity<MessageBody>) {
  using B = MessageBody;
  using json::field;
  return json::record("MessageBody", field("emailId", &B::email_id), field("text", &B::text),
                      field("htmlSanitized", &B::html_sanitized, json::always), field("attachments", &B::attachments),
                      field("hasBlockedRemoteContent", &B::has_blocked_remote_content),
                      field("isTruncated", &B::is_truncated));
}

}  // namespace vantle::store
