// The core's reads against a real store file: pages with their limits,
// threads and messages of one account only, search through the parser,
// contacts and events of every account, and the body fetched from the fake
// JMAP server once, then read from the store (also offline).
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <vantle/core/body.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>

#include <vantle/test/case_table.hpp>
#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

// The largest limit a caller can pass. It checks that limits are cut to the maximum before they
// are used: adding one to this value in 32 bits would wrap to 0.
constexpr std::uint32_t kHuge = std::numeric_limits<std::uint32_t>::max();

// Tests fill the data in one of two ways: the local_ helpers write rows straight into the store
// and need no server, while server_mail puts an e-mail on the fake server, from where sign_in and
// the first pass bring its envelope into the store.
class CoreReads : public CoreFixture {
 protected:
  // Stores one mailbox by way of a sync batch. A failed ASSERT in a helper like this leaves the
  // helper, not the test that called it, so the test goes on and fails further down as well.
  void local_mailbox(const std::string& account, const std::string& id, const std::string& name,
                     std::optional<jmap::MailboxRole> role = std::nullopt) {
    store::SyncBatch batch;
    jmap::Mailbox m;
    m.account_id = account;
    m.id = id;
    m.name = name;
    m.role = role;
    batch.mailboxes.push_back(std::move(m));
    ASSERT_TRUE(await(store->apply_batch(account, std::move(batch))));
  }

  // Builds an envelope whose other fields follow from the id: "e1" gives the blob "b-e1" and the
  // subject "Subject e1". The search test relies on that subject, and searches for bob rely on the
  // default sender. Keywords are left empty, which makes the e-mail unread.
  static store::EmailRow mail(const std::string& id, const std::string& thread, std::int64_t at,
                              std::vector<std::string> mailboxes, std::string from = "bob@example.test") {
    store::EmailRow e;
    e.id = id;
    e.thread_id = thread;
    e.blob_id = "b-" + id;
    e.subject = "Subject " + id;
    e.received_at = at;
    e.from = {jmap::EmailAddress{std::nullopt, std::move(from)}};
    e.mailbox_ids = std::move(mailboxes);
    return e;
  }

  void local_mail(const std::string& account, std::vector<store::EmailRow> rows) {
    ASSERT_TRUE(await(store->upsert_emails(account, std::move(rows))));
  }

  // An e-mail on the server with a text part, an HTML part of the given
  // type and one attachment.
  void server_mail(const std::string& id, const std::string& html_type, bool truncated = false) {
    // The arguments are pasted into the JSON unescaped, so a quote in id or html_type would break
    // it. The HTML holds a remote image, which lets a test see whether remote content is blocked.
    // The truncation flag goes on the text part, not on the HTML.
    auto e = sync::test::object_of(R"({
      "blobId": "blob-)" + id + R"(", "threadId": "t-)" +
                                   id + R"(", "mailboxIds": {"inbox": true},
      "receivedAt": "2026-03-01T10:00:00Z", "subject": "Hello", "size": 100,
      "from": [{"name": "Bob", "email": "bob@example.test"}],
      "textBody": [{"partId": "1", "blobId": "p1", "type": "text/plain", "size": 10}],
      "htmlBody": [{"partId": "2", "blobId": "p2", "type": ")" +
                                   html_type + R"(", "size": 10}],
      "attachments": [{"partId": "3", "blobId": "p3", "type": "application/pdf", "name": "a.pdf", "size": 7}],
      "bodyValues": {"1": {"value": "plain words", "isTruncated": )" +
                                   (truncated ? "true" : "false") + R"(},
                     "2": {"value": "<p>rich <img src=\"https://tracker.example/x.png\"></p>"}}
    })");
    server->put("Email", id, std::move(e));
  }

  // Until the first pass has stored the server's envelopes: a body is kept
  // only for an e-mail the store has.
  void wait_for_first_pass() {
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  }

  // Counts the Email/get calls that fetch body values (the sync passes
  // fetch envelopes only).
  void count_body_fetches() {
    server->set_method("Email/get", [this](testing::MethodContext& ctx) {
      // Three checks in a row: the argument is there, it is a boolean, and it is true. Calls of
      // both kinds are then answered in the standard way, so counting does not change what the
      // client sees.
      if (const json::Value* v = ctx.args.find("fetchHTMLBodyValues"); v && v->if_bool() && *v->if_bool())
        ++body_fetches;
      return ctx.server.standard_get(ctx, "Email");
    });
  }
  // Atomic because the handler may run on a thread of the server while the test reads the count.
  std::atomic<std::size_t> body_fetches{0};
};

