// Thread and message reads: thread lists by cursor (order, stability under
// changes, against a model), summaries (newest e-mail, participants,
// thread order), a thread with its messages, message lists, bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "reader.hpp"
#include "reader_cursor.hpp"
#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::addr;
using test::mail;
using test::ReaderStore;
using test::run_await;

std::vector<std::string> ids_of(const std::vector<ThreadSummary>& items) {
  std::vector<std::string> out;
  for (const auto& t : items) out.push_back(t.thread_id);
  return out;
}

class ThreadReads : public ::testing::Test {
 protected:
  Page<ThreadSummary> page(std::string_view mailbox, std::optional<std::string> cursor, std::uint32_t limit,
                           std::string account = "A") {
    return db.get(
        db.store().read([&](Connection& c) { return reader::query_threads(c, account, mailbox, cursor, limit); }));
  }

  // Every page of the mailbox, in order; `between` runs after each page.
  template <class Between>
  std::vector<ThreadSummary> walk(std::string_view mailbox, std::uint32_t limit, Between between,
                                  std::string account = "A") {
    std::vector<ThreadSummary> seen;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 10000; ++pages) {
      auto p = page(mailbox, cursor, limit, account);
      EXPECT_FALSE(p.items.empty()) << "a page is never empty";
      EXPECT_LE(p.items.size(), std::max<std::uint32_t>(limit, 1));
      seen.insert(seen.end(), p.items.begin(), p.items.end());
      if (!p.next_cursor) return seen;
      cursor = p.next_cursor;
      between(pages);
    }
    ADD_FAILURE() << "paging did not end";
    return seen;
  }

  ReaderStore db;
};

