// The limits every draft keeps, whoever writes it (the composer through
// save_draft, an agent through its tools): a subject without forbidden
// controls of at most 998 bytes (one header line), a text body of at most
// 1 MiB, at most 100 recipients, each a plain address with a name free of
// forbidden controls.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/core/error.hpp>
#include <vantle/jmap/address.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/draft_records.hpp>

namespace vantle::core {

inline constexpr std::size_t kMaxSubjectBytes = 998;
inline constexpr std::size_t kMaxTextBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxRecipients = 100;

// How a refusal names the fields: as the caller knows them.
struct DraftFieldNames {
  std::string_view subject = "subject";
  std::string_view text_body = "textBody";
  std::string_view to = "to";
  std::string_view cc = "cc";
  std::string_view bcc = "bcc";
};

// Errors: InvalidInput "{field}: holds a control character", "{field}:
// longer than 998 bytes", "{field}: longer than 1 MiB", "to/cc/bcc: more
// than 100 recipients", "{field}: not a plain e-mail address", "{field}: a
// name holds a control character"; the first fault found, in that order.
std::expected<void, CoreError> check_draft(const store::DraftPayload& draft, const DraftFieldNames& names = {});
// The same for a draft as the composer sends it (a JSON object with the
// draft's members; those absent count as empty). Errors: as above, and
// InvalidInput "cannot read the draft: {}" when a member has the wrong type.
std::expected<void, CoreError> check_draft_value(const json::Value& draft);

// The recipient lists with each address once across all three (compared
// with ASCII letters lower-cased), the first occurrence kept.
void drop_repeated_recipients(std::vector<jmap::EmailAddress>& to, std::vector<jmap::EmailAddress>& cc,
                              std::vector<jmap::EmailAddress>& bcc);

}  // namespace vantle::core