// The table of refused cursors, which the page's fixture back end runs too.
struct CursorListing {
  std::string command;
  // Absent for a listing that takes no query, and then read as an empty text.
  std::optional<std::string> query;
};
// Ties the keys of the shared JSON file to the members; a key renamed in that file has to be
// changed here too.
constexpr auto json_record(std::type_identity<CursorListing>) {
  return json::record("CursorListing", json::field("command", &CursorListing::command),
                      json::field("query", &CursorListing::query));
}
struct CursorTable {
  std::string refusal;
  // A command that the test does not know makes it fail, so a listing added to the shared table
  // cannot be passed over silently.
  std::vector<CursorListing> listings;
  std::vector<std::string> cursors;
};
constexpr auto json_record(std::type_identity<CursorTable>) {
  return json::record("CursorTable", json::field("refusal", &CursorTable::refusal),
                      json::field("listings", &CursorTable::listings), json::field("cursors", &CursorTable::cursors));
}

TEST_F(CoreReads, ThreadPagesCountZeroAsOneAndStopAtFiveHundred) {
  local_mailbox(kAccount, "inbox", "Inbox", jmap::MailboxRole::Inbox);
  // 501 e-mails, one more than a full page, each in a thread of its own. The times run from 1000
  // to 1500 and the newest comes first, so t500 leads the list and t0 ends it.
  std::vector<store::EmailRow> rows;
  for (int i = 0; i < 501; ++i)
    rows.push_back(mail("e" + std::to_string(i), "t" + std::to_string(i), 1000 + i, {"inbox"}));
  local_mail(kAccount, std::move(rows));

  // A limit of 0 is served as 1, and the cursor is set because 500 threads are left.
  auto one = await(core->query_threads(ThreadQuery{kAccount, "inbox", std::nullopt, 0}));
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0].thread_id, "t500");
  EXPECT_TRUE(one->next_cursor);

  auto most = await(core->query_threads(ThreadQuery{kAccount, "inbox", std::nullopt, kHuge}));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->items.size(), kMaxPageSize);
  ASSERT_TRUE(most->next_cursor);
  // The first page held t500 down to t1, so its cursor leaves t0 alone, and a last page gives out
  // no cursor.
  auto rest = await(core->query_threads(ThreadQuery{kAccount, "inbox", most->next_cursor, kHuge}));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].thread_id, "t0");
  EXPECT_FALSE(rest->next_cursor);
  auto messages = await(core->list_messages(kAccount, "inbox", false, kHuge, std::nullopt));
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->items.size(), kMaxPageSize);
  // Matches all 501 e-mails, as each has the default sender, so the cut to the maximum page size
  // shows here too.
  auto found = await(core->search("from:bob", std::nullopt, std::nullopt, kHuge));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->items.size(), kMaxPageSize);
  EXPECT_TRUE(found->next_cursor);

  // A cursor no page gave out is a bad argument, not the first page again,
  // in every listing (a query that asks for nothing included): the page's
  // listings and texts from the shared table, and the agent's message list.
  const auto table = vantle::test::read_case_table<CursorTable>(std::string(VANTLE_CORE_TEST_DATA) +
                                                                "/cursor_cases.json");
  ASSERT_TRUE(table);
  // Guards against a table that is nearly empty, with which the loops below would pass without
  // checking much.
  ASSERT_GE(table->listings.size(), 3u);
  using Listing = std::function<std::expected<void, CoreError>(std::string cursor)>;
  // Drops the page and keeps the error, so listings with different result types fit the one
  // Listing signature.
  const auto done = [](const auto& r) -> std::expected<void, CoreError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<std::pair<std::string, Listing>> listings = {
      {"list_messages",
       [&](std::string c) { return done(await(core->list_messages(kAccount, "inbox", false, 5, c))); }}};
  for (const CursorListing& l : table->listings) {
    // This string lives for one turn of the loop, while the closures are called in a later loop.
    // That is why the search closure copies it instead of taking it by reference.
    const std::string query = l.query.value_or("");
    if (l.command == "query_threads")
      listings.emplace_back(l.command, [&](std::string c) {
        return done(await(core->query_threads(ThreadQuery{kAccount, "inbox", c, 5})));
      });
    else if (l.command == "search")
      listings.emplace_back(l.command + " " + query,
                            [&, query](std::string c) { return done(await(core->search(query, kAccount, c, 5))); });
    else
      ADD_FAILURE() << "no listing " << l.command;
  }
  for (const auto& [name, list] : listings) {
    for (const std::string& bad : table->cursors) {
      SCOPED_TRACE(name + " " + bad);
      auto refused = list(bad);
      ASSERT_FALSE(refused);
      // Kind and text are both compared, so the core and the page's fixture back end cannot drift
      // apart in how they word the refusal.
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(refused.error().message(), table->refusal);
    }
    SCOPED_TRACE(name);
    // The counterpart to the refusals: a cursor that a thread page did give out is accepted by
    // each of these listings, so it was the cursor that was refused above and not the call.
    EXPECT_TRUE(list(*most->next_cursor));
  }
}

