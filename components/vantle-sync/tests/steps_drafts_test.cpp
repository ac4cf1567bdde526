// The draft push against the fake server and a real store, and the Email a
// stored draft becomes on the server.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <vantle/json/record.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/sync/drafts.hpp>
#include <vantle/sync/steps_push.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

constexpr const char* kFirst =
    R"({"localId":"L1","subject":"Plan","textBody":"Hello","to":[{"email":"bob@example.test","name":"Bob"}]})";
// The same draft as kFirst with another subject and text, so a comparison shows which version is
// stored or was sent.
constexpr const char* kSecond =
    R"({"localId":"L1","subject":"Plan v2","textBody":"Hello again","to":[{"email":"bob@example.test","name":"Bob"}]})";

// Runs a store call to its end on the calling thread (the fake server's),
// for changes made while a request is in flight.
template <class T>
void blocking(asio::awaitable<T> call) {
  // The call gets a context of its own, so it does not depend on the test's loop, which is busy
  // waiting for the push. run() returns when the call has ended. The call's result is dropped, so
  // a store call that fails shows up only in the checks made afterwards.
  asio::io_context local;
  asio::co_spawn(local, std::move(call), asio::detached);
  local.run();
}

class PushDraftsTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;

  void SetUp() override {
    SyncFixture::SetUp();
    start_server();
    ctx = make_ctx();
  }
  void TearDown() override {
    // The interceptor may hold a store handle and would run on the server's side, so it is taken
    // out first. The server can be missing when SetUp failed, because TearDown runs even then.
    if (server) server->http().set_interceptor({});
    // ctx belongs to this class and would otherwise live on until the fixture is destroyed, after
    // the base class has taken down what it set up.
    ctx.reset();
    SyncFixture::TearDown();
  }

  void store_drafts_mailbox() { put_stored_mailbox("d1", "Drafts", jmap::MailboxRole::Drafts); }
  // Saves the row as dirty, which is what makes the next push take it. Pass server_id when the
  // draft already has a server copy and the push should replace that copy.
  void save(const std::string& local_id, std::string payload, std::optional<std::string> server_id = std::nullopt) {
    store::DraftRow row;
    row.local_id = local_id;
    row.account_id = kAccount;
    row.server_email_id = std::move(server_id);
    row.payload = std::move(payload);
    row.dirty = true;
    ASSERT_TRUE(await(store->save_draft(std::move(row))));
  }
  std::optional<store::DraftRow> local(const std::string& local_id) {
    auto row = await(store->get_draft(local_id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::expected<void, SyncError> push() { return await(push_drafts(*ctx)); }

  // The next Email/set request first runs `meanwhile` (the user acting while
  // the request is on its way).
  void while_in_flight(std::function<void()> meanwhile) {
    // Shared, because the interceptor is stored as a copyable function and its copies must agree
    // on whether the action has already run.
    auto pending = std::make_shared<std::function<void()>>(std::move(meanwhile));
    server->http().set_interceptor([pending](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
      // The action is taken out before it is called, so it runs once. A later Email/set of the
      // same push, such as the one that removes the copy of a deleted draft, goes through
      // untouched. Returning nullopt leaves the answer to the fake server.
      if (*pending && r.body.find("Email/set") != std::string::npos) std::exchange(*pending, {})();
      return std::nullopt;
    });
  }

  // What the server holds of its copy, read back as the conflict fork reads it.
  DraftContent server_content(const std::string& server_id) {
    auto o = server->object("Email", server_id);
    EXPECT_TRUE(o) << server_id;
    // A missing copy is reported above and then compared as empty content, so the test goes on
    // instead of dereferencing nothing.
    if (!o) return {};
    // The members a real server adds to every Email it creates.
    for (auto [member, value] : {std::pair{"blobId", "B"}, std::pair{"receivedAt", "2024-05-01T10:00:00Z"}})
      if (!o->contains(member)) o->insert_or_assign(member, value);
    // The object takes the route of a fetched e-mail, through JmapEmail into draft content, so it
    // can be compared directly with the content recorded for a watched draft.
    auto email = json::deserialize_record_from_value<jmap::JmapEmail>(json::Value(std::move(*o)));
    EXPECT_TRUE(email) << email.error().display();
    return email ? draft_payload_from_email(*email) : DraftContent{};
  }
};

TEST_F(PushDraftsTest, ADraftIsCreatedOnTheServerAndItsNextVersionReplacesTheCopy) {
  store_drafts_mailbox();
  save("L1", kFirst);
  ASSERT_TRUE(push());
  auto row = local("L1");
  ASSERT_TRUE(row && row->server_email_id);
  const std::string first = *row->server_email_id;
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(*json::write(*server->object("Email", first)->find("mailboxIds")), R"({"d1":true})");
  EXPECT_EQ(*json::write(*server->object("Email", first)->find("keywords")), R"({"$draft":true,"$seen":true})");
  // What the push records is what the server hands back: the echo of the
  // push is not taken for an edit made elsewhere.
  auto watched = ctx->watched_drafts.get(first);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->local_id, "L1");
  EXPECT_EQ(watched->content, server_content(first));
  EXPECT_EQ(watched->content.subject, "Plan");

  // A later version: the new copy is created and the old one destroyed in one call.
  save("L1", kSecond, first);
  ASSERT_TRUE(push());
  row = local("L1");
  ASSERT_TRUE(row && row->server_email_id);
  EXPECT_NE(*row->server_email_id, first);
  EXPECT_FALSE(row->dirty);
  // The replaced copy must be gone from the server and from the watched drafts. If its id were
  // still watched, the server's report that it was destroyed would look like a deletion made
  // elsewhere.
  EXPECT_FALSE(server->object("Email", first));
  EXPECT_EQ(server_content(*row->server_email_id).text_body, "Hello again");
  EXPECT_FALSE(ctx->watched_drafts.get(first));
  EXPECT_TRUE(ctx->watched_drafts.get(*row->server_email_id));
  // Two pushes, two calls: the second one both created the new copy and destroyed the old one.
  // With separate calls a failure in between could leave two copies.
  EXPECT_EQ(server->api_method_calls(), (Ids{"Email/set", "Email/set"}));

  // Clean drafts cost nothing.
  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_method_calls().size(), 2u);
}

