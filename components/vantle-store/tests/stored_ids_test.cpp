// The id listings of stored calendars and events that full fetches compare
// with what the server lists.
#include <gtest/gtest.h>

#include <vantle/store/stored_ids.hpp>

#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::ok;
using test::ReaderStore;
using test::run_await;
using Ids = std::vector<std::string>;

EventRow event(std::string id, std::vector<OccurrenceRow> occurrences) {
  EventRow e;
  e.id = std::move(id);
  e.calendar_id = "cal";
  e.jscalendar = "{}";
  e.occurrences = std::move(occurrences);
  return e;
}

TEST(StoredIds, EveryEventAndCalendarOfTheAccountInByteOrder) {
  ReaderStore db;
  // "e-none" has no occurrence, so the agenda read never returns it.
  ok(run_await(
      db.store().upsert_events("A", {event("b", {{10, 20, 10}}), event("e-none", {}), event("B", {{5, 6, 5}})})));
  ok(run_await(db.store().upsert_events("other", {event("x", {{10, 20, 10}})})));
  SyncBatch calendars;
  calendars.calendars = {CalendarRow{"work", "Work", std::nullopt, true}, CalendarRow{"Home", "Home", "#00f", false}};
  ok(run_await(db.store().apply_batch("A", calendars)));
  calendars.calendars = {CalendarRow{"theirs", "Theirs", std::nullopt, true}};
  ok(run_await(db.store().apply_batch("other", calendars)));

  EXPECT_EQ(db.get(stored_event_ids(db.store(), "A")), (Ids{"B", "b", "e-none"}));
  EXPECT_EQ(db.get(stored_calendar_ids(db.store(), "A")), (Ids{"Home", "work"}));
  EXPECT_EQ(db.get(stored_event_ids(db.store(), "nobody")), Ids{});
  EXPECT_EQ(db.get(stored_calendar_ids(db.store(), "nobody")), Ids{});
}

TEST(StoredIds, TheMarksOfStoredEmailsAreTheirSetKeywordsAndTheirMailboxes) {
  ReaderStore db;
  auto flagged = test::mail("e2", "t2", 20, {"work", "inbox"});
  flagged.keywords = {{"$flagged", true}, {"$seen", false}, {"$answered", true}};
  std::vector<EmailRow> rows = {test::mail("e1", "t1", 10, {}), flagged};
  // More than one statement takes, so that the join walks several chunks.
  for (int i = 0; i < 700; ++i) rows.push_back(test::mail("m" + std::to_string(1000 + i), "t3", 30, {"inbox"}));
  db.put("A", rows);
  db.put("other", {test::mail("e1", "t9", 10, {"theirs"})});

  using M = StoredEmailMarks;
  EXPECT_EQ(db.get(stored_email_marks(db.store(), "A", {"e2", "missing", "e1", "e2"})),
            (std::vector<M>{{"e1", {}, {}}, {"e2", {"$answered", "$flagged"}, {"inbox", "work"}}}));
  Ids many;
  for (int i = 699; i >= 0; --i) many.push_back("m" + std::to_string(1000 + i));
  const auto marks = db.get(stored_email_marks(db.store(), "A", many));
  ASSERT_EQ(marks.size(), 700u);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].id, "m" + std::to_string(1000 + i));
    EXPECT_EQ(marks[i].mailbox_ids, Ids{"inbox"});
  }
  EXPECT_EQ(db.get(stored_email_marks(db.store(), "A", {})), std::vector<M>{});

  // Which are stored, the same ids as the marks name, without the marks.
  EXPECT_EQ(db.get(stored_emails_among(db.store(), "A", {"e2", "missing", "e1", "e2"})), (Ids{"e1", "e2"}));
  const auto among = db.get(stored_emails_among(db.store(), "A", many));
  ASSERT_EQ(among.size(), 700u);
  for (std::size_t i = 0; i < among.size(); ++i) EXPECT_EQ(among[i], marks[i].id);
  EXPECT_EQ(db.get(stored_emails_among(db.store(), "other", {"e1", "e2"})), Ids{"e1"});
  EXPECT_EQ(db.get(stored_emails_among(db.store(), "A", {})), Ids{});
}

TEST(StoredIds, TheMailboxesOfStoredEmailsEachOnceWhateverTheNumberOfIds) {
  ReaderStore db;
  db.put("A", {test::mail("e1", "t1", 10, {"inbox", "work"}), test::mail("e2", "t2", 20, {"work"}),
               test::mail("e3", "t3", 30, {"Archive"})});
  db.put("other", {test::mail("e1", "t9", 10, {"theirs"})});
  // More ids than one statement takes, the stored ones at both ends.
  Ids many{"e1"};
  for (int i = 0; i < 1200; ++i) many.push_back("missing-" + std::to_string(i));
  many.push_back("e3");

  struct Case {
    const char* name;
    Ids ids;
    Ids mailboxes;
  } cases[] = {
      {"one e-mail in two mailboxes", {"e1"}, {"inbox", "work"}},
      {"a mailbox shared by two", {"e1", "e2"}, {"inbox", "work"}},
      {"ids across several statements", many, {"Archive", "inbox", "work"}},
      {"nothing stored", {"nope"}, {}},
      {"no ids", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db.get(stored_mailboxes_of_emails(db.store(), "A", c.ids)), c.mailboxes);
  }
}

