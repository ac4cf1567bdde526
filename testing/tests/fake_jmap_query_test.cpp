// The fake's Email/query through the real client: filters, sorts, positions
// and anchors, and the same questions again after the e-mails changed (the
// fake keeps its orders between requests and must never answer from an old
// one).
#include <gtest/gtest.h>

#include <vantle/jmap/batch.hpp>

#include "fake_client_fixture.hpp"

namespace vantle::testing {
namespace {

const std::string kAccount = "alice@example.test";

// Without a subject the member is left out altogether, not stored as an empty string; the sort by
// subject has a case for that.
json::Object email(const std::string& received_at, const std::string& mailbox, std::optional<std::string> subject) {
  json::Object boxes;
  boxes.insert_or_assign(mailbox, true);
  json::Object o;
  o.insert_or_assign("receivedAt", received_at);
  o.insert_or_assign("mailboxIds", std::move(boxes));
  if (subject) o.insert_or_assign("subject", std::move(*subject));
  return o;
}

struct Query {
  std::optional<std::string> in_mailbox = {}, before = {};
  std::optional<std::string> sort = {};  // by receivedAt, newest first, when absent
  // Read only together with `sort`; alone it changes nothing.
  bool ascending = false;
  std::optional<std::int64_t> position = {};
  std::optional<std::string> anchor = {};
  std::optional<std::int64_t> anchor_offset = {};
  std::optional<std::uint64_t> limit = {};
};

// One question and its whole answer. With `error` set, only the error type is compared.
struct Case {
  const char* name = "";
  Query query = {};
  std::vector<std::string> ids = {};  // empty with `error` set: the query fails
  // Where the page starts in the full result, not what was asked: of 6 e-mails, position -2 comes
  // back as 4 and position 10 as 6.
  std::uint64_t position = 0;
  // Counts what the filter lets through, whatever the limit.
  std::uint64_t total = 0;
  const char* error = nullptr;
};

class FakeEmailQueryTest : public FakeClientTest {
 protected:
  // The e-mails are a day apart and their ids rise with time, so newest first is e5 down to e0. e1
  // and e4 share a subject to give the sort a tie, and e5 has none.
  void SetUp() override {
    FakeClientTest::SetUp();
    server.put("Email", "e0", email("2026-01-10T08:00:00Z", "inbox", "delta"));
    server.put("Email", "e1", email("2026-01-11T08:00:00Z", "archive", "alpha"));
    server.put("Email", "e2", email("2026-01-12T08:00:00Z", "inbox", "charlie"));
    server.put("Email", "e3", email("2026-01-13T08:00:00Z", "inbox", "bravo"));
    server.put("Email", "e4", email("2026-01-14T08:00:00Z", "archive", "alpha"));
    server.put("Email", "e5", email("2026-01-15T08:00:00Z", "inbox", std::nullopt));
  }

  std::expected<jmap::QueryResponse, jmap::MethodError> query(const Query& q) {
    jmap::EmailQueryArgs args;
    args.account_id = kAccount;
    // With neither condition set, the request has no filter at all rather than an empty one.
    if (q.in_mailbox || q.before) {
      args.filter.emplace();
      args.filter->in_mailbox = q.in_mailbox;
      args.filter->before = q.before;
    }
    if (q.sort)
      args.sort = std::vector<jmap::Comparator>{{.property = *q.sort, .is_ascending = q.ascending, .collation = {}}};
    args.position = q.position;
    args.anchor = q.anchor;
    args.anchor_offset = q.anchor_offset;
    args.limit = q.limit;
    // A JMAP server reports the total only when asked, and check compares it in each case that
    // succeeds.
    args.calculate_total = true;
    jmap::Batch batch(*client);
    const std::string id = batch.email_query(std::move(args));
    auto reply = vantle::test::run_coro(io, std::move(batch).send());
    EXPECT_TRUE(reply.has_value()) << (reply ? std::string() : reply.error().message());
    // The EXPECT above has already failed the test; this only gives the caller an error to return
    // with.
    if (!reply) return std::unexpected(jmap::MethodError{jmap::MethodError::NotFound{id}});
    return jmap::read_query(*reply, id, "Email/query");
  }

  // A failed ASSERT ends this check only, so the caller goes on to its next case.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    auto r = query(c.query);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // An error that did not come from the server has no error type to compare, and the next line
      // would follow a null pointer.
      ASSERT_TRUE(r.error().server());
      EXPECT_EQ(r.error().server()->error_type, c.error);
      return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ids, c.ids);
    EXPECT_EQ(r->position, c.position);
    EXPECT_EQ(r->total, c.total);
  }
};