TEST_F(PushDraftsTest, ADraftChangedWhileItsPushIsInFlightIsSettledByWhatTheUserDid) {
  store_drafts_mailbox();
  // A copy of the handle, captured by value below, lets the actions use the store from the
  // server's thread without touching the fixture.
  store::Store handle = *store;
  auto resave = [handle](std::string payload) {
    // The two resaves differ only in their payload, and that decides the result: text equal to
    // what was sent leaves the row clean, other text leaves it dirty for the next push.
    return [handle, payload] {
      store::DraftRow row{
          .local_id = "L1", .account_id = kAccount, .server_email_id = std::nullopt, .payload = payload};
      blocking(handle.save_draft(std::move(row)));
    };
  };
  const struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool row_left, dirty;
    std::string payload;
  } cases[] = {
      {"edited: the newer text stays dirty", resave(kSecond), true, true, kSecond},
      {"saved again unchanged: clean", resave(kFirst), true, false, kFirst},
      {"deleted: the new copy goes again", [handle] { blocking(handle.delete_draft("L1")); }, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save("L1", kFirst);
    // Installed after the save, so the change falls between the sending of the request and the
    // handling of its answer, when the push has already read the row.
    while_in_flight(c.meanwhile);
    ASSERT_TRUE(push());
    // Taken after the push has ended, so for a deleted draft it also shows the follow-up: the copy
    // was created, no row was left to own it, and it was destroyed again.
    const auto after = server->ids("Email");
    auto row = local("L1");
    ASSERT_EQ(row.has_value(), c.row_left);
    if (row) {
      EXPECT_EQ(row->dirty, c.dirty);
      EXPECT_EQ(row->payload, c.payload);
      // The row names the new copy either way, so the next push replaces it.
      ASSERT_TRUE(row->server_email_id);
      EXPECT_TRUE(server->object("Email", *row->server_email_id));
      EXPECT_TRUE(ctx->watched_drafts.get(*row->server_email_id));
      EXPECT_EQ(after.size(), 1u);
    } else {
      EXPECT_EQ(after, Ids{});
      EXPECT_EQ(ctx->watched_drafts.size(), 0u);
    }
    // Start the next case from nothing on either side.
    for (const auto& id : after) server->destroy("Email", id);
    ASSERT_TRUE(await(store->delete_draft("L1")));
    // A new context drops the watched drafts of this case, which the last case's check for a size
    // of 0 would otherwise count.
    ctx = make_ctx();
  }
}

