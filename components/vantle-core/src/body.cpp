// The stored body of a fetched e-mail.
#include <vantle/core/body.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/html/clean.hpp>
#include <vantle/sync/convert.hpp>

namespace vantle::core {

namespace {

// Builds the stored row of a message body from a fetched JMAP e-mail. The first text part that has
// a value and is not HTML becomes the text, and the first HTML part with a value becomes the HTML,
// which goes through html::clean_html before it is kept. When no such text part exists, the text
// is read out of the cleaned HTML.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Parameters, outer blanks and letter case of the type do not count: " Text/HTML; charset=utf-8"
// equals "text/html". Only the type is lowered, so want must be given in lower case. A missing
// type matches nothing.
bool mime_type_is(const std::optional<std::string>& type, std::string_view want) {
  if (!type) return false;
  std::string_view t = *type;
  if (const auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  if (t.size() != want.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (base::ascii_lower(t[i]) != want[i]) return false;
  return true;
}

store::BodyRow body_from_email(const jmap::JmapEmail& email) {
  store::BodyRow body;
  // The pointer leads into email.body_values and is null for a part without an id or without a
  // value there.
  const auto value_of = [&](const jmap::JmapBodyPart& p) -> const jmap::JmapBodyValue* {
    if (!p.part_id) return nullptr;
    const auto it = email.body_values.find(*p.part_id);
    return it == email.body_values.end() ? nullptr : &it->second;
  };
  // An e-mail without a plain-text version lists its HTML among the text
  // parts; its text is then read out of the cleaned HTML, never the markup.
  const jmap::JmapBodyValue* html_as_text = nullptr;
  // Kept apart from body.text because a plain-text part may be empty, and an empty one still rules
  // out the fallback to HTML.
  bool has_text = false;
  for (const jmap::JmapBodyPart& p : email.text_body) {
    if (const jmap::JmapBodyValue* v = value_of(p)) {
      if (mime_type_is(p.type, "text/html")) {
        // Only the first HTML part is remembered, and the search goes on, since a plain-text part
        // may follow it.
        if (!html_as_text) html_as_text = v;
        continue;
      }
      body.text = v->value;
      body.is_truncated = v->is_truncated;
      has_text = true;
      break;
    }
  }
  for (const jmap::JmapBodyPart& p : email.html_body) {
    if (!mime_type_is(p.type, "text/html")) continue;
    const jmap::JmapBodyValue* v = value_of(p);
    if (!v) continue;
    html::CleanedHtml cleaned = html::clean_html(v->value);
    body.html_sanitized = std::move(cleaned.html);
    body.has_blocked_remote = cleaned.has_blocked_remote;
    // One flag covers both versions: a cut text part keeps it set even when the HTML is whole.
    body.is_truncated = body.is_truncated || v->is_truncated;
    break;
  }
  if (!has_text) {
    if (body.html_sanitized) {
      body.text = html::text_from_html(*body.html_sanitized);
    } else if (html_as_text) {
      // No part of html_body was usable here, so html_sanitized stays unset and the cleaned markup
      // serves only to get the text.
      body.text = html::text_from_html(html::clean_html(html_as_text->value).html);
      body.is_truncated = html_as_text->is_truncated;
    }
  }
  body.attachments = sync::attachment_rows(email.attachments);
  return body;
}

}  // namespace vantle::core