TEST_F(FakeEmailQueryTest, FiltersSortsAndPagesByPositionAndAnchor) {
  // An anchor's place plus its offset gives the position. Newest first, e4 is at 1, so offset 1
  // starts at 2 with e3, and offset -5 stops at 0. Within the inbox the order is e5, e3, e2, e0,
  // so e3 is at 1 and the page starts at 2. "Before" leaves out e3, received at that very time.
  // Descending by subject is not ascending reversed, since e1 stays ahead of e4.
  const Case cases[] = {
      {"newest first", {}, {"e5", "e4", "e3", "e2", "e1", "e0"}, 0, 6},
      {"oldest first", {.sort = "receivedAt", .ascending = true, .limit = 2}, {"e0", "e1"}, 0, 6},
      {"by subject, ties by id, no subject first",
       {.sort = "subject", .ascending = true},
       {"e5", "e1", "e4", "e3", "e2", "e0"},
       0,
       6},
      {"by subject descending, ties still by id", {.sort = "subject"}, {"e0", "e2", "e3", "e1", "e4", "e5"}, 0, 6},
      {"by a property none has: by id", {.sort = "size"}, {"e0", "e1", "e2", "e3", "e4", "e5"}, 0, 6},
      {"in one mailbox", {.in_mailbox = "archive"}, {"e4", "e1"}, 0, 2},
      {"received before a time", {.before = "2026-01-13T08:00:00Z"}, {"e2", "e1", "e0"}, 0, 3},
      {"both filters", {.in_mailbox = "inbox", .before = "2026-01-13T08:00:00Z"}, {"e2", "e0"}, 0, 2},
      {"by position", {.position = 2, .limit = 2}, {"e3", "e2"}, 2, 6},
      {"position past the end", {.position = 10}, {}, 6, 6},
      {"position from the end", {.position = -2}, {"e1", "e0"}, 4, 6},
      {"after an anchor", {.anchor = "e4", .anchor_offset = 1, .limit = 2}, {"e3", "e2"}, 2, 6},
      {"anchor within a filter", {.in_mailbox = "inbox", .anchor = "e3", .anchor_offset = 1}, {"e2", "e0"}, 2, 4},
      {"anchor with another sort",
       {.sort = "subject", .ascending = true, .anchor = "e4", .anchor_offset = 1, .limit = 2},
       {"e3", "e2"},
       3,
       6},
      {"before an anchor", {.anchor = "e2", .anchor_offset = -2, .limit = 3}, {"e4", "e3", "e2"}, 1, 6},
      {"anchor offset before the start", {.anchor = "e4", .anchor_offset = -5, .limit = 1}, {"e5"}, 0, 6},
      {"after the last id", {.anchor = "e0", .anchor_offset = 1}, {}, 6, 6},
      {"anchor outside the filter", {.in_mailbox = "archive", .anchor = "e3"}, {}, 0, 0, "anchorNotFound"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FakeEmailQueryTest, AnswersFromTheEmailsAsTheyAreNow) {
  // Each change comes after the fake answered from its orders, and each
  // kind of change alone must make it answer from the e-mails as they are.
  check({"newest first", {}, {"e5", "e4", "e3", "e2", "e1", "e0"}, 0, 6});
  check({"in one mailbox", {.in_mailbox = "archive"}, {"e4", "e1"}, 0, 2});
  check({"after an anchor", {.anchor = "e4", .anchor_offset = 1, .limit = 2}, {"e3", "e2"}, 2, 6});

  // The newest of all and in the archive, so it must lead both the full list and the filtered one.
  server.put("Email", "e6", email("2026-01-16T08:00:00Z", "archive", "echo"));
  check({"a new e-mail", {}, {"e6", "e5", "e4", "e3", "e2", "e1", "e0"}, 0, 7});
  check({"a new e-mail in the mailbox", {.in_mailbox = "archive"}, {"e6", "e4", "e1"}, 0, 3});

  server.destroy("Email", "e4");
  check({"one e-mail fewer", {.in_mailbox = "archive"}, {"e6", "e1"}, 0, 2});
  // e4 was at place 1 when the same anchor was asked for above; an order kept from then would
  // still find it and return a page.
  check({"after a deleted anchor", {.anchor = "e4", .anchor_offset = 1}, {}, 0, 0, "anchorNotFound"});

  // Put under an id already there, it replaces the e-mail: the total stays 6 while e0 goes from
  // last to first.
  server.put("Email", "e0", email("2026-01-17T08:00:00Z", "inbox", "delta"));
  check({"an e-mail that moved", {}, {"e0", "e6", "e5", "e3", "e2", "e1"}, 0, 6});
  // e0 is now at 0, so the page starts at 1. In its old place at the end, nothing would follow it.
  check({"after an anchor that moved", {.anchor = "e0", .anchor_offset = 1, .limit = 2}, {"e6", "e5"}, 1, 6});
}

}  // namespace
}  // namespace vantle::testing