TEST_F(CoreReads, ThreadsAndMessagesBelongToTheirAccount) {
  local_mailbox(kAccount, "inbox", "Inbox", jmap::MailboxRole::Inbox);
  local_mailbox("shared", "s-inbox", "Team");
  local_mail(kAccount, {mail("e1", "t1", 100, {"inbox"})});
  local_mail("shared", {mail("s1", "st1", 100, {"s-inbox"})});

  auto mine = await(core->get_thread(kAccount, "t1"));
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_EQ(mine->messages.size(), 1u);
  EXPECT_EQ(mine->messages[0].id, "e1");
  // The first two pairs name a thread that exists under the other account, the third a thread that
  // exists nowhere. All three give the same "not found", so the answer does not tell them apart.
  for (auto [account, thread] :
       {std::pair{kAccount, "st1"}, std::pair{std::string("shared"), "t1"}, std::pair{kAccount, "nothing"}}) {
    auto other = await(core->get_thread(account, thread));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "not found");
  }
  // The id s1 is found under its own account and, in the next call, not under the other one: an id
  // is looked up together with its account.
  EXPECT_TRUE(await(core->get_message("shared", "s1")));
  auto missing = await(core->get_message(kAccount, "s1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);

  auto boxes = await(core->list_mailboxes("shared"));
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_EQ((*boxes)[0].name, "Team");
  // An unknown account gives an empty list here and not an error, unlike the lookup of a single
  // thread or message.
  auto none = await(core->list_mailboxes("nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CoreReads, SearchParsesTheTextAndAnEmptyQueryFindsNothing) {
  local_mailbox(kAccount, "inbox", "Inbox", jmap::MailboxRole::Inbox);
  local_mailbox(kAccount, "trash", "Bin", jmap::MailboxRole::Trash);
  auto flagged = mail("e2", "t2", 200, {"trash"}, "carol@example.test");
  // e2 is flagged and read and e1 is neither, so is:flagged and is:unread each pick exactly one of
  // the two.
  flagged.keywords = {{"$flagged", true}, {"$seen", true}};
  local_mail(kAccount, {mail("e1", "t1", 100, {"inbox"}), std::move(flagged)});

  // Returns the thread ids in page order. It uses EXPECT because a lambda that returns a value
  // cannot use ASSERT; after a failed search it returns an empty list.
  const auto threads = [&](std::string q) {
    auto page = await(core->search(std::move(q), std::nullopt, std::nullopt, 10));
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    if (page)
      for (const auto& t : page->items) ids.push_back(t.thread_id);
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(threads(""), Ids{});
  // U+3000 is the ideographic space: blank means more than ASCII spaces here. The single quote
  // mark in the next check holds no word either, so it also finds nothing.
  EXPECT_EQ(threads("  \u3000 "), Ids{});
  EXPECT_EQ(threads("\""), Ids{});
  EXPECT_EQ(threads("from:carol"), Ids{"t2"});
  // Case is ignored in the operator's name as well as in its value.
  EXPECT_EQ(threads("FROM:BOB"), Ids{"t1"});
  // Keys of the stored address JSON are not addresses.
  EXPECT_EQ(threads("from:email"), Ids{});
  EXPECT_EQ(threads("is:flagged"), Ids{"t2"});
  EXPECT_EQ(threads("is:unread"), Ids{"t1"});
  // The mailbox is named "Bin" and has the Trash role. This query finds it by role, the next one
  // by name.
  EXPECT_EQ(threads("in:trash"), Ids{"t2"});
  EXPECT_EQ(threads("in:bin"), Ids{"t2"});
  // LIKE wildcards in the text are plain characters.
  EXPECT_EQ(threads("from:%"), Ids{});
  // As a LIKE pattern, _ob would match bob and the % above would match every sender.
  EXPECT_EQ(threads("from:_ob"), Ids{});
  // The last word is a prefix.
  EXPECT_EQ(threads("Subj"), (Ids{"t2", "t1"}));
  EXPECT_EQ(threads("subject e"), (Ids{"t2", "t1"}));
  // The words match, but both e-mails belong to the other account, so naming an account narrows
  // the search to it.
  auto shared_only = await(core->search("subject", std::string("shared"), std::nullopt, 10));
  ASSERT_TRUE(shared_only);
  EXPECT_TRUE(shared_only->items.empty());
}

TEST_F(CoreReads, ContactsAndEventsOfEveryAccount) {
  for (const std::string& a : {kAccount, std::string("shared")})
    ASSERT_TRUE(await(store->upsert_account(store::Account{a, a, a == kAccount, false})));
  store::ContactRow ann;
  ann.id = "c1";
  ann.jscontact = "{}";
  ann.display_name = "Ann";
  ann.emails = {{"ann@example.test", true}};
  // A copy of ann in which the id, the name and the address are replaced; the rest stays the same.
  store::ContactRow andy = ann;
  andy.id = "c2";
  andy.display_name = "Andy";
  andy.emails = {{"andy@example.test", true}};
  ASSERT_TRUE(await(store->upsert_contacts(kAccount, {ann})));
  ASSERT_TRUE(await(store->upsert_contacts("shared", {andy})));

  auto all = await(core->list_contacts(std::nullopt));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 2u);
  // The filter is trimmed and its case ignored. Andy drops out because "ann" is not in his name or
  // address.
  auto some = await(core->list_contacts(std::string("  ANN ")));
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].display_name, "Ann");

  auto hits = await(core->autocomplete_recipients(" An ", 5));
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);
  // With room for one hit Andy wins: he sorts before Ann by name and by address, whichever account
  // a contact is in.
  auto one = await(core->autocomplete_recipients("an", 1));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].email, "andy@example.test");
  // A limit of 0 gives nothing here, while the thread pages count it as 1. A blank prefix suggests
  // nobody rather than everybody.
  for (auto [prefix, limit] : {std::pair{"an", 0u}, std::pair{"  ", 5u}}) {
    auto empty = await(core->autocomplete_recipients(prefix, limit));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  auto many = await(core->autocomplete_recipients("a", kHuge));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);

  // Makes an event with a single occurrence. The title is taken from e.id because the parameter
  // has been moved from by then.
  const auto event = [](std::string id, std::int64_t start, std::int64_t end) {
    store::EventRow e;
    e.id = std::move(id);
    e.calendar_id = "cal";
    e.title = e.id;
    e.jscalendar = "{}";
    e.occurrences = {{start, end, start}};
    return e;
  };
  // The four events sit on the edges of the window from 1000 to 2000. "before" ends at 1000 and is
  // out; "zero" has no length but starts at 1000 and is in; "late" starts at 1999 and is in
  // although it ends after the window; "after" starts at 2000 and is out.
  ASSERT_TRUE(await(store->upsert_events(kAccount, {event("before", 900, 1000), event("zero", 1000, 1000)})));
  ASSERT_TRUE(await(store->upsert_events("shared", {event("late", 1999, 2500), event("after", 2000, 2100)})));
  auto events = await(core->list_events(1000, 2000));
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> ids;
  for (const auto& e : *events) ids.push_back(e.id);
  // The order is by start time across the accounts: 1000 from one, then 1999 from the other.
  EXPECT_EQ(ids, (std::vector<std::string>{"zero", "late"}));
}