TEST_F(ThreadReads, PagesGoNewestFirstThenByIdAndEndWithoutCursor) {
  db.put("A", {mail("e1", "T2", 100), mail("e2", "T1", 100), mail("e3", "T3", 300), mail("e4", "T4", 50, {"other"}),
               mail("e5", "T5", 200, {"other", "inbox"})});
  auto first = page("inbox", std::nullopt, 2);
  EXPECT_EQ(ids_of(first.items), (std::vector<std::string>{"T3", "T5"}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(decode_cursor(*first.next_cursor), (CursorPosition{200, "T5"}));
  auto second = page("inbox", first.next_cursor, 2);
  EXPECT_EQ(ids_of(second.items), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_FALSE(second.next_cursor) << "exactly a page left: no cursor";
  // A cursor between two threads of one time resumes with the second.
  auto tie = page("inbox", encode_cursor(100, "T1"), 5);
  EXPECT_EQ(ids_of(tie.items), (std::vector<std::string>{"T2"}));
  // A limit of 0 is 1.
  EXPECT_EQ(ids_of(page("inbox", std::nullopt, 0).items), (std::vector<std::string>{"T3"}));
  // A cursor that does not decode gives the first page; one written by
  // a message list is a position like any other.
  EXPECT_EQ(ids_of(page("inbox", "garbage", 1).items), (std::vector<std::string>{"T3"}));
  EXPECT_EQ(ids_of(page("inbox", encode_cursor(250, "e9"), 1).items), (std::vector<std::string>{"T5"}));
  EXPECT_TRUE(page("nowhere", std::nullopt, 5).items.empty());
  EXPECT_TRUE(page("inbox", std::nullopt, 5, "B").items.empty());
}

TEST_F(ThreadReads, ListedByTheThreadsNewestEmailInAnyMailbox) {
  // The thread is in the inbox through an old e-mail; its place is its newest.
  db.put("A", {mail("old", "T1", 10, {"inbox"}), mail("reply", "T1", 500, {"sent"}), mail("mid", "T2", 300)});
  auto p = page("inbox", std::nullopt, 1);
  EXPECT_EQ(ids_of(p.items), (std::vector<std::string>{"T1"}));
  EXPECT_EQ(p.items[0].newest_at, 500);
  EXPECT_EQ(ids_of(page("inbox", p.next_cursor, 5).items), (std::vector<std::string>{"T2"}));
}

// Pages read while threads are added and removed: every thread that stays
// unchanged throughout is seen exactly once, nothing twice, in strict order.
TEST_F(ThreadReads, PagingIsStableUnderInsertsAndDeletes) {
  for (std::uint32_t limit = 1; limit <= 7; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    // An account of its own for each run.
    const std::string account = fmt::format("A-{}", limit);
    // 60 threads over four times, so most pages end inside a run of equal times.
    std::vector<EmailRow> rows;
    for (int i = 0; i < 60; ++i) {
      const std::string t = fmt::format("T{:02}", i);
      rows.push_back(mail("e" + t, t, 1000 + (i % 4) * 10,
                          i % 5 == 0 ? std::vector<std::string>{"other"} : std::vector<std::string>{"inbox"}));
    }
    db.put(account, rows);
    std::set<std::string> unchanged;
    for (const auto& r : rows) {
      if (r.mailbox_ids[0] == "inbox") unchanged.insert(r.thread_id);
    }
    int added = 0;
    auto seen = walk(
        "inbox", limit,
        [&](int n) {
          // Remove a thread that is still to come and one already shown; add
          // threads newer than everything, at the times of the runs, and with
          // ids that sort before and after the ones there.
          const std::string gone = fmt::format("T{:02}", (n * 7 + 3) % 60);
          unchanged.erase(gone);
          db.remove(account, {"e" + gone});
          std::vector<EmailRow> fresh;
          for (auto at : {2000, 1000 + (n % 4) * 10}) {
            for (const char* prefix : {"A", "Z"}) {
              const std::string t = fmt::format("{}{:03}", prefix, added++);
              fresh.push_back(mail("e" + t, t, at));
            }
          }
          db.put(account, fresh);
        },
        account);
    std::map<std::string, int> times;
    for (const auto& t : seen) ++times[t.thread_id];
    for (const auto& t : unchanged) EXPECT_EQ(times[t], 1) << t;
    for (const auto& [t, n] : times) EXPECT_EQ(n, 1) << t << " seen twice";
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const auto& a = seen[i - 1];
      const auto& b = seen[i];
      EXPECT_TRUE(a.newest_at > b.newest_at || (a.newest_at == b.newest_at && a.thread_id < b.thread_id))
          << a.thread_id << " before " << b.thread_id;
    }
  }
}

// Pages against an order computed here, on mailboxes from sparse to dense,
// with shared times and threads spread over several mailboxes.
TEST_F(ThreadReads, PagesFollowTheModel) {
  std::mt19937 rng(7);
  const std::vector<std::string> mailboxes = {"inbox", "archive", "sparse", "rare"};
  std::map<std::string, std::int64_t> newest;
  std::map<std::string, std::set<std::string>> members;  // mailbox -> threads
  std::vector<EmailRow> rows;
  for (int i = 0; i < 400; ++i) {
    const std::string thread = fmt::format("T{}", rng() % 150);
    const std::int64_t at = 100 + rng() % 40;
    std::vector<std::string> in;
    const auto roll = rng() % 100;
    if (roll < 60) in.push_back("inbox");
    if (roll >= 50) in.push_back("archive");
    if (roll % 17 == 0) in.push_back("sparse");
    if (i == 123) in.push_back("rare");
    const std::string id = fmt::format("e{}", i);
    rows.push_back(mail(id, thread, at, in));
    newest[thread] = std::max(newest[thread], at);
    for (const auto& m : in) members[m].insert(thread);
  }
  db.put("A", rows);
  for (const auto& m : mailboxes) {
    std::vector<std::string> want(members[m].begin(), members[m].end());
    std::sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
      return newest[a] != newest[b] ? newest[a] > newest[b] : a < b;
    });
    for (std::uint32_t limit : {1u, 3u, 50u}) {
      SCOPED_TRACE(m + " limit " + std::to_string(limit));
      EXPECT_EQ(ids_of(walk(m, limit, [](int) {})), want);
    }
  }
}

TEST_F(ThreadReads, SummaryTakesNewestEmailParticipantsAndRowCounts) {
  auto first = mail("b1", "T", 100);
  first.from = {addr("Ann@Example.com", "Ann")};
  auto second = mail("a2", "T", 200);
  second.from = {addr("ann@example.com", "Annie"), addr("bob@x.org")};
  auto third = mail("c3", "T", 200);  // same time, greater id: the newest
  third.from = {addr("cy@x.org", "Cy"), addr("dee@x.org"), addr("Émile@x.org"), addr("émile@x.org")};
  third.keywords = {{"$seen", true}, {"$flagged", true}};
  third.has_attachment = true;
  db.put("A", {first, second, third});
  auto p = page("inbox", std::nullopt, 10);
  ASSERT_EQ(p.items.size(), 1u);
  const ThreadSummary& s = p.items[0];
  EXPECT_EQ(s.subject, "subject c3");
  EXPECT_EQ(s.preview, "preview c3");
  EXPECT_EQ(s.newest_at, 200);
  EXPECT_EQ(s.email_count, 3u);
  EXPECT_EQ(s.unread_count, 2u);
  EXPECT_TRUE(s.is_flagged);
  EXPECT_TRUE(s.has_attachment);
  // Thread order here is received_at then id: b1, a2, c3. The first form
  // of an address wins (ASCII letter case only); four at most.
  EXPECT_EQ(s.participants, (std::vector<jmap::EmailAddress>{addr("Ann@Example.com", "Ann"), addr("bob@x.org"),
                                                             addr("cy@x.org", "Cy"), addr("dee@x.org")}));

  // "É" and "é" differ beyond ASCII: two participants.
  auto e = mail("x", "U", 50);
  e.from = {addr("Émile@x.org"), addr("émile@x.org")};
  db.put("A", {e});
  auto row = reader::ThreadRow{"U", "[]", 50, 1, 1, false, false};
  auto summary = db.get(db.store().read([&](Connection& c) { return reader::thread_envelopes(c, "A", row); }));
  EXPECT_EQ(summary.participants, e.from);
}

