// Conversion of fetched JMAP objects to store rows.
#include <vantle/sync/convert.hpp>

#include <vantle/base/log.hpp>
#include <vantle/base/rfc3339.hpp>
#include <vantle/jmap/calendar.hpp>
#include <vantle/jmap/contact.hpp>
#include <vantle/json/text.hpp>
#include <vantle/sync/expand.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "log.hpp"

namespace vantle::sync {
namespace {

// One row per id, the last one received, in ascending byte order of the id.
template <class Row, class In, class Convert>
std::vector<Row> rows_by_id(std::span<const In> inputs, Convert convert) {
  std::map<std::string, Row> by_id;
  for (const In& in : inputs) {
    if (std::optional<Row> row = convert(in)) {
      std::string id = row->id;
      by_id.insert_or_assign(std::move(id), std::move(*row));
    }
  }
  std::vector<Row> out;
  out.reserve(by_id.size());
  for (auto& [id, row] : by_id) out.push_back(std::move(row));
  return out;
}

// The first key whose value is JSON true, in ascending byte order.
std::optional<std::string> first_true_key(const json::Value& object, std::string_view member) {
  const json::Value* v = object.find(member);
  const json::Object* o = v ? v->if_object() : nullptr;
  if (!o) return std::nullopt;
  for (const json::Member& m : *o)
    if (const bool* b = m.value.if_bool(); b && *b) return m.key;
  return std::nullopt;
}

// The object's `id` when it is an object with a string id.
const std::string* object_id(const json::Value& v) {
  if (!v.is_object()) return nullptr;
  const json::Value* id = v.find("id");
  return id ? id->if_string() : nullptr;
}

// The most of each envelope text that is kept from the server. Nothing a
// server sends is bounded otherwise: one e-mail with a subject of megabytes
// would be stored, indexed and handed to the page whole on every list. The
// subject keeps what a message of ours may carry, a header line's worth.
constexpr std::size_t kMaxSubjectBytes = 998;
constexpr std::size_t kMaxHeaderIdBytes = 998;
constexpr std::size_t kMaxPreviewBytes = 4096;
constexpr std::size_t kMaxNameBytes = 2048;  // display names, addresses, file names
constexpr std::size_t kMaxMimeTypeBytes = 255;

// `text` cut to at most `limit` bytes, at the start of a UTF-8 sequence.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::optional<std::string> capped(std::optional<std::string> text, std::size_t limit) {
  if (text) *text = capped(std::move(*text), limit);
  return text;
}

std::vector<jmap::EmailAddress> addresses(const jmap::AddressList& list) {
  std::vector<jmap::EmailAddress> out;
  if (list)
    for (const jmap::JmapEmailAddress& a : *list)
      out.push_back({capped(a.name, kMaxNameBytes), capped(a.email, kMaxNameBytes)});
  return out;
}

std::optional<std::string> first_of(const jmap::MessageIds& ids) {
  if (!ids || ids->empty()) return std::nullopt;
  return capped(ids->front(), kMaxHeaderIdBytes);
}

std::optional<store::EmailRow> email_row(const jmap::JmapEmail& e) {
  const auto received = base::parse_rfc3339(e.received_at);
  if (!received) {
    convert_log.warn("skipping email with unparsable receivedAt", {{"email_id", e.id}});
    return std::nullopt;
  }
  store::EmailRow row;
  row.id = e.id;
  row.thread_id = e.thread_id;
  row.blob_id = e.blob_id;
  row.message_id = first_of(e.message_id);
  row.in_reply_to = first_of(e.in_reply_to);
  row.subject = capped(e.subject.value_or(""), kMaxSubjectBytes);
  row.preview = capped(e.preview.value_or(""), kMaxPreviewBytes);
  row.from = addresses(e.from);
  row.to = addresses(e.to);
  row.cc = addresses(e.cc);
  row.sent_at = e.sent_at ? base::parse_rfc3339(*e.sent_at) : std::nullopt;
  row.received_at = *received;
  row.size = e.size;
  row.has_attachment = e.has_attachment;
  row.keywords = e.keywords;
  for (const auto& [id, in] : e.mailbox_ids)
    if (in) row.mailbox_ids.push_back(id);
  row.attachments = attachment_rows(e.attachments);
  return row;
}

std::optional<store::EventRow> event_row(const json::Value& event, std::int64_t window_start, std::int64_t window_end) {
  const std::string* id = object_id(event);
  if (!id) {
    convert_log.warn("skipping calendar event without an id");
    return std::nullopt;
  }
  auto text = json::write(event);
  if (!text) {  // a parsed tree holds valid UTF-8; this would be a bug upstream
    convert_log.warn("skipping calendar event that cannot be written back",
                     {{"event_id", *id}, {"error", text.error().display()}});
    return std::nullopt;
  }
  const jmap::CalendarEventFields fields = jmap::read_calendar_event(event);
  const RecurrenceInput recurrence = recurrence_input(fields);
  store::EventRow row;
  row.id = *id;
  row.calendar_id = first_true_key(event, "calendarIds").value_or("");
  row.jscalendar = std::move(*text);
  row.title = fields.title;
  row.start_utc = event_start_utc(recurrence);
  row.is_all_day = fields.showWithoutTime;
  const json::Array* rules = fields.recurrenceRules ? fields.recurrenceRules->if_array() : nullptr;
  row.has_recurrence = rules && !rules->empty();
  row.location = fields.location;
  row.occurrences = expand_occurrences(recurrence, window_start, window_end);
  // Only a recurring event has occurrences that a later window changes.
  if (row.has_recurrence)
    if (auto stored = recurrence_to_stored_json(recurrence)) row.recurrence = std::move(*stored);
  return row;
}

std::optional<store::ContactRow> contact_row(const json::Value& card, std::optional<std::string_view> fallback) {
  const std::string* id = object_id(card);
  if (!id) {
    convert_log.warn("skipping contact card without an id");
    return std::nullopt;
  }
  auto text = json::write(card);
  if (!text) {
    convert_log.warn("skipping contact card that cannot be written back",
                     {{"card_id", *id}, {"error", text.error().display()}});
    return std::nullopt;
  }
  const jmap::ContactCardFields fields = jmap::read_contact_card(card);
  store::ContactRow row;
  row.id = *id;
  row.jscontact = std::move(*text);
  row.display_name = fields.displayName;
  for (const std::string& email : fields.emails) row.emails.push_back({email, row.emails.empty()});
  row.address_book_id = first_true_key(card, "addressBookIds");
  if (!row.address_book_id && fallback) row.address_book_id = std::string(*fallback);
  row.org = fields.org;
  return row;
}

}  // namespace

