// Draft content, create objects and payload rewrites.
#include <vantle/sync/drafts.hpp>

#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

namespace vantle::sync {

namespace asio = boost::asio;

namespace {
// Translates draft content between its three forms: the email fetched from the server, the create
// object sent to it, and the JSON payload stored locally. DraftContent is the common middle form,
// which also lets the fork step compare two versions with ==. When a server copy lacks its full
// text, callers combine text_body_incomplete with stored_text_body to keep the local text before
// they call refresh_draft_payload.
constexpr std::string_view kConflictSuffix = " (conflicted copy)";
// Links the text part to its entry in body_values; both must carry the same id within one create
// object.
constexpr std::string_view kTextPartId = "text";

jmap::EmailAddress to_address(const jmap::JmapEmailAddress& a) { return jmap::EmailAddress{a.name, a.email}; }

// An absent list and an empty one both give an empty vector, so they compare equal in
// DraftContent.
std::vector<jmap::EmailAddress> to_addresses(const jmap::AddressList& list) {
  std::vector<jmap::EmailAddress> out;
  if (list)
    for (const auto& a : *list) out.push_back(to_address(a));
  return out;
}

// The first text part whose value was fetched.
const jmap::JmapBodyValue* first_text_value(const jmap::JmapEmail& email) {
  for (const auto& part : email.text_body) {
    if (!part.part_id) continue;
    // A part whose value is missing is passed over: with parts "1" and "2" and a value only for
    // "2", the value of "2" is returned.
    if (auto it = email.body_values.find(*part.part_id); it != email.body_values.end()) return &it->second;
  }
  return nullptr;
}
}  // namespace

// Looks in the stored mailbox list, not on the server, and returns the id of the first mailbox
// with the role. An empty optional means that no mailbox has it, which is different from a store
// error.
asio::awaitable<std::expected<std::optional<std::string>, SyncError>> load_mailboxes(AccountCtx& ctx,
                                                                                     jmap::MailboxRole role) {
  auto stored = co_await ctx.store.list_mailboxes(ctx.account_id);
  if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
  for (auto& m : *stored)
    if (m.role == role) co_return std::optional<std::string>(std::move(m.id));
  co_return std::optional<std::string>();
}

// Keeps only the first sender and turns a missing subject or text into an empty string. An empty
// text may therefore mean that none was fetched, which text_body_incomplete can tell apart.
DraftContent draft_payload_from_email(const jmap::JmapEmail& email) {
  DraftContent c;
  if (email.from && !email.from->empty()) c.from = to_address(email.from->front());
  c.to = to_addresses(email.to);
  c.cc = to_addresses(email.cc);
  c.bcc = to_addresses(email.bcc);
  c.subject = email.subject.value_or("");
  if (const auto* value = first_text_value(email)) c.text_body = value->value;
  return c;
}

// True when the value found is truncated, or when text parts exist but none has a value. An email
// with no text parts at all gives false, so refresh_clean_draft also tests for empty text.
bool text_body_incomplete(const jmap::JmapEmail& email) {
  if (const auto* value = first_text_value(email)) return value->is_truncated;
  return !email.text_body.empty();
}

jmap::EmailCreate draft_email_create(const DraftContent& content,
                                     std::span<const store::DraftAttachmentRef> attachments,
                                     const std::string& mailbox_id) {
  jmap::EmailCreate e;
  e.mailbox_ids = {{mailbox_id, true}};
  e.keywords = {{"$draft", true}, {"$seen", true}};
  if (content.from) e.from = std::vector<jmap::EmailAddress>{*content.from};
  e.to = content.to;
  e.cc = content.cc;
  e.bcc = content.bcc;
  e.subject = content.subject;
  e.body_values = {{std::string(kTextPartId), jmap::EmailBodyValueCreate{content.text_body}}};
  jmap::EmailBodyPartCreate text;
  text.part_id = std::string(kTextPartId);
  text.type = "text/plain";
  e.text_body = {std::move(text)};
  for (const auto& a : attachments) {
    jmap::EmailBodyPartCreate part;
    part.blob_id = a.blob_id;
    // attachment_refs stores a missing type as an empty string; here it becomes a generic type,
    // while an empty name is left out.
    part.type = a.mime_type.empty() ? "application/octet-stream" : a.mime_type;
    if (!a.name.empty()) part.name = a.name;
    part.disposition = "attachment";
    e.attachments.push_back(std::move(part));
  }
  return e;
}

jmap::EmailCreate conflict_copy_email(const DraftContent& content,
                                      std::span<const store::DraftAttachmentRef> attachments,
                                      const std::string& mailbox_id) {
  // Works on a copy so that the caller's content keeps its subject: "Plan" becomes "Plan
  // (conflicted copy)" only in the new email.
  DraftContent copy = content;
  copy.subject += kConflictSuffix;
  return draft_email_create(copy, attachments, mailbox_id);
}

std::vector<store::DraftAttachmentRef> attachment_refs(const jmap::JmapEmail& email) {
  std::vector<store::DraftAttachmentRef> out;
  for (const auto& part : email.attachments) {
    // The create object refers to attachments by blob id, so a part without one cannot be carried
    // over.
    if (!part.blob_id) continue;
    out.push_back(store::DraftAttachmentRef{*part.blob_id, part.type.value_or(""), part.name.value_or("")});
  }
  return out;
}

std::expected<std::string, json::JsonError> refresh_draft_payload(std::string_view stored,
                                                                  const DraftContent& content) {
  json::Object payload;
  // Starts from the stored object so that keys not set below survive. If the stored text does not
  // parse or is not an object, the payload is built from the content alone.
  if (auto parsed = json::parse(stored); parsed && parsed->is_object()) payload = std::move(*parsed->if_object());
  // Without a sender in the content, the stored "from" stays; the other fields are always
  // overwritten, even with empty values.
  if (content.from) payload.insert_or_assign("from", json::serialize_record_to_value(*content.from));
  payload.insert_or_assign("to", json::serialize_record_to_value(content.to));
  payload.insert_or_assign("cc", json::serialize_record_to_value(content.cc));
  payload.insert_or_assign("bcc", json::serialize_record_to_value(content.bcc));
  payload.insert_or_assign("subject", content.subject);
  payload.insert_or_assign("textBody", content.text_body);
  return json::write(json::Value(std::move(payload)));
}

// Gives an empty string when the payload does not parse or has no string under "textBody", so
// callers cannot tell these cases from an empty text.
std::string stored_text_body(std::string_view stored) {
  auto parsed = json::parse(stored);
  const json::Value* text = parsed ? parsed->find("textBody") : nullptr;
  const std::string* s = text ? text->if_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace vantle::sync
