// Search: the full-text match text, the filters on one e-mail at a time, a
// thread listed once, paging, all accounts, and both plans alike.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <vantle/json/text.hpp>

#include "fts.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"
#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::addr;
using test::mail;
using test::ReaderStore;

SearchTerm word(std::string t) { return {SearchTermKind::Word, std::move(t)}; }
SearchTerm phrase(std::string t) { return {SearchTermKind::Phrase, std::move(t)}; }

// A query written as the parser would fill it.
class Query {
 public:
  Query& word(std::string t) { return term(SearchTermKind::Word, std::move(t)); }
  Query& phrase(std::string t) { return term(SearchTermKind::Phrase, std::move(t)); }
  Query& from(std::string v) {
    q_.from.push_back(std::move(v));
    return *this;
  }
  Query& to(std::string v) {
    q_.to.push_back(std::move(v));
    return *this;
  }
  Query& in(std::string v) {
    q_.in = std::move(v);
    return *this;
  }
  Query& unread() {
    q_.unread = true;
    return *this;
  }
  Query& flagged() {
    q_.flagged = true;
    return *this;
  }
  Query& attachment() {
    q_.has_attachment = true;
    return *this;
  }
  operator ParsedQuery() const { return q_; }

 private:
  Query& term(SearchTermKind kind, std::string t) {
    q_.terms.push_back({kind, std::move(t)});
    return *this;
  }
  ParsedQuery q_;
};

std::vector<std::string> ids_of(const Page<ThreadSummary>& p) {
  std::vector<std::string> out;
  for (const auto& t : p.items) out.push_back(t.account_id + "/" + t.thread_id);
  return out;
}

struct Plan {
  const char* name;
  reader::SearchPlan plan;
  reader::SearchTuning tuning = {};
};
// Beside the plans as the store runs them, the newest-first plan with bounds
// small enough that these few e-mails take each of its ways: a walk as soon
// as a page of threads is named, walks after every few matches, and a walk
// before any page is named.
const Plan plans[] = {
    {"automatic", reader::SearchPlan::automatic},
    {"by matches", reader::SearchPlan::by_matches},
    {"by threads", reader::SearchPlan::by_threads},
    {"newest first", reader::SearchPlan::newest_first},
    {"newest first, a walk once a page is named", reader::SearchPlan::newest_first, {1, 1'000'000, 1'000'000}},
    {"newest first, short walks", reader::SearchPlan::newest_first, {2, 3, 5}},
    {"newest first, a walk after one match", reader::SearchPlan::newest_first, {1, 0, 1}},
    {"checked", reader::SearchPlan::checked},
    // As a search soon after the open runs, its look-ups' pages asked for first.
    {"automatic, the look-ups' pages asked for", reader::SearchPlan::automatic, {.advise_lookups = true}},
    {"newest first, short walks, the look-ups' pages asked for",
     reader::SearchPlan::newest_first,
     {.first_matches = 2, .walk_threads = 3, .most_matches = 5, .advise_lookups = true}},
    {"checked, the look-ups' pages asked for", reader::SearchPlan::checked, {.advise_lookups = true}},
};

class SearchReads : public ::testing::Test {
 protected:
  Page<ThreadSummary> find(const ParsedQuery& q, const Plan& plan, std::optional<std::string> account = "A",
                           std::optional<std::string> cursor = std::nullopt, std::uint32_t limit = 50) {
    return db.get(db.store().read(
        [&](Connection& c) { return reader::search(c, q, account, cursor, limit, plan.plan, plan.tuning); }));
  }
  // The same query under every plan must give the same page; returns it.
  std::vector<std::string> found(const ParsedQuery& q, std::optional<std::string> account = "A",
                                 std::optional<std::string> cursor = std::nullopt, std::uint32_t limit = 50) {
    auto first = find(q, plans[0], account, cursor, limit);
    for (const auto& plan : plans) {
      SCOPED_TRACE(plan.name);
      EXPECT_EQ(find(q, plan, account, cursor, limit), first);
    }
    return ids_of(first);
  }
  ReaderStore db;
};