TEST_F(PushDraftsTest, DraftsThatCannotGoNowStayDirtyAndTheOthersStillGo) {
  store_drafts_mailbox();
  // This payload stays unreadable for the whole test. L1 is skipped by each push below and adds no
  // request, which the request count at the end relies on.
  save("L1", "{not json");
  save("L2", kFirst);
  ASSERT_TRUE(push());
  EXPECT_TRUE(local("L1")->dirty);
  EXPECT_FALSE(local("L2")->dirty);
  EXPECT_EQ(logs.count({"unparsable draft payload; skipping push", "draft=L1"}), 1u);

  // Refused by the server.
  save("L2", kSecond, local("L2")->server_email_id);
  server->refuse_create("draft", testing::FakeSetError{"overQuota", std::nullopt});
  // A refusal concerns one draft and is not a failure of the push, which still succeeds. Compare a
  // failed request, which ends it.
  ASSERT_TRUE(push());
  EXPECT_TRUE(local("L2")->dirty);
  EXPECT_EQ(logs.count({"draft create rejected; staying dirty", "draft=L2", "error_type=overQuota"}), 1u);
  // With the refusal lifted, the hold below is the one thing left that can keep L2 dirty.
  server->clear_refusals();

  // Held while an edit of its server copy made elsewhere is not settled.
  const auto copy = ctx->watched_drafts.server_ids_of("L2");
  // The refused create left the earlier copy in place and still watched, so L2 has exactly one
  // server id, the one marked as unsettled next.
  ASSERT_EQ(copy.size(), 1u);
  ctx->unsettled_updated_drafts.insert(copy.front());
  const auto calls = server->api_request_count();
  ASSERT_TRUE(push());
  // Held means that nothing is sent at all: replacing the copy now would destroy the edit made
  // elsewhere before it has been looked at.
  EXPECT_EQ(server->api_request_count(), calls);
  EXPECT_TRUE(local("L2")->dirty);
  EXPECT_EQ(logs.count({"draft push held until the server's edit of it is settled", "draft=L2"}), 1u);
}

TEST_F(PushDraftsTest, ADraftLargerThanTheServerTakesInOneRequestDoesNotHoldUpTheOthers) {
  // A server that takes requests of at most 4096 bytes.
  jmap::Session session = client->session();
  // The client's own session is reused with one value changed, so everything else a connection
  // needs stays valid.
  session.capabilities["urn:ietf:params:jmap:core"].if_object()->insert_or_assign("maxSizeRequest",
                                                                                  std::uint64_t{4096});
  auto announced = json::serialize_record_to_text(session);
  ASSERT_TRUE(announced);
  server->http().route("GET", "/.well-known/jmap",
                       [text = *announced](const testing::RecordedRequest&) { return testing::Reply::json(text); });
  auto connected = await(jmap::JmapClient::connect(io.get_executor(), server->base_url(),
                                                   std::make_shared<jmap::BearerTokenAuth>(base::Secret("k"))));
  ASSERT_TRUE(connected) << connected.error().message();
  // The limit is part of the session read on connecting, so the client has to be replaced, and
  // after it the context, which was made in SetUp with the former client.
  client = *connected;
  ASSERT_EQ(client->limits().max_size_request, 4096u);
  ctx = make_ctx();

  store_drafts_mailbox();
  // The 5000 characters of text alone exceed 4096 bytes, whatever the rest of the request adds.
  save("L1", R"({"subject":"Scan","textBody":")" + std::string(5000, 'x') + R"("})");
  save("L2", kFirst);
  ASSERT_TRUE(push());
  EXPECT_TRUE(local("L1")->dirty);
  EXPECT_FALSE(local("L2")->dirty);
  // The one request is L2's. The size of L1 is checked before sending, so the server is not asked
  // to refuse it.
  EXPECT_EQ(server->api_request_count(), 1u);
  EXPECT_EQ(logs.count({"draft too large for the server's request limit; staying dirty", "draft=L1"}), 1u);
}

TEST_F(PushDraftsTest, WithoutADraftsMailboxNothingIsSent) {
  save("L1", kFirst);
  ASSERT_TRUE(push());
  // Even the search for the mailbox makes no call, as it looks in the store. The push still counts
  // as a success.
  EXPECT_EQ(server->api_method_calls(), Ids{});
  EXPECT_TRUE(local("L1")->dirty);
  EXPECT_EQ(logs.count({"no drafts-role mailbox; draft push skipped"}), 1u);
}

