// Contact, recipient-suggestion and agenda reads, and the text rules under
// them (case folding, the prefix range).
#include <gtest/gtest.h>

#include "reader_fixture.hpp"
#include "reader_text.hpp"

namespace vantle::store {
namespace {

using test::ok;
using test::ReaderStore;
using test::run_await;

// Keeps the order of the list, so comparisons against it check sorting and duplicates as well as
// membership.
std::vector<std::string> names(const std::vector<Contact>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.display_name);
  return out;
}

// Googletest builds a new fixture for each TEST_F, so each one gets its own ReaderStore filled by
// SetUp, and the raw SQL in one test does not have to be undone for the next.
class ContactReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto contact = [](std::string id, std::string name, std::optional<std::string> org,
                      std::vector<ContactEmail> emails) {
      return ContactRow{std::move(id), "{}", std::move(name), std::move(emails), std::nullopt, std::move(org)};
    };
    // Addresses are stored trimmed and lower-cased by the writer.
    ok(run_await(db.store().upsert_contacts(
        "A", {contact("c1", "Émile Zola", std::nullopt,
                      {{"Zola@X.org", false}, {" emile@x.org ", true}, {"a@x.org", false}}),
              contact("c2", "bob", "Société Générale", {{"BOB@corp.fr", false}}),
              contact("c3", "Bob", std::nullopt, {}), contact("c4", "Ann Straße", std::nullopt, {})})));
    ok(run_await(db.store().upsert_contacts("B", {contact("c1", "bob", "Acme", {{"bob@acme.com", true}}),
                                                  contact("c9", "Zed", std::nullopt, {{"zed@x.org", false}})})));
  }
  // An absent account means all accounts and an absent needle means no filter; both may be given
  // together.
  std::vector<Contact> list(std::optional<std::string_view> account, std::optional<std::string_view> needle) {
    return db.get(db.store().list_contacts(account, needle));
  }
  ReaderStore db;
};

TEST_F(ContactReads, ListsByNameIgnoringCaseThenBytesAccountAndId) {
  // "Émile" comes last because its folded first letter is still a multi-byte character, which
  // sorts after the ASCII "z" of "Zed".
  auto all = list(std::nullopt, std::nullopt);
  // "Bob" before "bob" (bytewise among equals), account A before B.
  EXPECT_EQ(names(all), (std::vector<std::string>{"Ann Straße", "Bob", "bob", "bob", "Zed", "Émile Zola"}));
  EXPECT_EQ(all[2].account_id, "A");
  EXPECT_EQ(all[3].account_id, "B");
  EXPECT_EQ(all[5], (Contact{"c1", "A", "Émile Zola", {"emile@x.org", "a@x.org", "zola@x.org"}, std::nullopt}));
  EXPECT_TRUE(all[1].emails.empty()) << "a contact without addresses is listed with none";
  EXPECT_EQ(names(list("B", std::nullopt)), (std::vector<std::string>{"bob", "Zed"}));
}