TEST(SearchMatchText, QuotesEveryTermAndStarsOnlyTheLastWordThatHasWords) {
  struct Case {
    const char* name;
    std::vector<SearchTerm> terms;
    std::string want;
  };
  const Case cases[] = {
      {"two words", {word("a"), word("b")}, R"("a" "b"*)"},
      {"last a phrase", {word("a"), phrase("b c")}, R"("a" "b c")"},
      {"quote doubled", {word(R"(say "hi")")}, R"("say ""hi"""*)"},
      {"empty terms add nothing", {word(""), word("x"), phrase("")}, R"("x"*)"},
      {"an empty last term leaves the prefix to the word before", {word("x"), word("")}, R"("x"*)"},
      {"so does a last term of no word", {word("meet"), word("?")}, R"("meet"* "?")"},
      {"or several", {word("a"), word("meet"), word("-"), word("🎉")}, R"("a" "meet"* "-" "🎉")"},
      {"a phrase with words before them is no prefix", {phrase("b c"), word("!")}, R"("b c" "!")"},
      {"nothing has words", {word("?"), word("!")}, R"("?" "!")"},
      {"operators are text", {word("a OR b"), word("NEAR(")}, R"("a OR b" "NEAR("*)"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader::match_text(c.terms), c.want);
  }
}

TEST_F(SearchReads, TermsMatchSubjectSendersRecipientsAndBodyAsPrefixes) {
  auto a = mail("e1", "T1", 100);
  a.subject = "Quarterly report";
  auto b = mail("e2", "T2", 200);
  b.from = {addr("carol@example.com", "Carol Jones")};
  auto c = mail("e3", "T3", 300);
  c.to = {addr("dave@example.com")};
  auto d = mail("e4", "T4", 400);
  d.subject = "Lunch";
  db.put("A", {a, b, c, d});
  db.put_body("A", "e4", BodyRow{"the quarterly numbers, said he", std::nullopt, false, {}});
  EXPECT_EQ(found(Query().word("quart")), (std::vector<std::string>{"A/T4", "A/T1"}));
  EXPECT_EQ(found(Query().word("jones")), (std::vector<std::string>{"A/T2"}));
  EXPECT_EQ(found(Query().word("dave")), (std::vector<std::string>{"A/T3"}));
  EXPECT_EQ(found(Query().word("quarterly").word("numb")), (std::vector<std::string>{"A/T4"}));
  EXPECT_TRUE(found(Query().phrase("quart")).empty()) << "a phrase is no prefix";
  EXPECT_EQ(found(Query().phrase("quarterly numbers")), (std::vector<std::string>{"A/T4"}));
  EXPECT_TRUE(found(Query().phrase("numbers quarterly")).empty());
  EXPECT_TRUE(found(Query().word(R"(" OR *)")).empty()) << "any text parses";
  EXPECT_TRUE(found({}).empty()) << "an empty query finds nothing";
}

// A last prefix is read as the words it begins when they are few, checked on
// each e-mail's text when they are many or the prefix is short; either way
// the page is the index's own (the plan by matches reads the prefix as the
// index spells it).
TEST_F(SearchReads, APrefixFindsWhatTheIndexFindsWhetherSpelledOutOrChecked) {
  std::vector<EmailRow> rows;
  for (int i = 0; i < 80; ++i) {
    // Eighty words that begin "zz", more than a query spells out.
    auto m = mail(fmt::format("z{}", i), fmt::format("Z{}", i % 7), 1000 + i);
    m.subject = fmt::format("zz{:03} note", i);
    rows.push_back(m);
  }
  auto a = mail("e1", "T1", 100);
  a.subject = "Kalomi Kalomine report";
  auto b = mail("e2", "T2", 200);
  b.subject = "the Kälotta plan";  // diacritics fold: kalotta
  auto c = mail("e3", "T3", 300);
  c.subject = "kal";
  auto d = mail("e4", "T4", 400);
  d.from = {addr("kalomi@example.com", "Ka Lo")};
  db.put("A", rows);
  db.put("A", {a, b, c, d});
  db.put_body("A", "e3", BodyRow{"report on the kalomi figures", std::nullopt, false, {}});
  using Ids = std::vector<std::string>;
  EXPECT_EQ(found(Query().word("kalomi")), (Ids{"A/T4", "A/T3", "A/T1"}));
  EXPECT_EQ(found(Query().word("kalo")), (Ids{"A/T4", "A/T3", "A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("KALÖ")), (Ids{"A/T4", "A/T3", "A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("kal")), (Ids{"A/T4", "A/T3", "A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("ka")), (Ids{"A/T4", "A/T3", "A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("k")), (Ids{"A/T4", "A/T3", "A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("report").word("kalomin")), (Ids{"A/T1"}));
  EXPECT_EQ(found(Query().word("the kalo")), (Ids{"A/T3", "A/T2"})) << "a phrase of words, the last one begun";
  EXPECT_EQ(found(Query().word("kalomix")), Ids{});
  EXPECT_EQ(found(Query().word("zz")).size(), 7u);
  EXPECT_EQ(found(Query().word("zz0")).size(), 7u);
  EXPECT_EQ(found(Query().word("zz07")), (Ids{"A/Z2", "A/Z1", "A/Z0", "A/Z6", "A/Z5", "A/Z4", "A/Z3"}));
  EXPECT_EQ(found(Query().word("note").word("zz07")), (Ids{"A/Z2", "A/Z1", "A/Z0", "A/Z6", "A/Z5", "A/Z4", "A/Z3"}));
  EXPECT_EQ(found(Query().word("zz07").word("no")), Ids{}) << "only a last term is a prefix";
  EXPECT_EQ(found(Query().word("note").word("z")).size(), 7u);
  EXPECT_EQ(found(Query().word("!!").word("kalomi")), (Ids{"A/T4", "A/T3", "A/T1"}))
      << "a word of no letters is left out";
  EXPECT_EQ(found(Query().word("kalomi").word("!!")), (Ids{"A/T4", "A/T3", "A/T1"}));
  // Pages of a wide prefix continue where the last one stopped.
  auto first = find(Query().word("z"), plans[0], "A", std::nullopt, 3);
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(found(Query().word("z"), "A", first.next_cursor, 3), (Ids{"A/Z6", "A/Z5", "A/Z4"}));
}

TEST_F(SearchReads, AThreadIsListedOnceAndByItsOwnRecency) {
  std::vector<EmailRow> rows;
  for (int i = 0; i < 5; ++i) {
    auto m = mail(fmt::format("e{}", i), "T1", 100 + i);
    m.subject = "budget";
    rows.push_back(m);
  }
  auto late = mail("late", "T1", 900);  // no match, but it makes T1 the newest thread
  auto other = mail("o", "T2", 500);
  other.subject = "budget";
  rows.push_back(late);
  rows.push_back(other);
  db.put("A", rows);
  auto p = find(Query().word("budget"), plans[0]);
  EXPECT_EQ(ids_of(p), (std::vector<std::string>{"A/T1", "A/T2"}));
  EXPECT_EQ(p.items[0].subject, "subject late") << "the summary is the thread's, not the match's";
  EXPECT_EQ(found(Query().word("budget")), ids_of(p));
}

// Every condition holds for one e-mail at once: a thread whose unread e-mail
// and whose matching e-mail are two different ones is not found.
TEST_F(SearchReads, ConditionsHoldForOneEmailAtOnce) {
  auto seen_match = mail("e1", "T1", 100);
  seen_match.subject = "invoice";
  seen_match.keywords = {{"$seen", true}};
  auto unread_other = mail("e2", "T1", 110);
  auto flagged = mail("e3", "T2", 200, {"archive"});
  flagged.subject = "invoice";
  flagged.keywords = {{"$flagged", true}};
  flagged.has_attachment = true;
  db.put("A", {seen_match, unread_other, flagged});
  db.exec(
      "INSERT INTO mailboxes (account_id, id, name, role) VALUES ('A', 'inbox', 'Inbox', 'inbox'), "
      "('A', 'archive', 'Old Stuff', 'archive')");
  EXPECT_EQ(found(Query().unread()), (std::vector<std::string>{"A/T2", "A/T1"}));
  EXPECT_EQ(found(Query().word("invoice").unread()), (std::vector<std::string>{"A/T2"}));
  EXPECT_EQ(found(Query().flagged()), (std::vector<std::string>{"A/T2"}));
  EXPECT_EQ(found(Query().attachment()), (std::vector<std::string>{"A/T2"}));
  EXPECT_EQ(found(Query().in("INBOX")), (std::vector<std::string>{"A/T1"})) << "by name or role, ASCII case ignored";
  EXPECT_EQ(found(Query().in("old stuff")), (std::vector<std::string>{"A/T2"}));
  EXPECT_EQ(found(Query().in("archive")), (std::vector<std::string>{"A/T2"}));
  EXPECT_TRUE(found(Query().word("invoice").in("inbox").unread()).empty());
}

// A mailbox condition that names two folders (one by its name, one by its
// role) lists a thread in both once, on every page.
TEST_F(SearchReads, AFolderConditionNamingTwoFoldersListsEachThreadOnce) {
  db.exec(
      "INSERT INTO mailboxes (account_id, id, name, role) VALUES ('A', 'archive', 'Old Stuff', 'archive'), "
      "('A', 'm3', 'ARCHIVE', NULL), ('A', 'inbox', 'Inbox', 'inbox')");
  db.put("A", {mail("e1", "T1", 100, {"archive"}), mail("e2", "T1", 150, {"m3"}), mail("e3", "T2", 200, {"m3"}),
               mail("e4", "T3", 300, {"inbox"}), mail("e5", "T4", 50, {"archive", "m3"})});
  EXPECT_EQ(found(Query().in("archive")), (std::vector<std::string>{"A/T2", "A/T1", "A/T4"}));
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.name);
    std::vector<std::string> all;
    std::optional<std::string> cursor;
    for (int n = 0; n < 5; ++n) {
      auto p = find(Query().in("archive"), plan, "A", cursor, 1);
      auto ids = ids_of(p);
      all.insert(all.end(), ids.begin(), ids.end());
      if (!p.next_cursor) break;
      cursor = p.next_cursor;
    }
    EXPECT_EQ(all, (std::vector<std::string>{"A/T2", "A/T1", "A/T4"}));
  }
}

// Sender and recipient filters look at the parsed addresses, never at the
// JSON text: key names and punctuation match nothing.
TEST_F(SearchReads, AddressFiltersMatchNamesAndAddressesOnly) {
  auto plain = mail("e1", "T1", 100);
  plain.from = {addr("ann@example.com", "Ann Lee")};
  plain.to = {addr("team@corp.org")};
  auto quoted = mail("e2", "T2", 200);
  quoted.from = {addr("odd@example.com", R"(Dan "the man" \ O'Neil)")};
  auto anonymous = mail("e3", "T3", 300);
  anonymous.from = {addr("null@nowhere.net")};
  auto pair_form = mail("e4", "T4", 400);
  auto accented = mail("e5", "T5", 500);
  accented.from = {addr("elo@x.fr", "Élodie Brûlé")};
  auto scattered = mail("e6", "T6", 600);
  scattered.from = {addr("ana@nan.example")};
  auto repeated = mail("e7", "T7", 700);
  repeated.from = {addr("aaa@x.org", "Aaa Bbb")};
  db.put("A", {plain, quoted, anonymous, pair_form, accented, scattered, repeated});
  db.exec_indexed(
      "A", "e4",
      R"(UPDATE emails SET from_json = '[["Eve Pair","eve@pair.io"]]', to_json = '{"email":"x@y"}' WHERE id = 'e4')");
  struct Case {
    const char* name;
    ParsedQuery q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a key name", Query().from("name"), {}},
      {"another key name", Query().from("email"), {}},
      {"a null name", Query().from("null"), {"A/T3"}},  // only the address that holds it
      {"punctuation of the text", Query().from("\",\""), {}},
      {"a quote in a name", Query().from(R"("the man")"), {"A/T2"}},
      {"a backslash in a name", Query().from(R"(\ o'neil)"), {"A/T2"}},
      {"ASCII case ignored", Query().from("ANN LEE"), {"A/T1"}},
      {"part of an address", Query().from("@EXAMPLE."), {"A/T2", "A/T1"}},
      {"every value must hold", Query().from("ann").from("example"), {"A/T1"}},
      {"within one address", Query().from("lee ann"), {}},
      {"the pair form", Query().from("eve pair"), {"A/T4"}},
      {"letters beyond ASCII as they stand", Query().from("Élodie brûlé"), {"A/T5"}},
      {"their case folded", Query().from("élodie"), {"A/T5"}},
      {"their accents removed", Query().from("ELODIE BRULE"), {"A/T5"}},
      {"two letters", Query().from("ee"), {"A/T1"}},
      // The addresses are looked up by the three-letter pieces of the value;
      // holding them all is not holding the value.
      {"every piece of the value, not in a row", Query().from("anan"), {}},
      {"the same pieces in a row", Query().from("ana@nan"), {"A/T6"}},
      {"a piece twice", Query().from("aaaa"), {}},
      {"that piece once", Query().from("aaa@"), {"A/T7"}},
      {"the longest value looked up, every one held", Query().from("ann").from("@example.com"), {"A/T1"}},
      {"with a text, in one e-mail", Query().word("e1").from("example"), {"A/T1"}},
      {"a text another e-mail holds", Query().word("e2").from("ann lee"), {}},
      {"recipients", Query().to("team@"), {"A/T1"}},
      {"a recipient list that does not read", Query().to("x@y"), {}},
      {"senders are not recipients", Query().to("ann"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.q), c.want);
  }
}

TEST_F(SearchReads, PagesContinueAfterTheLastThreadOfEqualTimes) {
  std::vector<EmailRow> rows;
  for (int i = 0; i < 9; ++i) {
    auto m = mail(fmt::format("e{}", i), fmt::format("T{}", i), i < 6 ? 500 : 100 + i);
    m.subject = "weekly";
    rows.push_back(m);
  }
  db.put("A", rows);
  for (const auto& plan : plans) {
    for (std::uint32_t limit : {0u, 1u, 2u, 4u, 9u}) {
      SCOPED_TRACE(fmt::format("{} limit {}", plan.name, limit));
      std::vector<std::string> all;
      std::optional<std::string> cursor;
      for (int n = 0; n < 20; ++n) {
        auto p = find(Query().word("week"), plan, "A", cursor, limit);
        EXPECT_FALSE(p.items.empty());
        EXPECT_LE(p.items.size(), std::max(limit, 1u));
        auto ids = ids_of(p);
        all.insert(all.end(), ids.begin(), ids.end());
        if (!p.next_cursor) break;
        cursor = p.next_cursor;
      }
      EXPECT_EQ(all,
                (std::vector<std::string>{"A/T0", "A/T1", "A/T2", "A/T3", "A/T4", "A/T5", "A/T8", "A/T7", "A/T6"}));
    }
  }
  // A cursor that does not decode starts over.
  EXPECT_EQ(ids_of(find(Query().word("week"), plans[0], "A", "%%", 1)), (std::vector<std::string>{"A/T0"}));
}

TEST_F(SearchReads, AllAccountsAreSearchedWithoutAnAccount) {
  auto a = mail("e1", "T1", 100);
  a.subject = "offsite";
  auto b = mail("e1", "T1", 100);  // the same ids and time in another account
  b.subject = "offsite";
  auto c = mail("e2", "T0", 100);
  c.subject = "offsite";
  auto d = mail("e3", "T9", 300);
  d.subject = "offsite";
  db.put("A", {a, c});
  db.put("B", {b, d});
  EXPECT_EQ(found(Query().word("offsite"), std::nullopt), (std::vector<std::string>{"B/T9", "A/T0", "A/T1", "B/T1"}));
  EXPECT_EQ(found(Query().word("offsite"), "B"), (std::vector<std::string>{"B/T9", "B/T1"}));
  auto p = find(Query().word("offsite"), plans[0], std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(p.next_cursor);
  EXPECT_EQ(decode_cursor(*p.next_cursor), (CursorPosition{100, "T0"}));
  EXPECT_EQ(found(Query().word("offsite"), std::nullopt, p.next_cursor, 2), (std::vector<std::string>{"A/T1", "B/T1"}));
  EXPECT_EQ(found(Query().unread(), std::nullopt), (std::vector<std::string>{"B/T9", "A/T0", "A/T1", "B/T1"}));
}

// Plans against each other on data where matches are many, with filters,
// across accounts, through every page.
TEST_F(SearchReads, BothPlansAgreeOnManyMatches) {
  std::vector<EmailRow> a, b;
  for (int i = 0; i < 300; ++i) {
    auto m = mail(fmt::format("e{}", i), fmt::format("T{}", i % 120), 1000 + (i * 37) % 50,
                  i % 3 ? std::vector<std::string>{"inbox"} : std::vector<std::string>{"archive"});
    m.subject = i % 4 ? "status update" : "status";
    if (i % 5 == 0) m.keywords = {{"$seen", true}};
    m.from = {addr(fmt::format("user{}@x.org", i % 7))};
    (i % 2 ? a : b).push_back(m);
  }
  db.put("A", a);
  db.put("B", b);
  db.exec(
      "INSERT INTO mailboxes (account_id, id, name, role) VALUES ('A', 'archive', 'Archive', 'archive'), "
      "('B', 'archive', 'Archive', 'archive')");
  const ParsedQuery queries[] = {Query().word("stat"), Query().word("status").word("upd").unread(),
                                 Query().word("status").from("user3").in("archive"), Query().from("user1@")};
  for (const auto& q : queries) {
    for (const auto& account : {std::optional<std::string>("A"), std::optional<std::string>()}) {
      for (std::uint32_t limit : {7u, 50u}) {
        std::vector<std::string> pages[std::size(plans)];
        for (std::size_t p = 0; p < std::size(plans); ++p) {
          std::optional<std::string> cursor;
          for (int n = 0; n < 100; ++n) {
            auto page = find(q, plans[p], account, cursor, limit);
            auto ids = ids_of(page);
            pages[p].insert(pages[p].end(), ids.begin(), ids.end());
            if (!page.next_cursor) break;
            cursor = page.next_cursor;
          }
        }
        SCOPED_TRACE(fmt::format("{} limit {}", account.value_or("all"), limit));
        EXPECT_FALSE(pages[1].empty());
        for (std::size_t p = 0; p < std::size(plans); ++p) EXPECT_EQ(pages[p], pages[1]) << plans[p].name;
      }
    }
  }
}

// Some thousands of e-mails, several blocks of index row ids and windows of
// address links, each plan with bounds that stop its reads around the page:
// a walk once some matches are read, a walk of a few threads, a walk after
// one match, reads to the end (also with each link beside a word looked up
// among the word's matches instead of marked in a bitmap). A thread whose only match is far older than
// its newest e-mail (and than every match read before the walk) is found,
// threads of one newer e-mail are passed over, and a word read beside a
// sender finds the e-mails both hold in every window. A word beside a
// sender or recipient filter whose links were read takes the e-mails both
// lists hold without looking at them: a short sender (three addresses hold
// it, one holding its pieces out of order does not) and a long one, words
// about as frequent, many times rarer and far more frequent, flagged or
// unread (read from the flag's list of entries), a
// second filter or another condition the e-mail itself must meet, and
// senders changed after they were indexed. Every plan gives the pages of
// the plan that reads every match.
TEST_F(SearchReads, PagesAroundTheWalkAgreeWithEveryMatchRead) {
  std::vector<EmailRow> rows;
  for (int i = 0; i < 5000; ++i) {
    auto m = mail(fmt::format("e{}", i), fmt::format("T{:04}", i), 1000 + i);
    m.subject = i % 10 == 0 ? "alpha news" : i % 143 == 7 ? "beta news" : i % 500 == 255 ? "omega news" : "other news";
    m.from = {addr(i % 3 == 0    ? "ann@x.org"
                   : i % 97 == 1 ? "anna@w.org"
                   : i % 89 == 2 ? "nnann@w.org"
                                 : fmt::format("bob{}@y.org", i % 40))};
    m.to = {addr(i % 4 == 0 ? "ann@x.org" : i % 4 == 2 ? "team@x.org" : "boss@q.org")};
    if (i % 7 == 0) m.keywords = {{"$flagged", true}};
    // A third of the mail read: the unread entries are a list of their own.
    if (i % 3 == 1) m.keywords["$seen"] = true;
    rows.push_back(m);
  }
  auto old = mail("s-old", "S", 1005);
  old.subject = "alpha";
  old.from = {addr("ann@x.org")};
  old.keywords = {{"$flagged", true}};
  auto fresh = mail("s-new", "S", 5990);
  fresh.subject = "unrelated";
  fresh.from = {addr("carl@z.org")};
  rows.push_back(old);
  rows.push_back(fresh);
  db.put("A", rows);
  const Plan bounded[] = {
      {"newest first, a walk after some matches", reader::SearchPlan::newest_first, {30, 1'000'000, 1'000'000}},
      {"newest first, a walk of a few threads", reader::SearchPlan::newest_first, {8, 64, 1'000'000}},
      {"newest first, a walk after one match", reader::SearchPlan::newest_first, {1, 0, 1}},
      {"newest first, every match read", reader::SearchPlan::newest_first, {1, 0, 1'000'000'000}},
      {"newest first, every match read, links looked up without a bitmap",
       reader::SearchPlan::newest_first,
       {1, 0, 1'000'000'000, 0}},
      {"newest first", reader::SearchPlan::newest_first},
      {"automatic", reader::SearchPlan::automatic},
      {"automatic, the look-ups' pages asked for", reader::SearchPlan::automatic, {.advise_lookups = true}},
      {"newest first, a walk of a few threads, the look-ups' pages asked for",
       reader::SearchPlan::newest_first,
       {.first_matches = 8, .walk_threads = 64, .most_matches = 1'000'000, .advise_lookups = true}},
      {"newest first, every match read, links looked up without a bitmap, the look-ups' pages asked for",
       reader::SearchPlan::newest_first,
       {.first_matches = 1, .walk_threads = 0, .most_matches = 1'000'000'000, .marked_ids = 0, .advise_lookups = true}},
  };
  const Plan reference{"by matches", reader::SearchPlan::by_matches};
  struct Case {
    const char* name;
    ParsedQuery q;
    bool first_is_s = true;      // the first page begins with thread S
    bool none_at_first = false;  // nothing is found before the marks change
  };
  const Case cases[] = {
      {"a word", Query().word("alpha")},
      {"a word from a sender", Query().word("alpha").from("ann@x")},
      {"a flagged word", Query().word("alpha").flagged()},
      {"a flagged word from a sender", Query().word("alpha").from("ann@x").flagged()},
      {"an unread word with an attachment", Query().word("alpha").unread().attachment(), false, true},
      {"an unread word", Query().word("alpha").unread()},
      {"an unread flagged word", Query().word("alpha").unread().flagged()},
      {"an unread word from a sender", Query().word("alpha").from("ann@x").unread()},
      {"an unread common word", Query().word("news").unread(), false},
      {"an unread rare word", Query().word("omega").unread(), false},
      {"a word from a short sender", Query().word("alpha").from("ann")},
      {"a flagged word from a short sender", Query().word("alpha").from("ann").flagged()},
      {"a rarer word from a short sender", Query().word("beta").from("ann"), false},
      {"a flagged rarer word from a short sender", Query().word("beta").from("ann").flagged(), false},
      {"a rare word from a short sender", Query().word("omega").from("ann"), false},
      {"a flagged rare word from a short sender", Query().word("omega").from("ann").flagged(), false},
      {"a common word from a short sender", Query().word("news").from("ann"), false},
      {"a common word from a long sender", Query().word("news").from("bob12@y"), false},
      {"a rarer word from a long sender", Query().word("beta").from("bob17@y"), false},
      {"a word from a sender whose pieces others hold", Query().word("alpha").from("anna"), false},
      {"a word to a recipient", Query().word("alpha").to("ann@x"), false},
      {"a word from one sender and to a recipient", Query().word("alpha").from("ann").to("team"), false},
      {"a word from two senders at once", Query().word("alpha").from("bob1").from("y.org"), false},
      {"an unread word from a short sender", Query().word("alpha").from("ann").unread(), false},
      {"an unread rarer word from a short sender", Query().word("beta").from("ann").unread(), false},
      {"a short sender", Query().from("ann"), false},
      {"a flagged short sender", Query().from("ann").flagged(), false},
  };
  // Then the marks change after the e-mails were indexed, through each
  // writer of them: a re-sync of the marks alone, a local change, and a
  // re-sync of whole e-mails. The reference reads the e-mails' own marks,
  // the other plans the index's copy of them.
  for (const bool changed : {false, true}) {
    const char* stage = changed ? "after the marks changed" : "as indexed";
    if (changed) {
      SyncBatch marks;
      for (int i = 0; i < 5000; i += 10) {
        if (i % 30 == 0) marks.email_marks.push_back({fmt::format("e{}", i), {{"$flagged", i % 60 != 0}}, {"inbox"}});
      }
      marks.sync_states = {{ObjectType::Email, "s2", std::nullopt}};
      db.get(db.store().apply_batch("A", std::move(marks)));
      db.get(db.store().set_keywords("A", {"e20", "e140", "e4000"}, {"$flagged"}, {}));
      db.get(db.store().set_keywords("A", {"e70", "e4970"}, {"$seen"}, {"$flagged"}));
      std::vector<EmailRow> again;
      for (int i = 4500; i < 5000; i += 50) {
        auto m = rows[static_cast<std::size_t>(i)];
        m.keywords = {{"$flagged", i % 100 == 0}, {"$seen", i % 150 == 0}};
        m.has_attachment = true;
        // A sender changed: the links the search reads for it change too.
        if (i % 150 == 0) m.from = {addr("zed@q.org")};
        again.push_back(m);
      }
      db.put("A", again);
    }
    for (const auto& c : cases) {
      for (std::uint32_t limit : {5u, 50u}) {
        SCOPED_TRACE(fmt::format("{}: {}, limit {}", stage, c.name, limit));
        const auto first = find(c.q, reference, "A", std::nullopt, limit);
        if (!c.none_at_first || changed) {
          ASSERT_FALSE(first.items.empty());
        }
        if (c.first_is_s) {
          EXPECT_EQ(first.items.front().thread_id, "S");
        }
        for (const auto& plan : bounded) {
          SCOPED_TRACE(plan.name);
          std::optional<std::string> cursor, want_cursor;
          for (int n = 0; n < 3; ++n) {
            auto want = find(c.q, reference, "A", want_cursor, limit);
            auto page = find(c.q, plan, "A", cursor, limit);
            EXPECT_EQ(page, want) << "page " << n;
            if (!want.next_cursor || !page.next_cursor) break;
            cursor = page.next_cursor;
            want_cursor = want.next_cursor;
          }
        }
      }
    }
  }
}

// Every script is read alike by every side of the search: the words of the
// index and of a query, and the names and addresses a sender or recipient
// filter compares with. Letter case is folded fully (ß, final sigma, the
// Turkish dotted and dotless i), accents are removed in every script, and
// text written without blanks is cut into its words. A filter finds a sender
// exactly when the sender's name typed as words does; text of no words (only
// emoji) finds nothing and is no error.
TEST_F(SearchReads, EveryScriptIsFoldedAndCutAlikeByWordsNamesAndAddresses) {
  auto jose = mail("e1", "T1", 100);
  jose.from = {addr("jose@example.com", "José Müller")};
  auto elodie = mail("e2", "T2", 200);
  elodie.from = {addr("elodie@example.fr", "Élodie Dupré")};
  auto team = mail("e3", "T3", 300);
  team.from = {addr("team@example.de", "Grüße Team")};
  team.subject = "Die Straße";
  auto tokyo = mail("e4", "T4", 400);
  tokyo.subject = "東京出張の件";
  auto greek = mail("e5", "T5", 500);
  greek.subject = "Ο σίσυφος";
  auto turkish = mail("e6", "T6", 600);
  turkish.from = {addr("ismail@example.com.tr", "İsmail Yıldız")};
  turkish.subject = "Diyarbakır";
  auto korean = mail("e7", "T7", 700);
  korean.subject = "회의 일정 안내";
  auto party = mail("e8", "T8", 800);
  party.subject = "Party 🎉 tonight";
  auto greek_sender = mail("e9", "T9", 900);
  greek_sender.from = {addr("n@example.gr", "ΝΊΚΟΣ Παπαδόπουλος")};
  db.put("A", {jose, elodie, team, tokyo, greek, turkish, korean, party, greek_sender});
  db.put_body("A", "e4", BodyRow{"来週東京に行きます。東京都に住んでいます。", std::nullopt, false, {}});

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    ParsedQuery q;
    Ids want;
  };
  const Case cases[] = {
      {"a name in capitals", Query().from("JOSÉ"), {"A/T1"}},
      {"a name with its accent", Query().from("müller"), {"A/T1"}},
      {"a name without its accent", Query().from("muller"), {"A/T1"}},
      {"a capital with an accent", Query().from("élodie"), {"A/T2"}},
      {"ß as SS", Query().from("GRÜSSE"), {"A/T3"}},
      {"ß as ss, no accent", Query().from("grusse team"), {"A/T3"}},
      {"ß in a word", Query().word("STRASSE"), {"A/T3"}},
      {"ß typed", Query().word("straße"), {"A/T3"}},
      {"the same names as words", Query().word("JOSÉ"), {"A/T1"}},
      {"an accent left out in a word", Query().word("muller"), {"A/T1"}},
      {"a Japanese word at the start", Query().word("東京"), {"A/T4"}},
      {"a Japanese word within a run", Query().word("出張"), {"A/T4"}},
      {"a Japanese phrase", Query().phrase("東京出張"), {"A/T4"}},
      {"a Japanese word in the body", Query().phrase("行きます"), {"A/T4"}},
      {"a Japanese phrase of a place", Query().phrase("東京都"), {"A/T4"}},
      {"the last word of a Japanese run", Query().word("件"), {"A/T4"}},
      {"Greek without accents", Query().word("σισυφος"), {"A/T5"}},
      {"Greek in capitals", Query().word("ΣΙΣΥΦΟΣ"), {"A/T5"}},
      {"final sigma as sigma", Query().phrase("σισυφοσ"), {"A/T5"}},
      {"a Greek name without accents", Query().from("νικος"), {"A/T9"}},
      {"a Greek name in small letters", Query().from("παπαδόπουλος"), {"A/T9"}},
      {"Turkish dotted capital I", Query().from("İSMAİL"), {"A/T6"}},
      {"Turkish dotted capital I as i", Query().from("ismail"), {"A/T6"}},
      {"Turkish dotless i as i", Query().from("yildiz"), {"A/T6"}},
      {"Turkish capitals", Query().from("YILDIZ"), {"A/T6"}},
      {"Turkish dotless i in a word", Query().word("diyarbakir"), {"A/T6"}},
      {"Turkish capitals in a word", Query().word("DİYARBAKIR"), {"A/T6"}},
      {"Korean words", Query().word("일정"), {"A/T7"}},
      {"a Korean phrase", Query().phrase("회의 일정"), {"A/T7"}},
      {"only an emoji", Query().word("🎉"), {}},
      {"only emoji in a phrase", Query().phrase("🎉🎉"), {}},
      {"an emoji as a sender", Query().from("🎉"), {}},
      {"a word beside an emoji", Query().word("🎉").word("tonight"), {"A/T8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.q), c.want);
  }
  // A filter finds a sender exactly when the sender's name typed as words
  // does.
  for (const char* typed : {"JOSÉ", "müller", "muller", "élodie", "GRÜSSE", "İSMAİL", "yildiz", "νικος", "Dupre"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(found(Query().from(typed)), found(Query().phrase(typed)));
  }
}

// The table of tests/data/search_words_table.json: texts of mail, queries,
// and whether ICU finds them (its word breaks and its collation at primary
// strength; tests/search_words_table.py wrote it, re-run it after changing
// a row). Each row's e-mail is its own thread; every plan must find it
// exactly when ICU does: through the index's words and the address pieces,
// the spelled-out prefix and the check on the e-mails' text alike.
TEST_F(SearchReads, WordsAndNamesAreFoundAsICUFindsThem) {
  std::ifstream file(VANTLE_STORE_TEST_DATA "/search_words_table.json");
  ASSERT_TRUE(file) << VANTLE_STORE_TEST_DATA;
  std::stringstream text;
  text << file.rdbuf();
  const auto table = json::parse(text.str());
  ASSERT_TRUE(table && table->if_array());
  struct Row {
    std::string name;
    ParsedQuery q;
    bool found = false;
  };
  std::vector<Row> rows;
  std::vector<EmailRow> mails;
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const json::Value& r : *table->if_array()) {
    const std::string id = fmt::format("w{}", rows.size());
    auto m = mail(id, "T" + id, 100 + static_cast<std::int64_t>(rows.size()));
    Row row{*r.find("name")->if_string(), {}, *r.find("found")->if_bool()};
    if (const json::Value* from = r.find("from")) {
      m.from = {addr(id + "@example.com", *r.find("name_of_sender")->if_string())};
      row.q.from = {*from->if_string()};
    } else {
      const std::string& where = *r.find("where")->if_string();
      const std::string& words = *r.find("text")->if_string();
      if (where == "subject") m.subject = words;
      if (where == "body") bodies.emplace_back(id, words);
      for (const json::Value& w : *r.find("words")->if_array()) row.q.terms.push_back(word(*w.if_string()));
    }
    mails.push_back(std::move(m));
    rows.push_back(std::move(row));
  }
  db.put("A", mails);
  for (const auto& [id, body] : bodies) db.put_body("A", id, BodyRow{body, std::nullopt, false, {}});
  ASSERT_GE(rows.size(), 30u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto ids = found(rows[i].q);
    const bool listed = std::find(ids.begin(), ids.end(), fmt::format("A/Tw{}", i)) != ids.end();
    EXPECT_EQ(listed, rows[i].found);
  }
}

// A sender or recipient filter reads the folded links and the new ones
// beside them: the same pages as the plans that read no link, with links
// in both tables, links removed before and after their fold, and a fold
// between two pages of the same search.
TEST_F(SearchReads, AddressFiltersReadFoldedAndNewLinksAlike) {
  const auto fold = [&] { db.get(db.store().write_tx([](Connection& c) { return writer::fold_address_links(c); })); };
  const auto rows = [](int first, int count) {
    std::vector<EmailRow> out;
    for (int i = first; i < first + count; ++i) {
      auto m = mail(fmt::format("e{}", i), fmt::format("T{}", i % 45), 1000 + (i * 37) % 90);
      m.subject = i % 3 ? "notes" : "minutes";
      m.from = {addr(fmt::format("user{}@x.org", i % 4))};
      m.to = {addr(fmt::format("team{}@x.org", i % 3), "Team")};
      out.push_back(std::move(m));
    }
    return out;
  };
  const auto ids = [](const std::vector<EmailRow>& of, int every) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < of.size(); i += static_cast<std::size_t>(every)) out.push_back(of[i].id);
    return out;
  };
  const auto older = rows(0, 120);
  const auto newer = rows(120, 80);
  db.put("A", older);
  fold();
  db.remove("A", ids(older, 11));  // from the folded links
  const ParsedQuery queries[] = {Query().from("user1@"), Query().to("team2"), Query().word("minutes").from("user3")};
  for (const auto& q : queries) {
    // The pages with the newer mail in (some of it removed before a fold),
    // as a plan that reads no link finds them.
    const auto pages_of = [&](const Plan& plan, bool fold_between) {
      std::vector<std::string> all;
      std::optional<std::string> cursor;
      for (int n = 0; n < 100; ++n) {
        if (n == 2 && fold_between) fold();
        auto page = find(q, plan, "A", cursor, 4);
        auto got = ids_of(page);
        all.insert(all.end(), got.begin(), got.end());
        if (!page.next_cursor) break;
        cursor = page.next_cursor;
      }
      return all;
    };
    db.put("A", newer);
    db.remove("A", ids(newer, 7));
    const auto want = pages_of(plans[7], false);
    ASSERT_EQ(plans[7].plan, reader::SearchPlan::checked);
    EXPECT_GT(want.size(), 8u);
    for (const auto& plan : plans) {
      SCOPED_TRACE(plan.name);
      EXPECT_EQ(pages_of(plan, false), want) << "links in both tables";
      EXPECT_EQ(pages_of(plan, true), want) << "a fold between the second and the third page";
      db.remove("A", ids(newer, 1));  // from the folded links
      db.put("A", newer);             // new links again
      db.remove("A", ids(newer, 7));
    }
    db.remove("A", ids(newer, 1));
  }
}

}  // namespace
}  // namespace vantle::store
