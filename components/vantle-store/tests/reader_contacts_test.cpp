// Contact, recipient-suggestion and agenda reads, and the text rules under
// them (case folding, the prefix range).
#include <gtest/gtest.h>

#include "reader_fixture.hpp"
#include "reader_text.hpp"

namespace vantle::store {
namespace {

using test::ReaderStore;

std::vector<std::string> names(const std::vector<Contact>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.display_name);
  return out;
}

class ContactReads : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec(R"(INSERT INTO contacts (account_id, id, jscontact, display_name, org) VALUES
        ('A', 'c1', '{}', 'Émile Zola', NULL),
        ('A', 'c2', '{}', 'bob', 'Société Générale'),
        ('A', 'c3', '{}', 'Bob', NULL),
        ('A', 'c4', '{}', 'Ann Straße', NULL),
        ('B', 'c1', '{}', 'bob', 'Acme'),
        ('B', 'c9', '{}', 'Zed', NULL))");
    db.exec(R"(INSERT INTO contact_emails (account_id, contact_id, email, is_default) VALUES
        ('A', 'c1', 'zola@x.org', 0), ('A', 'c1', 'emile@x.org', 1), ('A', 'c1', 'a@x.org', 0),
        ('A', 'c2', 'bob@corp.fr', 0),
        ('B', 'c1', 'bob@acme.com', 1),
        ('B', 'c9', 'zed@x.org', 0))");
  }
  std::vector<Contact> list(std::optional<std::string_view> account, std::optional<std::string_view> needle) {
    return db.get(db.store().list_contacts(account, needle));
  }
  ReaderStore db;
};

TEST_F(ContactReads, ListsByNameIgnoringCaseThenBytesAccountAndId) {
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
  const Case cases[] = {
      {"Émile", {"Émile Zola"}},             // typed as shown
      {"émile", {"Émile Zola"}},             // beyond ASCII, either case
      {"ÉMILE", {"Émile Zola"}},
      {"  zOLa\u00A0", {"Émile Zola"}},      // Unicode blanks around it
      {"SOCIÉTÉ", {"bob"}},                  // organisation
      {"STRASSE", {"Ann Straße"}},           // full folding, not just lower-casing
      {"EMILE@X", {"Émile Zola"}},           // an address
      {"acme", {"bob"}},                     // the organisation of B's bob
      {"bob", {"Bob", "bob", "bob"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    EXPECT_EQ(names(list(std::nullopt, c.needle)), c.want);
  }
  EXPECT_EQ(list(std::nullopt, " \t").size(), 6u) << "a needle of blanks is no needle";
  EXPECT_EQ(names(list("A", "bob")), (std::vector<std::string>{"Bob", "bob"}));
}

TEST_F(ContactReads, AutocompleteIsAPrefixRangeOverStoredAddresses) {
  db.exec(R"(INSERT INTO contact_emails (account_id, contact_id, email, is_default) VALUES
      ('B', 'c9', 'bob@acme.com', 0), ('A', 'c3', 'bob@acme.com', 0))");
  using Hits = std::vector<AutocompleteHit>;
  // One pair per name and address: B's bob and A's Bob give two, the
  // second "bob" of B under the same name is one.
  EXPECT_EQ(db.get(db.store().autocomplete_recipients("  BOB@", 10)),
            (Hits{{"Bob", "bob@acme.com"}, {"Zed", "bob@acme.com"}, {"bob", "bob@acme.com"}, {"bob", "bob@corp.fr"}}));
  EXPECT_EQ(db.get(db.store().autocomplete_recipients("bob@", 2)),
            (Hits{{"Bob", "bob@acme.com"}, {"Zed", "bob@acme.com"}}));
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients("bob", 0)).empty());
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients(" \n", 5)).empty());
  EXPECT_TRUE(db.get(db.store().autocomplete_recipients("bob@acme.com!", 5)).empty());
}