TEST(StoredIds, TheEMailsOfThreadsWithTheirMailboxesInThreadOrder) {
  ReaderStore db;
  db.put("A", {test::mail("e2", "t1", 20, {"work", "inbox"}), test::mail("e1", "t1", 10, {"inbox"}),
               test::mail("e3", "t2", 30, {"Archive"}), test::mail("e4", "t3", 40, {})});
  db.put("other", {test::mail("e1", "t1", 10, {"theirs"}), test::mail("x", "t1", 5, {"theirs"})});
  using L = ThreadEmailLinks;
  const std::vector<L> t1 = {L{"t1", "e1", {"inbox"}}, L{"t1", "e2", {"inbox", "work"}}};
  const std::vector<L> t2 = {L{"t2", "e3", {"Archive"}}};
  const std::vector<L> t3 = {L{"t3", "e4", {}}};
  const auto join = [](std::initializer_list<std::vector<L>> parts) {
    std::vector<L> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  EXPECT_EQ(db.get(thread_email_links(db.store(), "A", {"t2", "t1", "nope", "t2"})), join({t2, t1}));
  EXPECT_EQ(db.get(thread_email_links(db.store(), "A", {"t3"})), t3);
  EXPECT_EQ(db.get(thread_email_links(db.store(), "A", {})), std::vector<L>{});
  // Quotes and backslashes in ids are ids like any other.
  EXPECT_EQ(db.get(thread_email_links(db.store(), "A", {"\"t1", "t1\\"})), std::vector<L>{});

  // By e-mail: each named e-mail's thread, whole.
  EXPECT_EQ(db.get(email_thread_links(db.store(), "A", {"e3", "e2", "e1", "gone"})), join({t2, t1}));
  EXPECT_EQ(db.get(email_thread_links(db.store(), "other", {"e1"})),
            (std::vector<L>{L{"t1", "x", {"theirs"}}, L{"t1", "e1", {"theirs"}}}));
  EXPECT_EQ(db.get(email_thread_links(db.store(), "A", {})), std::vector<L>{});
}

// Pages of `limit` from the start to the last (shorter) one, joined.
template <class Page>
Ids walk(Page page, std::uint32_t limit, std::vector<std::size_t>& sizes) {
  Ids out;
  std::optional<std::string> after;
  for (;;) {
    Ids got = page(after, limit);
    sizes.push_back(got.size());
    out.insert(out.end(), got.begin(), got.end());
    if (got.size() < limit) return out;
    after = got.back();
  }
}

// Every stored e-mail and thread, in whatever mailbox (or none): the full
// fetches confirm with the server whatever it did not list.
TEST(StoredIds, EveryStoredEmailAndThreadPageByPageInByteOrder) {
  ReaderStore db;
  SyncBatch boxes;
  for (const char* id : {"m1", "m2"}) {
    jmap::Mailbox m;
    m.id = id;
    m.name = id;
    boxes.mailboxes.push_back(m);
  }
  ok(run_await(db.store().apply_batch("A", boxes)));
  ok(run_await(db.store().apply_batch("other", boxes)));
  // t1 lies in two mailboxes and has an e-mail in one without a row (m9);
  // t2 lies only in m9; t3 has an e-mail in no mailbox at all; m2 goes with
  // its links, leaving t5 in none.
  db.put("A", {test::mail("a1", "t1", 1, {"m1"}), test::mail("a2", "t1", 2, {"m2"}), test::mail("a3", "t1", 3, {"m9"}),
               test::mail("b1", "t2", 4, {"m9"}), test::mail("C1", "t3", 5, {"m1"}), test::mail("c2", "t3", 6, {}),
               test::mail("d1", "t4", 7, {"m1", "m2"}), test::mail("e1", "t5", 8, {"m2"})});
  db.put("other", {test::mail("x1", "t1", 1, {"m1"}), test::mail("b0", "t2", 2, {"m1"})});
  SyncBatch gone;
  gone.mailbox_deletes = {"m2"};
  ok(run_await(db.store().apply_batch("A", gone)));

  const auto emails = [&](std::optional<std::string> after, std::uint32_t limit) {
    return db.get(stored_email_ids_page(db.store(), "A", std::move(after), limit));
  };
  const auto threads = [&](std::optional<std::string> after, std::uint32_t limit) {
    return db.get(stored_thread_ids_page(db.store(), "A", std::move(after), limit));
  };
  for (std::uint32_t limit : {1u, 2u, 5u, 100u}) {
    SCOPED_TRACE(limit);
    std::vector<std::size_t> sizes;
    EXPECT_EQ(walk(emails, limit, sizes), (Ids{"C1", "a1", "a2", "a3", "b1", "c2", "d1", "e1"}));
    EXPECT_EQ(sizes.size(), 8 / limit + 1);
    sizes.clear();
    EXPECT_EQ(walk(threads, limit, sizes), (Ids{"t1", "t2", "t3", "t4", "t5"}));
  }
  EXPECT_EQ(emails("a2", 3), (Ids{"a3", "b1", "c2"}));
  EXPECT_EQ(emails("e1", 3), Ids{});
  EXPECT_EQ(threads("t1", 0), Ids{"t2"});  // a limit of 0 is 1

  // The stored lists of threads, by id, unknown ones and repeats aside.
  using T = ServerThreadRow;
  EXPECT_EQ(db.get(stored_thread_email_ids(db.store(), "A", {"t4", "t1", "nope", "t1"})),
            (std::vector<T>{{"t1", {"a1", "a2", "a3"}}, {"t4", {"d1"}}}));
  EXPECT_EQ(db.get(stored_thread_email_ids(db.store(), "A", {})), std::vector<T>{});
  EXPECT_EQ(db.get(stored_email_ids_page(db.store(), "nobody", std::nullopt, 10)), Ids{});
}

}  // namespace
}  // namespace vantle::store