// A long thread is summarised by lookups of the e-mails it shows, a short
// one by reading them all; the row's count chooses, and both give one
// summary, whatever the server's list holds.
TEST_F(ThreadReads, LongAndShortThreadsGetTheSameSummary) {
  auto from = [](EmailRow e, std::vector<jmap::EmailAddress> senders) {
    e.from = std::move(senders);
    return e;
  };
  db.put("A", {from(mail("e1", "T", 30), {addr("a@x.org", "A")}), from(mail("e2", "T", 10), {addr("b@x.org")}),
               from(mail("e3", "T", 20), {addr("A@X.org"), addr("c@x.org")}),
               from(mail("e4", "T", 5), {addr("d@x.org")}), from(mail("e5", "T", 30), {addr("e@x.org")}),
               from(mail("e6", "T", 1), {addr("f@x.org")}), from(mail("o1", "Other", 40), {addr("o@x.org")})});
  struct Case {
    const char* name;
    const char* email_ids;
    const char* update = "";
  };
  const Case cases[] = {
      {"in the server's order", R"(["e6","e5","e4","e3","e2","e1"])"},
      {"a repeated id takes its last place", R"(["e3","e1","e3","e4"])"},
      {"ids not stored, or stored under another thread", R"(["gone","o1","e2"])"},
      {"nothing listed: by time", "[]"},
      {"not a list", "e1,e2"},
      {"fewer than four senders in all", R"(["e1","e3"])", "DELETE FROM emails WHERE id IN ('e2', 'e4', 'e6')"},
      {"a sender list that does not read", R"(["e1","e5"])", "UPDATE emails SET from_json = 'x' WHERE id = 'e1'"},
      {"the newest by id among equal times", R"(["e5"])", "UPDATE emails SET received_at = 30 WHERE id = 'e3'"},
      {"no e-mails at all", R"(["e1"])", "DELETE FROM emails WHERE thread_id = 'T'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.update) db.exec(c.update);
    auto summary = [&](std::int64_t count) {
      const reader::ThreadRow row{"T", c.email_ids, 30, count, 1, false, false};
      return db.get(db.store().read([&](Connection& conn) { return reader::thread_envelopes(conn, "A", row); }));
    };
    const ThreadSummary short_one = summary(1);
    EXPECT_EQ(summary(reader::long_thread_emails + 1).participants, short_one.participants);
    EXPECT_EQ(summary(reader::long_thread_emails + 1).subject, short_one.subject);
    EXPECT_EQ(summary(reader::long_thread_emails + 1).preview, short_one.preview);
  }
}

// A thread long enough for lookups, through the page: newest e-mail and the
// first senders in the server's order.
TEST_F(ThreadReads, LongThreadPageShowsItsNewestAndFirstSenders) {
  std::vector<EmailRow> rows;
  static_assert(reader::long_thread_emails * 2 == 128, "the senders below are for 128 e-mails");
  for (int i = 0; i < 128; ++i) {
    auto e = mail(fmt::format("e{:03}", i), "Long", 1000 - i);
    e.from = {addr(fmt::format("s{}@x.org", i % 3))};
    rows.push_back(std::move(e));
  }
  rows.back().from = {addr("last@x.org")};
  db.put("A", rows);
  auto s = page("inbox", std::nullopt, 5).items.at(0);
  EXPECT_EQ(s.email_count, static_cast<std::uint32_t>(rows.size()));
  EXPECT_EQ(s.subject, "subject e000");
  // Thread order is by time here: the oldest e-mail first.
  EXPECT_EQ(s.participants, (std::vector<jmap::EmailAddress>{addr("last@x.org"), addr("s0@x.org"), addr("s2@x.org"),
                                                             addr("s1@x.org")}));
}

TEST_F(ThreadReads, UnreadableSenderListAddsNoParticipant) {
  auto a = mail("e1", "T", 10);
  a.from = {addr("a@x.org")};
  auto b = mail("e2", "T", 20);
  b.from = {addr("b@x.org")};
  db.put("A", {a, b});
  db.exec("UPDATE emails SET from_json = '[{\"name\":\"no address\"}]' WHERE id = 'e1'");
  EXPECT_EQ(page("inbox", std::nullopt, 1).items.at(0).participants, b.from);
  EXPECT_TRUE(db.get(db.store().get_message("A", "e1"))->from.empty());
}

TEST_F(ThreadReads, ThreadOrderFollowsTheServersListThenTime) {
  db.put("A", {mail("e1", "T", 30), mail("e2", "T", 10), mail("e3", "T", 20), mail("e4", "T", 5)});
  // The server lists e3, e1, e3 again, and an id that is not stored; e2 and
  // e4 are not listed and come after, by time.
  db.exec(R"(UPDATE threads SET email_ids = '["e3","e1","e3","gone"]' WHERE id = 'T')");
  auto detail = db.get(db.store().get_thread("A", "T"));
  ASSERT_TRUE(detail);
  std::vector<std::string> order;
  for (const auto& m : detail->messages) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"e1", "e3", "e4", "e2"})) << "a repeated id takes its last place";
  EXPECT_EQ(detail->subject, "subject e1");

  struct Case {
    const char* name;
    const char* update;
  };
  for (const auto& c : {Case{"not an array", "UPDATE threads SET email_ids = '{\"a\":1}'"},
                        Case{"not JSON", "UPDATE threads SET email_ids = 'e1,e2'"},
                        Case{"a null element", "UPDATE threads SET email_ids = '[\"e1\",null]'"},
                        Case{"no thread row", "DELETE FROM threads"}}) {
    SCOPED_TRACE(c.name);
    db.exec(c.update);
    auto d = db.get(db.store().get_thread("A", "T"));
    ASSERT_TRUE(d);
    order.clear();
    for (const auto& m : d->messages) order.push_back(m.id);
    EXPECT_EQ(order, (std::vector<std::string>{"e4", "e2", "e3", "e1"}));
  }
}