TEST_F(ContactReads, AutocompleteRangeEdgesAtTheEndOfUnicode) {
  db.exec("DELETE FROM contact_emails");
  db.exec("INSERT INTO contact_emails (account_id, contact_id, email) VALUES "
          "('A', 'c1', 'a\U0010FFFFz'), ('A', 'c1', 'ab'), ('A', 'c1', 'b'), ('A', 'c1', '\U0010FFFF'), "
          "('A', 'c1', '\U0010FFFF\U0010FFFF'), ('A', 'c1', '\uD7FFq'), ('A', 'c1', '\uE000')");
  auto emails = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& h : db.get(db.store().autocomplete_recipients(prefix, 10))) out.push_back(h.email);
    return out;
  };
  EXPECT_EQ(emails("a\U0010FFFF"), (std::vector<std::string>{"a\U0010FFFFz"}));
  EXPECT_EQ(emails("a"), (std::vector<std::string>{"ab", "a\U0010FFFFz"}));
  EXPECT_TRUE(emails("\U0010FFFF").empty()) << "no character with a successor: nothing, not everything";
  EXPECT_EQ(emails("\uD7FF"), (std::vector<std::string>{"\uD7FFq"})) << "U+D7FF is followed by U+E000";

  struct Case {
    std::string prefix;
    std::optional<std::string> bound;
  };
  for (const auto& c : {Case{"a", "b"}, Case{"az", "a{"}, Case{"a\U0010FFFF", "b"}, Case{"x\U0010FFFF\U0010FFFF", "y"},
                        Case{"\uD7FF", "\uE000"}, Case{"\U0010FFFF", std::nullopt}, Case{"é", "ê"}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(text::prefix_upper_bound(c.prefix), c.bound);
  }
}

TEST(AgendaReads, OccurrencesOverlappingTheRangeInOrder) {
  ReaderStore db;
  db.exec(R"(INSERT INTO calendar_events (account_id, id, calendar_id, jscalendar, title, start_utc, is_all_day,
             has_recurrence, location) VALUES
      ('A', 'ev', 'cal', '{}', 'Weekly', 0, 0, 1, 'Room 1'),
      ('A', 'zero', 'cal', '{}', 'Zero length', 100, 1, 0, NULL),
      ('A', 'before', 'cal', '{}', 'Ends at start', 50, 0, 0, NULL),
      ('A', 'late', 'cal', '{}', 'Starts at end', 200, 0, 0, NULL),
      ('A', 'same', 'cal', '{}', 'Same start', 150, 0, 0, NULL),
      ('B', 'same', 'cal2', '{}', 'Same start B', 150, 0, 0, NULL),
      ('C', 'hidden', 'cal', '{}', 'Other account', 150, 0, 0, NULL))");
  db.exec(R"(INSERT INTO calendar_occurrences (account_id, event_id, start_utc, end_utc) VALUES
      ('A', 'ev', 90, 110), ('A', 'ev', 150, 170), ('A', 'ev', 250, 270),
      ('A', 'zero', 100, 100), ('A', 'before', 50, 100), ('A', 'late', 200, 210),
      ('A', 'same', 150, 160), ('B', 'same', 150, 160),
      ('A', 'orphan', 120, 130),
      ('C', 'hidden', 150, 160))");
  auto events = db.get(db.store().list_events({"B", "A"}, 100, 200));
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e.account_id + "/" + e.id + "@" + std::to_string(e.start_utc));
  // The first weekly occurrence overlaps the start; the zero-length one at
  // the start counts; one ending at the start, one starting at the end and
  // one without its event do not. Equal starts: by end, account, id.
  EXPECT_EQ(got, (std::vector<std::string>{"A/ev@90", "A/zero@100", "A/same@150", "B/same@150", "A/ev@150"}));
  EXPECT_EQ(events[0], (CalendarEvent{"ev", "A", "cal", "Weekly", 90, 110, false, "Room 1"}));
  EXPECT_TRUE(events[1].is_all_day);
  EXPECT_TRUE(db.get(db.store().list_events({}, 0, 1000)).empty());
  EXPECT_TRUE(db.get(db.store().list_events({"A"}, 150, 150)).empty());
  EXPECT_TRUE(db.get(db.store().list_events({"A"}, 200, 100)).empty());
}

}  // namespace
}  // namespace vantle::store
