// Drafts and the outbox: saving a draft as the composer holds it, the
// outbox listing, the outbox id reader and the dropped-file metadata.
#include <vantle/core/drafts.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/base/random_id.hpp>
#include <vantle/core/core.hpp>
#include <vantle/core/draft_rules.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

#include "mail_operations.hpp"

namespace vantle::core {

namespace asio = boost::asio;

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// The types users drop on a message most, by extension in lower case.
constexpr std::array<MimeEntry, 52> kMimeTypes{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};
static_assert(std::is_sorted(kMimeTypes.begin(), kMimeTypes.end(),
                             [](const MimeEntry& a, const MimeEntry& b) { return a.extension < b.extension; }),
              "the look-up halves the table");

}  // namespace

std::expected<std::int64_t, CoreError> parse_outbox_id(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(CoreError::invalid_input(fmt::format("invalid outbox id `{}`", text)));
  };
  std::string_view s = json::trim_white_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return invalid();
  // The digits with their sign, so that the most negative value reads too.
  std::string digits = negative ? "-" : "";
  digits += s;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  return value;
}

std::string mime_type_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name == "..")
    return "application/octet-stream";
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  const auto it = std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), ext,
                                   [](const MimeEntry& e, const std::string& x) { return e.extension < x; });
  if (it == kMimeTypes.end() || it->extension != ext) return "application/octet-stream";
  return std::string(it->type);
}

std::vector<DroppedFileInfo> stat_dropped_files(const std::vector<std::string>& paths) {
  std::vector<DroppedFileInfo> out;
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) continue;
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    // Names that are not UTF-8 are shown with replacement characters.
    out.push_back(DroppedFileInfo{json::with_replacement_characters(name), static_cast<std::uint64_t>(size),
                                  mime_type_for_name(name)});
  }
  return out;
}

asio::awaitable<std::expected<std::string, CoreError>> detail::save_draft(detail::LeaseGate gate, json::Value draft) {
  json::Object* object = draft.if_object();
  const json::Value* account = object ? object->find("accountId") : nullptr;
  const std::string* account_id = account ? account->if_string() : nullptr;
  if (!account_id || account_id->empty())
    co_return std::unexpected(CoreError::invalid_input("draft payload needs a non-empty accountId"));
  const std::string account_text = *account_id;
  // The composer's draft keeps the limits an agent's does.
  if (auto ok = check_draft_value(draft); !ok) co_return std::unexpected(std::move(ok.error()));
  // A draft of an account this machine does not hold could never be pushed
  // or sent; one purged after this check must not get it back either.
  auto lease = co_await gate.lease(account_text, detail::LeaseNeeds::stored_account);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  const store::Store& store = gate.store();

  const json::Value* given = object->find("localId");
  const std::string* given_id = given ? given->if_string() : nullptr;
  std::string local_id;
  if (given_id && !given_id->empty()) {
    local_id = *given_id;
  } else {
    // The store's rule for a draft without an id: no random source, no id.
    auto fresh = base::new_uuid();
    if (!fresh)
      co_return std::unexpected(
          CoreError(store::StoreError::job_failed(fmt::format("no random source for a draft id: {}", fresh.error()))));
    local_id = std::move(*fresh);
  }
  object->insert_or_assign("localId", json::Value(local_id));

  auto existing = co_await store.get_draft(local_id);
  if (!existing) co_return std::unexpected(CoreError(std::move(existing.error())));
  auto payload = json::write(draft);
  if (!payload)
    co_return std::unexpected(
        CoreError::invalid_input(fmt::format("cannot serialize draft: {}", payload.error().display())));
  store::DraftRow row;
  row.local_id = local_id;
  row.account_id = account_text;
  // The server's copy stays the one a later push replaces.
  if (*existing) row.server_email_id = (*existing)->server_email_id;
  row.payload = std::move(*payload);
  row.dirty = true;
  // The outbox sends the stored draft: from Send on, what the user saw at
  // Send is what goes out (a save in the undo window is refused, not taken
  // as a cancel: another window or an agent must not undo the user's Send),
  // and once it was
  // sent the draft is gone for good (a late autosave must not bring it
  // back, nor rewrite what the outbox shows was sent).
  auto saved = co_await store.save_unlocked_draft(std::move(row));
  if (!saved) co_return std::unexpected(CoreError(std::move(saved.error())));
  switch (*saved) {
    case store::DraftLock::none: break;
    case store::DraftLock::scheduled:
      co_return std::unexpected(
          CoreError::invalid_input("this message is waiting to be sent; undo the send to change it"));
    case store::DraftLock::sending:
      co_return std::unexpected(CoreError::invalid_input("this message is being sent and can no longer be changed"));
    case store::DraftLock::sent:
      co_return std::unexpected(
          CoreError::invalid_input("this message was sent and can no longer be changed; write a new one instead"));
  }
  co_return local_id;
}

asio::awaitable<std::expected<std::string, CoreError>> Core::save_draft(json::Value draft) {
  return detail::save_draft(leases(), std::move(draft));
}

asio::awaitable<std::expected<std::vector<store::OutboxEntry>, CoreError>> Core::get_outbox() {
  auto rows = co_await store_.list_outbox(std::nullopt);
  if (!rows) co_return std::unexpected(CoreError(std::move(rows.error())));
  std::vector<store::OutboxEntry> out;
  out.reserve(rows->size());
  for (const store::OutboxRow& r : *rows) out.push_back(store::outbox::to_entry(r));
  co_return out;
}

}  // namespace vantle::core