std::vector<store::EmailRow> email_rows(std::span<const jmap::JmapEmail> emails) {
  return rows_by_id<store::EmailRow>(emails, email_row);
}

std::vector<store::AttachmentRow> attachment_rows(std::span<const jmap::JmapBodyPart> parts) {
  std::vector<store::AttachmentRow> out;
  std::set<std::string> seen;
  for (const jmap::JmapBodyPart& p : parts) {
    if (!p.blob_id) continue;
    std::string part_id = p.part_id.value_or(*p.blob_id);
    if (!seen.insert(part_id).second) continue;
    store::AttachmentRow row;
    row.part_id = std::move(part_id);
    row.blob_id = *p.blob_id;
    row.name = capped(p.name, kMaxNameBytes);
    row.mime_type = capped(p.type.value_or("application/octet-stream"), kMaxMimeTypeBytes);
    row.size = p.size;
    row.is_inline = p.cid.has_value() || p.disposition == "inline";
    row.cid = capped(p.cid, kMaxHeaderIdBytes);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<store::EventRow> event_rows(std::span<const json::Value> events, std::int64_t window_start,
                                        std::int64_t window_end) {
  return rows_by_id<store::EventRow>(events,
                                     [&](const json::Value& e) { return event_row(e, window_start, window_end); });
}

std::vector<store::ContactRow> contact_rows(std::span<const json::Value> cards,
                                            std::optional<std::string_view> fallback_address_book_id) {
  return rows_by_id<store::ContactRow>(cards,
                                       [&](const json::Value& c) { return contact_row(c, fallback_address_book_id); });
}

}  // namespace vantle::sync
