// The limits of a draft.
#include <vantle/core/draft_rules.hpp>

#include <set>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/core/addresses.hpp>
#include <vantle/json/record.hpp>

namespace vantle::core {

namespace {

// Checks a draft's recipients, control characters and sizes, and answers the first breach as an
// invalid-input error. check_draft takes a payload that is already read, check_draft_value reads
// one from JSON first, and both end in check, so the two ways in keep the same limits.
// drop_repeated_recipients stands apart: it changes the lists it is given, and the checks do not
// call it.
CoreError refusal(std::string_view field, std::string_view what) {
  return CoreError::invalid_input(fmt::format("{}: {}", field, what));
}

// The name is optional and is looked at only for control characters. The refusal names the field
// but repeats neither the address nor the name.
std::expected<void, CoreError> check_recipients(std::string_view field, const std::vector<jmap::EmailAddress>& list) {
  for (const jmap::EmailAddress& a : list) {
    if (!is_plain_address(a.email)) return std::unexpected(refusal(field, "not a plain e-mail address"));
    if (a.name && has_forbidden_control(*a.name))
      return std::unexpected(refusal(field, "a name holds a control character"));
  }
  return {};
}

// The order decides which breach is reported when there are several: recipients, subject, body,
// then the total. Sizes count bytes, not characters, so an accented letter in UTF-8 takes two or
// more. The texts spell the limits out as literals, so a changed constant needs its text changed
// too.
std::expected<void, CoreError> check(std::string_view subject, std::string_view text_body,
                                     const std::vector<jmap::EmailAddress>& to,
                                     const std::vector<jmap::EmailAddress>& cc,
                                     const std::vector<jmap::EmailAddress>& bcc, const DraftFieldNames& names) {
  if (auto ok = check_recipients(names.to, to); !ok) return ok;
  if (auto ok = check_recipients(names.cc, cc); !ok) return ok;
  if (auto ok = check_recipients(names.bcc, bcc); !ok) return ok;
  if (has_forbidden_control(subject)) return std::unexpected(refusal(names.subject, "holds a control character"));
  if (subject.size() > kMaxSubjectBytes) return std::unexpected(refusal(names.subject, "longer than 998 bytes"));
  if (text_body.size() > kMaxTextBodyBytes) return std::unexpected(refusal(names.text_body, "longer than 1 MiB"));
  // The three lists count together, repeats included: 60 in to, 30 in cc and 11 in bcc make 101.
  if (to.size() + cc.size() + bcc.size() > kMaxRecipients)
    return std::unexpected(CoreError::invalid_input("to/cc/bcc: more than 100 recipients"));
  return {};
}

}  // namespace

std::expected<void, CoreError> check_draft(const store::DraftPayload& d, const DraftFieldNames& names) {
  return check(d.subject, d.text_body, d.to, d.cc, d.bcc, names);
}

std::expected<void, CoreError> check_draft_value(const json::Value& draft) {
  // Read with the record the draft push and the send runner read the stored
  // text with: a draft they could not read would be stored, skipped by the
  // push on every tick and fail its send only after the undo window.
  auto payload = json::deserialize_record_from_value<store::DraftPayload>(draft);
  if (!payload)
    return std::unexpected(
        CoreError::invalid_input(fmt::format("cannot read the draft: {}", payload.error().message())));
  return check_draft(*payload);
}

void drop_repeated_recipients(std::vector<jmap::EmailAddress>& to, std::vector<jmap::EmailAddress>& cc,
                              std::vector<jmap::EmailAddress>& bcc) {
  // One set serves all three lists, visited as to, cc, bcc, so the first mention wins: an address
  // in to and again in cc, in other letter case, stays in to only. The predicate captures the set
  // by reference, so its copies inside std::erase_if still share it.
  std::set<std::string> seen;
  for (auto* list : {&to, &cc, &bcc})
    std::erase_if(*list, [&](const jmap::EmailAddress& a) { return !seen.insert(base::ascii_lower(a.email)).second; });
}

}  // namespace vantle::core