TEST_F(ContactReads, NeedleIsFoldedLikeNamesOrganisationsAndAddresses) {
  struct Case {
    const char* needle;
    std::vector<std::string> want;
  };
  // The needle may match anywhere in the text, as "STRASSE" does in the middle of "Ann Straße",
  // whose ß folds to "ss". A's bob matches "bob" by both name and address yet is listed once.
  const Case cases[] = {
      {"Émile", {"Émile Zola"}},  // typed as shown
      {"émile", {"Émile Zola"}},  // beyond ASCII, either case
      {"ÉMILE", {"Émile Zola"}},
      {"  zOLa\u00A0", {"Émile Zola"}},  // Unicode blanks around it
      {"SOCIÉTÉ", {"bob"}},              // organisation
      {"STRASSE", {"Ann Straße"}},       // full folding, not just lower-casing
      {"EMILE@X", {"Émile Zola"}},       // an address
      {"acme", {"bob"}},                 // the organisation of B's bob
      {"bob", {"Bob", "bob", "bob"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    EXPECT_EQ(names(list(std::nullopt, c.needle)), c.want);
  }
  // After trimming, a blank needle behaves like an absent one and lists all six contacts;
  // autocomplete treats a blank prefix the opposite way and returns nothing.
  EXPECT_EQ(list(std::nullopt, " \t").size(), 6u) << "a needle of blanks is no needle";
  EXPECT_EQ(names(list("A", "bob")), (std::vector<std::string>{"Bob", "bob"}));
}

TEST_F(ContactReads, AutocompleteIsAPrefixRangeOverStoredAddresses) {
  // Gives Zed and A's Bob the address that B's bob already has, so one address now belongs to
  // three contacts with different display names.
  db.exec(R"(INSERT INTO contact_emails (account_id, contact_id, email, is_default) VALUES
      ('B', 'c9', 'bob@acme.com', 0), ('A', 'c3', 'bob@acme.com', 0))");
  using Hits = std::vector<AutocompleteHit>;
  // One pair per name and address: B's bob and A's Bob give two, the
  // second "bob" of B under the same name is one.
  EXPECT_EQ(db.get(db.store().autocomplete_recipients("  BOB@", 10)),
            (Hits{{"Bob", "bob@acme.com"}, {"Zed", "bob@acme.com"}, {"bob", "bob@acme.com"}, {"bob", "bob@corp.fr"}}));
  // The limit is applied after sorting, so these are the first two of the four hits above. Names
  // compare bytewise here, which puts "Zed" before "bob", unlike in list_contacts.
  EXPECT_EQ(db.get(db.store().autocomplete_recipients("bob@", 2)),
            (Hits{{"Bob", "bob@acme.com"}, {"Zed", "bob@acme.com"}}));
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients("bob", 0)).empty());
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients(" \n", 5)).empty());
  // One character longer than the stored address, so it is a prefix of nothing.
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients("bob@acme.com!", 5)).empty());
}

TEST_F(ContactReads, AutocompleteRangeEdgesAtTheEndOfUnicode) {
  db.exec("DELETE FROM contact_emails");
  db.exec(
      "INSERT INTO contact_emails (account_id, contact_id, email) VALUES "
      "('A', 'c1', 'a\U0010FFFFz'), ('A', 'c1', 'ab'), ('A', 'c1', 'b'), ('A', 'c1', '\U0010FFFF'), "
      "('A', 'c1', '\U0010FFFF\U0010FFFF'), ('A', 'c1', '\uD7FFq'), ('A', 'c1', '\uE000')");
  // Seven rows are stored and the limit is 10, so a missing address is never due to the limit.
  auto emails = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& h : db.get(db.store().autocomplete_recipients(prefix, 10))) out.push_back(h.email);
    return out;
  };
  // The range runs from the prefix up to, but not including, its upper bound "b". The row "ab"
  // sorts below the start and the row "b" is the bound itself, so neither is a hit.
  EXPECT_EQ(emails("a\U0010FFFF"), (std::vector<std::string>{"a\U0010FFFFz"}));
  EXPECT_EQ(emails("a"), (std::vector<std::string>{"ab", "a\U0010FFFFz"}));
  // Two stored addresses do start with this character, but the prefix has no upper bound (the
  // nullopt case below), and the read then returns no rows.
  EXPECT_TRUE(emails("\U0010FFFF").empty()) << "no character with a successor: nothing, not everything";
  EXPECT_EQ(emails("\uD7FF"), (std::vector<std::string>{"\uD7FFq"})) << "U+D7FF is followed by U+E000";

  struct Case {
    std::string prefix;
    std::optional<std::string> bound;
  };
  // The bound raises the last character by one code point, so "az" becomes "a{". Trailing U+10FFFF
  // characters cannot be raised and are dropped first: "x" followed by two of them becomes "y".
  // After U+D7FF the surrogates are skipped, since UTF-8 cannot encode them.
  for (const auto& c : {Case{"a", "b"}, Case{"az", "a{"}, Case{"a\U0010FFFF", "b"}, Case{"x\U0010FFFF\U0010FFFF", "y"},
                        Case{"\uD7FF", "\uE000"}, Case{"\U0010FFFF", std::nullopt}, Case{"é", "ê"}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(text::prefix_upper_bound(c.prefix), c.bound);
  }
}