TEST_F(PushDraftsTest, AFailedRequestEndsThePushAndLeavesTheRestDirty) {
  store_drafts_mailbox();
  save("L1", kFirst);
  save("L2", kFirst);
  save("L3", kFirst);
  // Requests count from 0, so 1 is the second. Drafts go in separate requests, which is why L1 is
  // already clean when L2 meets the 503.
  server->fault_api_request(1, testing::Reply::text(503));
  EXPECT_FALSE(push());
  EXPECT_FALSE(local("L1")->dirty);
  EXPECT_TRUE(local("L2")->dirty);
  EXPECT_TRUE(local("L3")->dirty);
  // Two and not three: L3 is not tried after the failure, and stays dirty for a later push.
  EXPECT_EQ(server->api_request_count(), 2u);
}

// --- the Email a stored draft becomes ------------------------------------------

TEST(DraftEmailCreate, TheServerCopyCarriesTheAddressesTextAndUploadedAttachmentsOnly) {
  // The texts are compared whole, so the order of the members counts. Subject and text are written
  // even when empty, while empty address lists are left out. An address without a name gets a null
  // name, but an attachment without a name has no such member. An attachment with an empty blobId
  // was not uploaded and is dropped, since the server would have nothing to refer to.
  const struct Case {
    const char* name;
    const char* payload;
    const char* create;
  } cases[] = {
      {"nothing at all", "{}",
       R"({"mailboxIds":{"d1":true},"keywords":{"$draft":true,"$seen":true},"subject":"",)"
       R"("bodyValues":{"text":{"value":""}},"textBody":[{"partId":"text","type":"text/plain"}]})"},
      {"addresses, with and without names; empty lists left out",
       R"({"from":{"email":"me@example.test"},"to":[{"email":"a@example.test","name":"A"},{"email":"b@example.test"}],)"
       R"("cc":[{"email":"c@example.test","name":"C"}],"bcc":[],"subject":"Hi","textBody":"Line 1\nLine 2"})",
       R"({"mailboxIds":{"d1":true},"keywords":{"$draft":true,"$seen":true},)"
       R"("from":[{"name":null,"email":"me@example.test"}],)"
       R"("to":[{"name":"A","email":"a@example.test"},{"name":null,"email":"b@example.test"}],)"
       R"("cc":[{"name":"C","email":"c@example.test"}],"subject":"Hi",)"
       R"("bodyValues":{"text":{"value":"Line 1\nLine 2"}},"textBody":[{"partId":"text","type":"text/plain"}]})"},
      {"an HTML body and reply headers stay local",
       R"({"subject":"Re: Plan","textBody":"Yes","htmlBody":"<p>Yes</p>","inReplyTo":"<m1@example.test>",)"
       R"("references":["<m0@example.test>"],"localId":"L1","accountId":"a"})",
       R"({"mailboxIds":{"d1":true},"keywords":{"$draft":true,"$seen":true},"subject":"Re: Plan",)"
       R"("bodyValues":{"text":{"value":"Yes"}},"textBody":[{"partId":"text","type":"text/plain"}]})"},
      {"attachments: only uploaded ones, a missing type as octet-stream",
       R"({"attachments":[{"blobId":"B1","mimeType":"application/pdf","name":"plan.pdf"},)"
       R"({"blobId":"","mimeType":"image/png","name":"never-uploaded.png"},{"blobId":"B2"}]})",
       R"({"mailboxIds":{"d1":true},"keywords":{"$draft":true,"$seen":true},"subject":"",)"
       R"("bodyValues":{"text":{"value":""}},"textBody":[{"partId":"text","type":"text/plain"}],)"
       R"("attachments":[{"blobId":"B1","type":"application/pdf","name":"plan.pdf","disposition":"attachment"},)"
       R"({"blobId":"B2","type":"application/octet-stream","disposition":"attachment"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = json::deserialize_record_from_text<store::DraftPayload>(c.payload);
    ASSERT_TRUE(payload) << payload.error().display();
    // The mailbox id becomes the single key of mailboxIds. The part id "text" appears in both
    // bodyValues and textBody, and this is how JMAP ties the text to its part; the two must stay
    // the same.
    auto text = json::serialize_record_to_text(email_create_from_draft(*payload, "d1"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.create);
  }
}

}  // namespace
}  // namespace vantle::sync::test