TEST_F(ThreadReads, ThreadDetailHoldsWholeEnvelopes) {
  auto m = mail("e1", "T", 10, {"inbox", "archive"});
  m.from = {addr("a@x.org", "A")};
  m.to = {addr("b@x.org")};
  m.cc = {addr("c@x.org", "C \"quoted\"")};
  m.keywords = {{"$seen", true}, {"$draft", true}};
  m.has_attachment = true;
  auto n = mail("B", "T", 10);  // same time: "B" sorts before "e1", "e1" is the newest
  db.put("A", {m, n});
  db.exec("UPDATE emails SET cc_json = 'not json' WHERE id = 'B'");
  auto d = db.get(db.store().get_thread("A", "T"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->subject, "subject e1");
  ASSERT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->messages[0].id, "B");
  EXPECT_TRUE(d->messages[0].cc.empty());
  EXPECT_EQ(d->messages[1], (MessageEnvelope{"A", "e1", "T", m.from, m.to, m.cc, "subject e1", "preview e1", 10, true,
                                             false, true, true}));
  EXPECT_EQ(db.get(db.store().get_message("A", "e1")), std::optional<MessageEnvelope>(d->messages[1]));
  EXPECT_FALSE(db.get(db.store().get_thread("A", "unknown")));
  EXPECT_FALSE(db.get(db.store().get_thread("B", "T"))) << "ids are scoped by account";
  EXPECT_FALSE(db.get(db.store().get_message("A", "unknown")));
}

TEST_F(ThreadReads, StoredCountsOutsideTheirRangeReadAsZero) {
  db.put("A", {mail("e1", "T", 10)});
  for (auto [stored, want] :
       {std::pair<std::int64_t, std::uint32_t>{-1, 0}, {4294967296, 0}, {4294967295, 4294967295u}}) {
    SCOPED_TRACE(stored);
    db.exec(fmt::format("UPDATE threads SET email_count = {0}, unread_count = {0}", stored));
    auto s = page("inbox", std::nullopt, 1).items.at(0);
    EXPECT_EQ(s.email_count, want);
    EXPECT_EQ(s.unread_count, want);
  }
}

