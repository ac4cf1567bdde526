// The JMAP Email object (RFC 8621 section 4) with its addresses, body parts
// and fetched body values, as the client reads them from the list of an
// Email/get reply. Read from the parsed value tree; never written.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>

namespace vantle::jmap {

// One mailbox of an address header field.
struct JmapEmailAddress {
  std::optional<std::string> name;
  std::string email;
  friend bool operator==(const JmapEmailAddress&, const JmapEmailAddress&) = default;
};

constexpr auto json_record(std::type_identity<JmapEmailAddress>) {
  return json::record("JmapEmailAddress", json::field("name", &JmapEmailAddress::name),
                      json::field("email", &JmapEmailAddress::email));
}

// One leaf part of the body structure. Sub-parts, header fields, language
// and location are not kept.
struct JmapBodyPart {
  std::optional<std::string> part_id;  // none for a multipart container
  std::optional<std::string> blob_id;
  std::uint64_t size = 0;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> charset;
  std::optional<std::string> disposition;
  std::optional<std::string> cid;  // without angle brackets
  friend bool operator==(const JmapBodyPart&, const JmapBodyPart&) = default;
};

constexpr auto json_record(std::type_identity<JmapBodyPart>) {
  using B = JmapBodyPart;
  using json::field;
  return json::record("JmapBodyPart", field("partId", &B::part_id), field("blobId", &B::blob_id),
                      field("size", &B::size, json::defaulted), field("type", &B::type), field("name", &B::name),
                      field("charset", &B::charset), field("disposition", &B::disposition), field("cid", &B::cid));
}

// The decoded text of one part, fetched with the Email.
struct JmapBodyValue {
  std::string value;
  bool is_encoding_problem = false;
  bool is_truncated = false;
  friend bool operator==(const JmapBodyValue&, const JmapBodyValue&) = default;
};

constexpr auto json_record(std::type_identity<JmapBodyValue>) {
  using B = JmapBodyValue;
  return json::record("JmapBodyValue", json::field("value", &B::value),
                      json::field("isEncodingProblem", &B::is_encoding_problem, json::defaulted),
                      json::field("isTruncated", &B::is_truncated, json::defaulted));
}

}  // namespace vantle::jmap

namespace vantle::json {
// An address list of an Email. Servers write an empty group (such as
// "undisclosed-recipients:;" on Bcc-only mail) as an address whose `email`
// is null; such an entry is dropped so that the e-mail still reads. Every
// other fault of an element fails the list as for any record. Read only.
template <>
struct Codec<std::vector<jmap::JmapEmailAddress>> {
  using V = std::vector<jmap::JmapEmailAddress>;
  static std::string expected() { return "a sequence"; }
  static bool read(detail::TextReader& r, V& out);
  static bool read(detail::ValueReader& r, Value&& v, V& out);
};
}  // namespace vantle::json

namespace vantle::jmap {

using AddressList = std::optional<std::vector<JmapEmailAddress>>;
using MessageIds = std::optional<std::vector<std::string>>;

// The 24 default properties of Email/get. Properties that a call did not
// ask for take their absent values; `id`, `blobId`, `threadId` and
// `receivedAt` must be there.
struct JmapEmail {
  std::string id;
  std::string blob_id;
  std::string thread_id;
  std::map<std::string, bool> mailbox_ids;
  std::map<std::string, bool> keywords;  // false entries kept as sent
  std::uint64_t size = 0;
  std::string received_at;             // as sent; parsed by the conversion to rows
  std::optional<std::string> sent_at;  // as sent
  std::optional<std::string> subject;
  std::optional<std::string> preview;
  MessageIds message_id;
  MessageIds in_reply_to;
  MessageIds references;
  AddressList sender;
  AddressList from;
  AddressList to;
  AddressList cc;
  AddressList bcc;
  AddressList reply_to;
  bool has_attachment = false;
  std::vector<JmapBodyPart> text_body;
  std::vector<JmapBodyPart> html_body;
  std::vector<JmapBodyPart> attachments;
  std::map<std::string, JmapBodyValue> body_values;  // by part id
  friend bool operator==(const JmapEmail&, const JmapEmail&) = default;
};

constexpr auto json_record(std::type_identity<JmapEmail>) {
  using E = JmapEmail;
  using json::defaulted;
  using json::field;
  return json::record(
      "JmapEmail", field("id", &E::id), field("blobId", &E::blob_id), field("threadId", &E::thread_id),
      field("mailboxIds", &E::mailbox_ids, defaulted), field("keywords", &E::keywords, defaulted),
      field("size", &E::size, defaulted), field("receivedAt", &E::received_at), field("sentAt", &E::sent_at),
      field("subject", &E::subject), field("preview", &E::preview), field("messageId", &E::message_id),
      field("inReplyTo", &E::in_reply_to), field("references", &E::references), field("sender", &E::sender),
      field("from", &E::from), field("to", &E::to), field("cc", &E::cc), field("bcc", &E::bcc),
      field("replyTo", &E::reply_to), field("hasAttachment", &E::has_attachment, defaulted),
      field("textBody", &E::text_body, defaulted), field("htmlBody", &E::html_body, defaulted),
      field("attachments", &E::attachments, defaulted), field("bodyValues", &E::body_values, defaulted));
}

}  // namespace vantle::jmap
