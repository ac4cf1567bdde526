// The e-mail of an Email/get reply as a field table, for the decoding
// benchmark: the 24 default properties with their presence words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vantle/json/record.hpp>

namespace bench {

namespace json = vantle::json;

// The name is optional while the address is not, so an entry without a display name stays distinct
// from one whose name is an empty string.
struct Address {
  std::optional<std::string> name;
  std::string email;
};
// The unused std::type_identity argument selects the overload by type. Its template argument makes
// bench an associated namespace, so argument-dependent lookup can find this function as long as it
// stays in the namespace of the struct.
constexpr auto json_record(std::type_identity<Address>) {
  return json::record("JmapEmailAddress", json::field("name", &Address::name), json::field("email", &Address::email));
}

// In JMAP a multipart node has neither a partId nor a blobId, which is why both are optional here.
struct BodyPart {
  std::optional<std::string> part_id, blob_id;
  std::uint64_t size = 0;
  std::optional<std::string> type, name, charset, disposition, cid;
};
// The JSON keys are spelled out beside the member pointers, so renaming a C++ member leaves the
// wire name as it was.
constexpr auto json_record(std::type_identity<BodyPart>) {
  using B = BodyPart;
  return json::record("JmapBodyPart", json::field("partId", &B::part_id), json::field("blobId", &B::blob_id),
                      json::field("size", &B::size, json::defaulted), json::field("type", &B::type),
                      json::field("name", &B::name), json::field("charset", &B::charset),
                      json::field("disposition", &B::disposition), json::field("cid", &B::cid));
}

struct BodyValue {
  std::string value;
  bool is_encoding_problem = false;
  bool is_truncated = false;
};
// Both flags carry json::defaulted and a false initializer, while value has neither mark nor
// optional type.
constexpr auto json_record(std::type_identity<BodyValue>) {
  using B = BodyValue;
  return json::record("JmapBodyValue", json::field("value", &B::value),
                      json::field("isEncodingProblem", &B::is_encoding_problem, json::defaulted),
                      json::field("isTruncated", &B::is_truncated, json::defaulted));
}

using Addresses = std::optional<std::vector<Address>>;
using Ids = std::optional<std::vector<std::string>>;

// Dates stay as text and are not parsed. JMAP sends mailboxIds and keywords as objects whose
// values are true, hence maps to bool. The optional lists keep a null header apart from an empty
// list. The keys of body_values are part ids, matching BodyPart::part_id.
struct Email {
  std::string id, blob_id, thread_id;
  std::map<std::string, bool> mailbox_ids, keywords;
  std::uint64_t size = 0;
  std::string received_at;
  std::optional<std::string> sent_at, subject, preview;
  Ids message_id, in_reply_to, references;
  Addresses sender, from, to, cc, bcc, reply_to;
  bool has_attachment = false;
  std::vector<BodyPart> text_body, html_body, attachments;
  std::map<std::string, BodyValue> body_values;
};
constexpr auto json_record(std::type_identity<Email>) {
  using E = Email;
  using json::defaulted;
  using json::field;
  // Four fields are neither optional nor marked defaulted: id, blobId, threadId and receivedAt. A
  // new member needs an entry here as well as in the struct, with defaulted if its type is a plain
  // value that has a usable initial state.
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

}  // namespace bench