TEST(AgendaReads, OccurrencesOverlappingTheRangeInOrder) {
  ReaderStore db;
  auto event = [](std::string id, std::string title, std::vector<OccurrenceRow> occurrences, bool all_day = false,
                  std::optional<std::string> location = std::nullopt) {
    EventRow e;
    e.id = std::move(id);
    e.calendar_id = "cal";
    e.jscalendar = "{}";
    e.title = std::move(title);
    // Needs at least one occurrence, because front() on an empty vector is undefined. This line
    // and the has_recurrence one must also run before the vector is moved into the row at the end.
    e.start_utc = occurrences.front().start_utc;
    e.is_all_day = all_day;
    e.has_recurrence = occurrences.size() > 1;
    e.location = std::move(location);
    e.occurrences = std::move(occurrences);
    return e;
  };
  // Each triple is start, end and instance. With the range 100 to 200 read below, the occurrences
  // of "ev" cover three cases: 90-110 straddles the start, 150-170 lies inside and 250-270 is
  // outside.
  ok(run_await(db.store().upsert_events(
      "A", {event("ev", "Weekly", {{90, 110, 90}, {150, 170, 150}, {250, 270, 250}}, false, "Room 1"),
            event("zero", "Zero length", {{100, 100, 100}}, true), event("before", "Ends at start", {{50, 100, 50}}),
            event("late", "Starts at end", {{200, 210, 200}}), event("same", "Same start", {{150, 160, 150}})})));
  ok(run_await(db.store().upsert_events("B", {event("same", "Same start B", {{150, 160, 150}})})));
  // Lies inside the range, so only the account filter keeps it out of the result.
  ok(run_await(db.store().upsert_events("C", {event("hidden", "Other account", {{150, 160, 150}})})));
  // An occurrence whose event row is gone (only a damaged file has one).
  db.exec(
      "INSERT INTO calendar_occurrences (account_id, event_id, start_utc, end_utc, instance_utc) "
      "VALUES ('A', 'orphan', 120, 130, 120)");
  // B is named before A, yet A/same comes before B/same in the result: ties follow the account id,
  // not the order of the argument.
  auto events = db.get(db.store().list_events({"B", "A"}, 100, 200));
  std::vector<std::string> got;
  // The start is part of the key because a recurring event appears once per occurrence, here "ev"
  // at 90 and again at 150. The latter comes last as it ends at 170, after the two that end at
  // 160.
  for (const auto& e : events) got.push_back(e.account_id + "/" + e.id + "@" + std::to_string(e.start_utc));
  // The first weekly occurrence overlaps the start; the zero-length one at
  // the start counts; one ending at the start, one starting at the end and
  // one without its event do not. Equal starts: by end, account, id.
  EXPECT_EQ(got, (std::vector<std::string>{"A/ev@90", "A/zero@100", "A/same@150", "B/same@150", "A/ev@150"}));
  // Times are those of the occurrence and are not cut to the range: it still starts at 90 although
  // the range starts at 100.
  EXPECT_EQ(events[0], (CalendarEvent{"ev", "A", "cal", "Weekly", 90, 110, false, "Room 1"}));
  EXPECT_TRUE(events[1].is_all_day);
  // An empty account list selects no accounts, unlike the absent account in list_contacts, which
  // selects all of them.
  EXPECT_TRUE(db.get(db.store().list_events({}, 0, 1000)).empty());
  // A range of no length is empty even though two of A's occurrences start exactly at 150; a
  // reversed range, as on the next line, gives nothing as well.
  EXPECT_TRUE(db.get(db.store().list_events({"A"}, 150, 150)).empty());
  EXPECT_TRUE(db.get(db.store().list_events({"A"}, 200, 100)).empty());
}

}  // namespace
}  // namespace vantle::store