TEST_F(ThreadReads, ThreadWithoutStoredEmailsHasEmptySummary) {
  auto row = reader::ThreadRow{"ghost", "[\"x\"]", 77, 3, 1, true, false};
  auto s = db.get(db.store().read([&](Connection& c) { return reader::thread_envelopes(c, "A", row); }));
  EXPECT_EQ(s, (ThreadSummary{"A", "ghost", "", {}, "", 77, 3, 1, true, false}));
}

TEST_F(ThreadReads, AFailingSummaryFailsThePage) {
  db.put("A", {mail("e1", "T", 10)});
  db.exec("UPDATE emails SET from_json = x'00' WHERE id = 'e1'");  // a blob where text belongs: a damaged file
  auto r = run_await(db.store().query_threads("A", "inbox", std::nullopt, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::sqlite);
}

class MessageReads : public ThreadReads {};

TEST_F(MessageReads, MessagePagesFollowArrivalInTheMailbox) {
  auto seen = mail("e2", "T1", 100);
  seen.keywords = {{"$seen", true}};
  db.put("A",
         {mail("e1", "T1", 100), seen, mail("e3", "T2", 300), mail("e4", "T3", 50, {"other"}), mail("e0", "T4", 100)});
  auto first = db.get(db.store().list_messages("A", "inbox", std::nullopt, 2, false));
  std::vector<std::string> ids;
  for (const auto& m : first.items) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e0"}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(decode_cursor(*first.next_cursor), (CursorPosition{100, "e0"}));
  auto rest = db.get(db.store().list_messages("A", "inbox", first.next_cursor, 5, false));
  ids.clear();
  for (const auto& m : rest.items) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_FALSE(rest.next_cursor);

  // Unread only, and its cursor still follows the arrival time.
  auto unread = db.get(db.store().list_messages("A", "inbox", std::nullopt, 2, true));
  ids.clear();
  for (const auto& m : unread.items) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e0"}));
  auto more = db.get(db.store().list_messages("A", "inbox", unread.next_cursor, 2, true));
  ASSERT_EQ(more.items.size(), 1u);
  EXPECT_EQ(more.items[0].id, "e1");
  EXPECT_FALSE(more.next_cursor);

  // The time shown is the mailbox link's copy.
  db.exec("UPDATE email_mailboxes SET received_at = 999 WHERE email_id = 'e1'");
  auto top = db.get(db.store().list_messages("A", "inbox", std::nullopt, 1, false));
  EXPECT_EQ(top.items.at(0).id, "e1");
  EXPECT_EQ(top.items.at(0).received_at, 999);
  EXPECT_EQ(db.get(db.store().get_message("A", "e1"))->received_at, 100);
}

TEST_F(MessageReads, BodyWithAttachmentsInPartOrder) {
  db.put("A", {mail("e1", "T", 10), mail("e2", "T", 20)});
  BodyRow body;
  body.text = "hello";
  body.html_sanitized = "<p>hello</p>";
  body.has_blocked_remote = true;
  body.attachments = {{"2", "b2", "b.pdf", "application/pdf", 10, false, std::nullopt},
                      {"10", "b10", std::nullopt, "image/png", 5, true, "cid1"}};
  db.put_body("A", "e1", body);
  db.put_body("A", "e2", BodyRow{"plain", std::nullopt, false, {}});
  db.exec("UPDATE attachments SET size = -10 WHERE part_id = '2'");
  auto b = db.get(db.store().get_body("A", "e1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (MessageBody{"e1",
                             "hello",
                             "<p>hello</p>",
                             {{"10", std::nullopt, "image/png", 5, true}, {"2", "b.pdf", "application/pdf", 0, false}},
                             true}));
  EXPECT_EQ(db.get(db.store().get_body("A", "e2")),
            (std::optional<MessageBody>(MessageBody{"e2", "plain", std::nullopt, {}, false})));
  // A body cut at the fetch's size limit says so, and a later whole one
  // replaces the mark with the text.
  BodyRow cut{"the start", std::nullopt, false, {}};
  cut.is_truncated = true;
  db.put_body("A", "e2", cut);
  EXPECT_TRUE(db.get(db.store().get_body("A", "e2"))->is_truncated);
  db.put_body("A", "e2", BodyRow{"the whole", std::nullopt, false, {}});
  EXPECT_FALSE(db.get(db.store().get_body("A", "e2"))->is_truncated);
  db.put("A", {mail("e3", "T", 30)});
  EXPECT_FALSE(db.get(db.store().get_body("A", "e3"))) << "no body fetched yet";
  EXPECT_FALSE(db.get(db.store().get_body("A", "unknown")));
}

}  // namespace
}  // namespace vantle::store