TEST_F(CoreReads, ABodyIsFetchedOnceThenReadFromTheStoreAlsoOffline) {
  start_server();
  // The HTML part's type is in capitals and has a parameter, so the body below has HTML only if
  // the type is matched loosely.
  server_mail("m1", "TEXT/HTML; charset=utf-8");
  // In place before sign_in, so no body fetch can go uncounted.
  count_body_fetches();
  sign_in();
  wait_for_first_pass();

  auto body = await(core->get_message_body(kAccount, "m1"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body_fetches, 1u);
  EXPECT_EQ(body->email_id, "m1");
  EXPECT_EQ(body->text, "plain words");
  ASSERT_TRUE(body->html_sanitized);
  EXPECT_NE(body->html_sanitized->find("rich"), std::string::npos);
  // The space before src matters: the cleaned HTML may keep the address in a
  // data-vantle-blocked-src attribute, which ends in the same letters and loads nothing.
  EXPECT_EQ(body->html_sanitized->find(" src=\"https://tracker.example"), std::string::npos) << *body->html_sanitized;
  EXPECT_TRUE(body->has_blocked_remote_content);
  EXPECT_FALSE(body->is_truncated);
  ASSERT_EQ(body->attachments.size(), 1u);
  EXPECT_EQ(body->attachments[0].name, "a.pdf");

  auto again = await(core->get_message_body(kAccount, "m1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *body);
  EXPECT_EQ(body_fetches, 1u);

  // The core is passed as a parameter and not captured. A coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object, which can be gone before the coroutine
  // resumes. The lock from lock_live is held while the connection is stopped.
  auto stopped = await([](std::shared_ptr<Core> core) -> asio::awaitable<bool> {
    auto live = co_await core->lock_live();
    core->stop_live(*live);
    co_return true;
  }(core));
  ASSERT_TRUE(stopped);
  auto offline = await(core->get_message_body(kAccount, "m1"));
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, *body);
  // m2 has no stored body, so this read needs the server, and after the stop it fails for want of
  // an account. That m1 still succeeded shows its body came from the store.
  auto never = await(core->get_message_body(kAccount, "m2"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "no account is configured");
}

TEST_F(CoreReads, AFetchTakesOnlyTheEMailAskedForAndKeepsTheTruncation) {
  start_server();
  server_mail("m1", "text/html", true);
  server_mail("m2", "text/html");
  sign_in();
  wait_for_first_pass();
  auto cut = await(core->get_message_body(kAccount, "m1"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->is_truncated);
  // The truncation has to be stored with the body, or a later read from the store would show a cut
  // text as whole. The first value() opens the store's result, the second the optional row.
  EXPECT_TRUE(await(store->get_body(kAccount, "m1")).value().value().is_truncated);

  // A server that answers with another e-mail (or none) stores nothing.
  server->set_method("Email/get", [](testing::MethodContext& ctx) {
    auto args = ctx.args;
    json::Array ids;
    ids.push_back(json::Value("m1"));
    args.insert_or_assign("ids", json::Value(std::move(ids)));
    testing::MethodContext other{ctx.server, args, ctx.account_id};
    return ctx.server.standard_get(other, "Email");
  });
  auto wrong = await(core->get_message_body(kAccount, "m2"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "object not found on server");
  // The read itself succeeds; what must be missing is the row. Keeping the answer would have filed
  // the text of m1 under m2.
  EXPECT_FALSE(await(store->get_body(kAccount, "m2")).value());
  auto gone = await(core->get_message_body(kAccount, "nowhere"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CoreError::Kind::Sync);
}

// A fetched body the store cannot keep is the store's failure, not the
// server's: the fetch itself went well.
TEST_F(CoreReads, AFetchedBodyTheStoreCannotKeepFailsAsAStoreError) {
  start_server();
  server_mail("m1", "text/html");
  sign_in();
  wait_for_first_pass();
  // Set after the first pass, which has to store the envelope of m1 without hindrance. From here
  // on inserting a body fails with this text, and the message checked below is that text behind
  // the store's own prefix.
  refuse_inserts("email_bodies", "no room for the body");
  auto body = await(core->get_message_body(kAccount, "m1"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), CoreError::Kind::Store);
  EXPECT_EQ(body.error().message(), "sqlite error: no room for the body");
  EXPECT_FALSE(await(store->get_body(kAccount, "m1")).value());
}

TEST(BodyFromEmail, MimeTypesIgnoreCaseAndParameters) {
  struct Case {
    std::optional<std::string> type;
    bool html;
  };
  const Case cases[] = {{"text/html", true},          {"TEXT/HTML", true},   {"Text/Html; charset=\"utf-8\"", true},
                        {" text/html ; q=1", true},   {"text/plain", false}, {"text/htmlx", false},
                        {"application/xhtml", false}, {std::nullopt, false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    // Blanks around the type and everything from the semicolon on are ignored, but what is left
    // must be equal and not just begin alike: text/htmlx is not HTML. A missing type and an empty
    // one do not match.
    EXPECT_EQ(mime_type_is(c.type, "text/html"), c.html);
  }

  const auto part = [](std::string id, std::string type) {
    jmap::JmapBodyPart p;
    p.part_id = std::move(id);
    p.type = std::move(type);
    return p;
  };
  jmap::JmapEmail e;
  e.text_body = {part("1", "text/plain")};
  // The last member is the truncation flag: it is false here and true in the cut HTML value
  // further down.
  e.body_values["1"] = jmap::JmapBodyValue{"words", false, false};
  auto plain = body_from_email(e);
  EXPECT_EQ(plain.text, "words");
  EXPECT_FALSE(plain.html_sanitized) << "no HTML part: no HTML, not an empty text";
  EXPECT_FALSE(plain.has_blocked_remote);
  EXPECT_FALSE(plain.is_truncated);

  // A part without a fetched value is passed over; a cut HTML value marks the body.
  e.html_body = {part("9", "text/html"), part("2", "Text/HTML")};
  e.body_values["2"] = jmap::JmapBodyValue{"<b>bold</b>", false, true};
  auto rich = body_from_email(e);
  ASSERT_TRUE(rich.html_sanitized);
  EXPECT_NE(rich.html_sanitized->find("bold"), std::string::npos);
  // The text value is whole, so the flag comes from the HTML value alone: one cut part is enough
  // to mark the body.
  EXPECT_TRUE(rich.is_truncated);

  // Without a plain-text version the HTML stands among the text parts; the
  // text is read out of the cleaned HTML, not taken as markup.
  jmap::JmapEmail html_only;
  html_only.text_body = {part("1", "text/html")};
  html_only.html_body = {part("1", "text/html")};
  html_only.body_values["1"] = jmap::JmapBodyValue{"<p>Hi <b>you</b></p><script>x()</script><p>Bye</p>", false, false};
  auto derived = body_from_email(html_only);
  // The bold tags vanish without a gap, the script goes together with its content, and the two
  // paragraphs end up separated by a blank line.
  EXPECT_EQ(derived.text, "Hi you\n\nBye");
  ASSERT_TRUE(derived.html_sanitized);
  // With no HTML parts listed, the HTML has to be recognised by the type of the text part;
  // otherwise the raw markup would come out as the text.
  html_only.html_body.clear();
  EXPECT_EQ(body_from_email(html_only).text, "Hi you\n\nBye") << "the text parts alone";
}

TEST(BodyFromEmail, PicksTheBodyPartsAndKeepsTheAttachments) {
  struct Row {
    const char* name;
    // A fragment of JSON members, pasted between the fixed fields and the attachments of the
    // object built below, so it has no comma at either end.
    const char* members;
    const char* text;
    std::optional<std::string> html;
    bool blocked;
  };
  // An absent HTML is nullopt and not an empty string. In the last row part 1 is passed over as
  // HTML because it is text/plain. In part 2 the onclick is dropped, the image's src becomes
  // data-vantle-blocked-src, which sets blocked, and the missing closing tag is added.
  const Row rows[] = {
      {"no body values", R"("textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2","type":"text/html"}])", "",
       std::nullopt, false},
      {"text from the first part with a value",
       R"("textBody":[{"partId":"9"},{"partId":"1","type":"text/plain"}],"bodyValues":{"1":{"value":"plain"}})",
       "plain", std::nullopt, false},
      {"html from the text/html part after a text/plain one, cleaned",
       R"("textBody":[{"partId":"1","type":"text/plain"}],)"
       R"("htmlBody":[{"partId":"1","type":"text/plain"},{"partId":"2","type":"text/html"}],)"
       R"("bodyValues":{"1":{"value":"x"},"2":{"value":"<p onclick=a>b<img src=https://t.example/p.gif>"}})",
       "x", "<p>b<img data-vantle-blocked-src=\"https://t.example/p.gif\"></p>", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto email = json::deserialize_record_from_text<jmap::JmapEmail>(
        std::string(R"({"id":"e1","blobId":"b1","threadId":"t1","receivedAt":"2024-05-01T08:00:00Z",)") + r.members +
        R"(,"attachments":[{"partId":"5","blobId":"B5"}]})");
    ASSERT_TRUE(email) << email.error().display();
    const store::BodyRow body = body_from_email(*email);
    EXPECT_EQ(body.text, r.text);
    EXPECT_EQ(body.html_sanitized, r.html);
    EXPECT_EQ(body.has_blocked_remote, r.blocked);
    EXPECT_FALSE(body.is_truncated);
    // The attachment is the same in each row and must come through whichever body parts were
    // picked, even when there is no body value at all.
    ASSERT_EQ(body.attachments.size(), 1u);
    EXPECT_EQ(body.attachments[0].part_id, "5");
    EXPECT_EQ(body.attachments[0].blob_id, "B5");
  }
}

}  // namespace
}  // namespace vantle::core::test
