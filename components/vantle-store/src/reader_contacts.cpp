// Contact, recipient-suggestion and agenda reads.
#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include <vantle/json/unicode.hpp>

#include "reader.hpp"
#include "reader_text.hpp"

namespace vantle::store::reader {

namespace {

// Folds only the haystack, so the caller must pass a needle that is already folded. An empty
// needle would be found at position 0 of every text, which is why list_contacts drops one before
// it gets here.
bool holds(std::string_view haystack, std::string_view folded_needle) {
  return text::fold_case(haystack).find(folded_needle) != std::string::npos;
}

}  // namespace

Result<std::vector<Contact>> list_contacts(Connection& c, std::optional<std::string_view> account,
                                           std::optional<std::string_view> needle) {
  // The needle is compared in C++, folded by the same function as the names,
  // organisations and addresses it is compared with: SQL's lower() folds
  // only A to Z, so a name with "É" would never match what the user typed.
  std::optional<std::string> folded;
  if (needle) {
    // Trimming comes first so that a needle of blanks alone ends up empty and is dropped: "   "
    // lists every contact, just as an absent needle does.
    folded = text::fold_case(json::trim_white_space(*needle));
    if (folded->empty()) folded.reset();
  }

  // An absent account turns the account condition off. Names that differ only in ASCII case sort
  // together; the exact name, the account and the id then settle ties, so the order is the same on
  // each call.
  auto st = c.prepare(
      "SELECT c.account_id, c.id, c.display_name, c.org FROM contacts c "
      "WHERE (:account IS NULL OR c.account_id = :account) "
      "ORDER BY c.display_name COLLATE NOCASE, c.display_name, c.account_id, c.id");
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account).all<std::string, std::string, std::string, std::optional<std::string>>();
  if (!rows) return std::unexpected(rows.error());

  // Every address of the listed accounts in one statement, rather than one
  // statement per contact.
  auto addr = c.prepare(
      "SELECT account_id, contact_id, email FROM contact_emails "
      "WHERE (:account IS NULL OR account_id = :account) "
      "ORDER BY account_id, contact_id, is_default DESC, email ASC");
  if (!addr) return std::unexpected(addr.error());
  auto addresses = addr->bind(":account", account).all<std::string, std::string, std::string>();
  if (!addresses) return std::unexpected(addresses.error());
  // The keys are views into the strings of `addresses`, so those rows must outlive the map and
  // their account and id must not be moved from; only the e-mail text is.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::string>> by_contact;
  // Appending keeps the statement's order, so a contact's default address comes first and the
  // others follow by text.
  for (auto& [acc, id, email] : *addresses) by_contact[{acc, id}].push_back(std::move(email));

  std::vector<Contact> out;
  for (auto& [acc, id, name, org] : *rows) {
    std::vector<std::string> emails;
    // This lookup needs `acc` and `id` intact, so it has to stay ahead of the moves at the end of
    // the loop. A contact without addresses keeps an empty list and can still match by name or
    // organisation.
    if (auto it = by_contact.find({acc, id}); it != by_contact.end()) emails = std::move(it->second);
    if (folded) {
      const bool match = holds(name, *folded) || (org && holds(*org, *folded)) ||
                         std::any_of(emails.begin(), emails.end(),
                                     [&](const std::string& e) { return holds(e, *folded); });
      if (!match) continue;
    }
    // The id goes before the account here, the reverse of the row's order. Both are strings, so
    // swapping them would still compile.
    out.push_back({std::move(id), std::move(acc), std::move(name), std::move(emails), std::move(org)});
  }
  return out;
}

// Finds addresses by the half-open text range from `lo` up to but not including `hi`, in all
// accounts at once. DISTINCT works before the limit, so the same name and address saved in two
// accounts takes one place among the hits.
Result<std::vector<AutocompleteHit>> autocomplete(Connection& c, std::string_view prefix, std::uint32_t limit) {
  const std::string lo = text::normalize_address(prefix);
  // An empty `lo` has to stop here, since every address compares greater than or equal to it.
  if (limit == 0 || lo.empty()) return std::vector<AutocompleteHit>{};
  const auto hi = text::prefix_upper_bound(lo);
  if (!hi) return std::vector<AutocompleteHit>{};
  auto st = c.prepare(
      "SELECT DISTINCT c.display_name, ce.email FROM contact_emails ce "
      "JOIN contacts c ON c.account_id = ce.account_id AND c.id = ce.contact_id "
      "WHERE ce.email >= :lo AND ce.email < :hi ORDER BY ce.email ASC, c.display_name ASC LIMIT :limit");
  if (!st) return std::unexpected(st.error());
  // The limit is widened to 64 bits, so even the greatest one stays positive; SQLite reads a
  // negative LIMIT as no limit.
  auto rows = st->bind(":lo", lo)
                  .bind(":hi", *hi)
                  .bind(":limit", static_cast<std::int64_t>(limit))
                  .all<std::string, std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<AutocompleteHit> out;
  out.reserve(rows->size());
  for (auto& [name, email] : *rows) out.push_back({std::move(name), std::move(email)});
  return out;
}

Result<std::vector<CalendarEvent>> list_events(Connection& c, std::span<const std::string> accounts, std::int64_t start,
                                               std::int64_t end) {
  std::vector<CalendarEvent> out;
  if (accounts.empty() || start >= end) return out;
  // An occurrence counts when it overlaps the range, with `end` excluded. For 100 to 200, one from
  // 50 to 150 is kept, while one from 50 to 100 and one starting at 200 are not. The test on the
  // start alone keeps an occurrence of no length at exactly 100, which the test on its end would
  // drop. An account listed twice gives its events twice.
  for (const std::string& account : accounts) {
    // The same cached statement each time, reset by its release.
    auto st = c.prepare(
        "SELECT e.id, e.calendar_id, e.title, o.start_utc, o.end_utc, e.is_all_day, e.location "
        "FROM calendar_occurrences o JOIN calendar_events e ON e.account_id = o.account_id AND e.id = o.event_id "
        "WHERE o.account_id = :account AND o.start_utc < :end AND (o.end_utc > :start OR o.start_utc >= :start)");
    if (!st) return std::unexpected(st.error());
    auto rows =
        st->bind(":account", account)
            .bind(":start", start)
            .bind(":end", end)
            .all<std::string, std::string, std::string, std::int64_t, std::int64_t, bool, std::optional<std::string>>();
    if (!rows) return std::unexpected(rows.error());
    for (auto& [id, calendar, title, s, e, all_day, location] : *rows) {
      // The account is copied, not moved, because each row of this pass needs it.
      out.push_back(
          {std::move(id), account, std::move(calendar), std::move(title), s, e, all_day, std::move(location)});
    }
  }
  // The statement gives no order and the accounts were read one after another, so one sort over
  // everything makes a single agenda. Account and id settle events that share both times.
  std::sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return std::tie(a.start_utc, a.end_utc, a.account_id, a.id) < std::tie(b.start_utc, b.end_utc, b.account_id, b.id);
  });
  return out;
}

}  // namespace vantle::store::reader
