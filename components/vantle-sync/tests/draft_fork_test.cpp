// The draft conflict fork against the fake server and a real store.
#include <gtest/gtest.h>

#include <vantle/store/draft_records.hpp>
#include <vantle/sync/draft_fork.hpp>
#include <vantle/sync/drafts.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using IdSet = std::set<std::string>;

// Subject, text and recipient equal those of pushed_content() and the defaults of
// put_server_copy(), so a server copy made without overrides counts as unchanged. localId and
// attachments are the keys a refresh from the server has to leave in place.
constexpr const char* kStoredPayload =
    R"({"attachments":[{"blobId":"B9","mimeType":"application/pdf","name":"plan.pdf"}],"localId":"L1",)"
    R"("subject":"Plan","textBody":"Hello","to":[{"email":"bob@example.test","name":null}]})";

// Each test sets up three views of one draft: the row in the local store, the copy on the fake
// server, and the watched entry with the content last pushed. The fork compares the server copy
// with the watched content to tell whether someone else changed it, and looks at the row's dirty
// flag to choose between taking over the server's version and forking it.
class DraftForkTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;
  // A pass made of the fork step alone. Tests that check how ids survive from one pass to the next
  // run it through sync_pass(), the others call the step directly through fork().
  SyncSteps fork_only{.pass = {SyncStep{.name = "fork", .run = [](AccountCtx& c, PassChanges& p, bool) {
                                          return fork_conflicted_draft(c, p);
                                        }}}};

  void SetUp() override {
    SyncFixture::SetUp();
    start_server();
    ctx = make_ctx();
  }
  // The context goes first, while the server and store of the base fixture still exist.
  void TearDown() override {
    ctx.reset();
    SyncFixture::TearDown();
  }

  // Stores a mailbox with the drafts role, the place where a conflicted copy is created. Its id d1
  // is also the mailbox that put_server_copy() puts the server copy in. Tests that leave this call
  // out get no fork.
  void store_drafts_mailbox() {
    store::SyncBatch batch;
    jmap::Mailbox drafts;
    drafts.account_id = kAccount;
    drafts.id = "d1";
    drafts.name = "Drafts";
    drafts.role = jmap::MailboxRole::Drafts;
    batch.mailboxes.push_back(drafts);
    ASSERT_TRUE(await(store->apply_batch(kAccount, std::move(batch))));
  }

  // The server copy E1 of draft L1 as this client pushed it, with the
  // changes a test makes on "the other side".
  void put_server_copy(const std::string& id, std::string_view subject = "Plan", std::string_view text = "Hello",
                       std::string_view keywords = R"({"$draft":true})", bool truncated = false) {
    // The arguments are spliced into the JSON text unescaped, so they must not hold quotes or
    // backslashes, and keywords must be a complete JSON object. The text sits in bodyValues under
    // part id 1, the part that textBody refers to; isTruncated there says whether the value is the
    // full text.
    server->put(
        "Email", id,
        object_of(R"({"blobId":"b-)" + id + R"(","threadId":"t-)" + id +
                  R"(","receivedAt":"2024-05-01T10:00:00Z","mailboxIds":{"d1":true},"keywords":)" +
                  std::string(keywords) + R"(,"subject":")" + std::string(subject) +
                  R"(","to":[{"email":"bob@example.test"}],"textBody":[{"partId":"1","type":"text/plain"}],)"
                  R"("bodyValues":{"1":{"value":")" +
                  std::string(text) + R"(","isTruncated":)" + (truncated ? "true" : "false") +
                  R"(}},"attachments":[{"partId":"2","blobId":"B9","type":"application/pdf","name":"plan.pdf"}]})"));
  }
  // The baseline a server copy is compared with. It leaves out the attachments, which are no part
  // of the comparison content set up here.
  DraftContent pushed_content() const {
    DraftContent c;
    c.to = {jmap::EmailAddress{std::nullopt, "bob@example.test"}};
    c.subject = "Plan";
    c.text_body = "Hello";
    return c;
  }
  // The payload is the same for each draft, so a row saved as L2 still has "L1" as the localId
  // inside its payload.
  void save_local(const std::string& local_id, const std::string& server_id, bool dirty) {
    store::DraftRow row;
    row.local_id = local_id;
    row.account_id = kAccount;
    row.server_email_id = server_id;
    row.payload = kStoredPayload;
    row.dirty = dirty;
    ASSERT_TRUE(await(store->save_draft(row)));
  }
  // Watched copies are found by server id, since that is the id the server reports changes for;
  // the entry leads back to the local draft.
  void watch(const std::string& server_id, const std::string& local_id) {
    ctx->watched_drafts.put(server_id, PushedDraft{local_id, pushed_content()});
  }
  // Two layers: a store error fails the test, while an empty result just means that there is no
  // such draft.
  std::optional<store::DraftRow> local(const std::string& local_id) {
    auto row = await(store->get_draft(local_id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // Runs the step once and copies the change sets to left_ even when it fails. The step removes an
  // id from them once it is settled, so what remains is what a later pass must take up again.
  std::expected<void, SyncError> fork(IdSet updated, IdSet destroyed = {}) {
    PassChanges changes;
    changes.remote_updated_drafts = std::move(updated);
    changes.remote_destroyed_drafts = std::move(destroyed);
    auto r = await(fork_conflicted_draft(*ctx, changes));
    left_ = changes;
    return r;
  }
  // The conflicted copies the server holds, by subject.
  std::vector<json::Object> conflicted_copies() {
    std::vector<json::Object> out;
    for (const auto& id : server->ids("Email")) {
      auto o = server->object("Email", id);
      // An e-mail without a subject string is passed over. The original copy is counted too if its
      // own subject ends in the suffix.
      const json::Value* s = o->find("subject");
      if (s && s->if_string() && s->if_string()->ends_with(" (conflicted copy)")) out.push_back(*o);
    }
    return out;
  }
  std::size_t set_calls() {
    std::size_t n = 0;
    for (const auto& m : server->api_method_calls()) n += m == "Email/set";
    return n;
  }

  // The change sets as the last fork() left them; empty sets mean that each id was settled.
  PassChanges left_;
};

TEST_F(DraftForkTest, ADestroyedCopyDeletesACleanDraftAndUnlinksADirtyOne) {
  // The clean round comes first and ends with L1 deleted, so the dirty round starts from a freshly
  // saved row and a new watched entry.
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    save_local("L1", "E1", dirty);
    watch("E1", "L1");
    ASSERT_TRUE(fork({}, {"E1"}));
    EXPECT_FALSE(ctx->watched_drafts.get("E1"));
    auto row = local("L1");
    if (!dirty) {
      EXPECT_FALSE(row);
      continue;
    }
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->dirty);
    // Dropping the server id while keeping the payload and the dirty flag preserves the local
    // edits, no longer tied to a copy that is gone.
    EXPECT_EQ(row->server_email_id, std::nullopt);
    EXPECT_EQ(row->payload, kStoredPayload);
  }
  EXPECT_TRUE(server->api_method_calls().empty());
}

TEST_F(DraftForkTest, IdsWithoutAWatchedCopyOrALocalDraftAreDropped) {
  // Three ways to have nothing to do: E2 is watched but its local draft is gone, E404 was updated
  // and E405 destroyed without being watched. None of them is worth a request, and none may stay
  // behind in the change sets, or it would come back in the next pass.
  watch("E2", "L-gone");
  ASSERT_TRUE(fork({"E2", "E404"}, {"E405"}));
  EXPECT_FALSE(ctx->watched_drafts.get("E2"));
  EXPECT_TRUE(server->api_method_calls().empty());
  EXPECT_TRUE(left_.remote_updated_drafts.empty());
  EXPECT_TRUE(left_.remote_destroyed_drafts.empty());
}

TEST_F(DraftForkTest, ACopyWhoseContentDidNotChangeIsLeftAlone) {
  save_local("L1", "E1", false);
  watch("E1", "L1");
  // Only the keywords differ from what was pushed. Reading or flagging the draft elsewhere is not
  // an edit, so one fetch is made and nothing is written.
  put_server_copy("E1", "Plan", "Hello", R"({"$draft":true,"$seen":true,"$flagged":true})");
  const auto before = local("L1");
  ASSERT_TRUE(fork({"E1"}));
  EXPECT_EQ(server->api_method_calls(), std::vector<std::string>{"Email/get"});
  EXPECT_EQ(local("L1"), before);
}

TEST_F(DraftForkTest, ACleanDraftTakesTheServerContentAndKeepsItsOtherKeys) {
  save_local("L1", "E1", false);
  watch("E1", "L1");
  put_server_copy("E1", "Plan v2");
  ASSERT_TRUE(fork({"E1"}));
  auto row = local("L1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(row->server_email_id, "E1");
  auto payload = object_of(row->payload);
  EXPECT_EQ(*payload.find("subject")->if_string(), "Plan v2");
  EXPECT_EQ(*payload.find("textBody")->if_string(), "Hello");
  EXPECT_EQ(*payload.find("localId")->if_string(), "L1");
  EXPECT_TRUE(payload.find("attachments")->if_array());
  // The baseline moves along with the row. If it kept the old subject, the next look at the same
  // copy would find a change again.
  EXPECT_EQ(ctx->watched_drafts.get("E1")->content.subject, "Plan v2");
  EXPECT_EQ(set_calls(), 0u);
}

TEST_F(DraftForkTest, ACutShortServerTextDoesNotReplaceTheLocalText) {
  save_local("L1", "E1", false);
  watch("E1", "L1");
  // The server says "Hel" is cut short. The subject is complete and is taken over, but replacing
  // "Hello" with a partial text would lose the rest of it, so the two members are handled
  // separately.
  put_server_copy("E1", "Plan v2", "Hel", R"({"$draft":true})", /*truncated=*/true);
  ASSERT_TRUE(fork({"E1"}));
  auto payload = object_of(local("L1")->payload);
  EXPECT_EQ(*payload.find("subject")->if_string(), "Plan v2");
  EXPECT_EQ(*payload.find("textBody")->if_string(), "Hello");
  EXPECT_EQ(logs.count({"server copy of a draft lacks its full text; local text kept", "draft=L1"}), 1u);
}

TEST_F(DraftForkTest, ADirtyDraftForksTheServerVersionAsAConflictedCopy) {
  store_drafts_mailbox();
  save_local("L1", "E1", true);
  watch("E1", "L1");
  put_server_copy("E1", "Plan", "Hello from the phone");
  const auto before = local("L1");
  ASSERT_TRUE(fork({"E1"}));

  auto copies = conflicted_copies();
  ASSERT_EQ(copies.size(), 1u);
  const json::Object& copy = copies[0];
  EXPECT_EQ(*copy.find("subject")->if_string(), "Plan (conflicted copy)");
  EXPECT_EQ(*json::write(*copy.find("mailboxIds")), R"({"d1":true})");
  // The draft on the server carried only $draft; the copy is marked as seen as well.
  EXPECT_EQ(*json::write(*copy.find("keywords")), R"({"$draft":true,"$seen":true})");
  // As the server stores it: the text under the server's own part id, the
  // attachment by its blob.
  const std::string part = *copy.find("textBody")->if_array()->front().find("partId")->if_string();
  EXPECT_EQ(*copy.find("bodyValues")->find(part)->find("value")->if_string(), "Hello from the phone");
  const json::Value& attachment = copy.find("attachments")->if_array()->front();
  for (auto [member, value] : {std::pair{"blobId", "B9"}, std::pair{"disposition", "attachment"},
                               std::pair{"name", "plan.pdf"}, std::pair{"type", "application/pdf"}})
    EXPECT_EQ(*attachment.find(member)->if_string(), value) << member;
  EXPECT_EQ(logs.count({"remote draft edit conflicted with local edits; forked server copy", "draft=L1"}), 1u);
  EXPECT_EQ(local("L1"), before);  // the local edits replace the copy at the next push
  // The baseline is now the version that was forked. That is what keeps the second call below from
  // forking again: the server copy equals it, so the count of Email/set calls stays at 1.
  EXPECT_EQ(ctx->watched_drafts.get("E1")->content.text_body, "Hello from the phone");

  // The same server state does not fork twice.
  ASSERT_TRUE(fork({"E1"}));
  EXPECT_EQ(set_calls(), 1u);

  // A subject that already ends in the suffix gets it again.
  put_server_copy("E1", "Plan (conflicted copy)", "Hello from the phone");
  ASSERT_TRUE(fork({"E1"}));
  ASSERT_EQ(set_calls(), 2u);
  bool found = false;
  // E1 itself now ends in the suffix and the first fork is still there, so counting the copies
  // would prove little; the doubled suffix can only come from the new fork.
  for (const auto& c : conflicted_copies())
    found = found || *c.find("subject")->if_string() == "Plan (conflicted copy) (conflicted copy)";
  EXPECT_TRUE(found);
}

TEST_F(DraftForkTest, AForkThatCannotBeMadeHoldsTheDraftPushUntilItSucceeds) {
  struct Case {
    const char* name;
    bool drafts_mailbox;
    bool refused;
    const char* log;
  } cases[] = {{"no drafts mailbox", false, false, "no drafts-role mailbox; conflict fork skipped"},
               {"copy refused", true, true, "conflicted copy refused by the server; local draft held back"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and context for each case, so copies and refusals of one case do not reach the
    // next.
    start_server();
    ctx = make_ctx();
    if (c.drafts_mailbox) store_drafts_mailbox();
    if (c.refused) server->refuse_create("draft", testing::FakeSetError{"overQuota", std::nullopt});
    save_local("L1", "E1", true);
    watch("E1", "L1");
    put_server_copy("E1", "Plan", "Hello from the phone");

    // The fork is the only step of the pass, so this set is where the pass gets E1 from; no other
    // step could report it as changed.
    ctx->unsettled_updated_drafts = {"E1"};
    ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), fork_only)));
    EXPECT_EQ(logs.count({c.log}), 1u);
    if (c.refused) {
      EXPECT_EQ(logs.count({c.log, "error=overQuota"}), 1u);
    }
    EXPECT_EQ(ctx->unsettled_updated_drafts, IdSet{"E1"});
    EXPECT_TRUE(ctx->draft_push_held("L1"));
    // Moving the baseline here would make the server copy look unchanged in the next pass, and the
    // conflict would be dropped without a copy.
    EXPECT_EQ(ctx->watched_drafts.get("E1")->content, pushed_content());  // the baseline stays
    EXPECT_TRUE(conflicted_copies().empty());

    // Once the copy can be made, the next pass makes it and lets go.
    if (!c.drafts_mailbox) store_drafts_mailbox();
    server->clear_refusals();
    ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), fork_only)));
    EXPECT_EQ(conflicted_copies().size(), 1u);
    EXPECT_TRUE(ctx->unsettled_updated_drafts.empty());
    EXPECT_FALSE(ctx->draft_push_held("L1"));
    // The next case saves L1 again and should not meet the row of this one.
    ASSERT_TRUE(await(store->delete_draft("L1")));
  }
}

TEST_F(DraftForkTest, AFailureKeepsTheCopiesNotYetSettledForTheNextPass) {
  store_drafts_mailbox();
  for (const char* n : {"1", "2"}) {
    save_local(std::string("L") + n, std::string("E") + n, true);
    watch(std::string("E") + n, std::string("L") + n);
    put_server_copy(std::string("E") + n, "Plan", "Edited elsewhere");
  }
  // The fault is set on the request whose index equals the number made so far, which is the very
  // next one. It hits the pass before any draft is settled; the second pass runs without it.
  server->fault_api_request(server->api_request_count(), testing::Reply::text(503));
  ctx->unsettled_updated_drafts = {"E1", "E2"};
  auto failed = await(sync_pass(*ctx, ObjectTypes::all(), fork_only));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Jmap);
  // A failed pass must hand its ids back. Had they been lost, the pushes would no longer be held
  // and the local edits could overwrite the versions edited elsewhere.
  EXPECT_EQ(ctx->unsettled_updated_drafts, (IdSet{"E1", "E2"}));
  EXPECT_TRUE(ctx->draft_push_held("L1"));
  EXPECT_TRUE(ctx->draft_push_held("L2"));

  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), fork_only)));
  EXPECT_EQ(conflicted_copies().size(), 2u);
  EXPECT_TRUE(ctx->unsettled_updated_drafts.empty());
}

TEST_F(DraftForkTest, AStoreFailureOnADestroyedCopyStopsTheForkAndKeepsEveryId) {
  save_local("L1", "E1", false);
  save_local("L2", "E2", true);
  watch("E1", "L1");
  watch("E2", "L2");
  put_server_copy("E2", "Plan", "Edited elsewhere");
  // With the table gone, the first access to a draft row fails, which gives a store error without
  // touching the server.
  ASSERT_TRUE(await(store->write([](store::Connection& c) -> std::expected<void, store::StoreError> {
    if (auto done = c.execute("DROP TABLE drafts"); !done)
      return std::unexpected(store::StoreError(std::move(done.error())));
    return {};
  })));
  const auto calls = server->api_method_calls().size();

  // Destroyed copies are dealt with before updated ones. The failure on E1 therefore ends the step
  // before E2 is fetched, and both ids must remain.
  auto failed = fork({"E2"}, {"E1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Store);
  EXPECT_EQ(server->api_method_calls().size(), calls);  // the updated copy was not even fetched
  EXPECT_EQ(left_.remote_destroyed_drafts, IdSet{"E1"});
  EXPECT_EQ(left_.remote_updated_drafts, IdSet{"E2"});
  EXPECT_TRUE(ctx->watched_drafts.get("E1"));  // still there to settle next time
}

// The six keys are from, to, cc, bcc, subject and textBody. They are overwritten even when the new
// value is empty, as the stored bcc shows, while another key such as localId stays. A stored
// payload that is no JSON object is not an error: a new object is started, holding just these
// keys.
TEST(DraftPayload, TheServerContentIsWrittenOverTheSixKeysOnly) {
  DraftContent c;
  c.from = jmap::EmailAddress{"Alice", "alice@example.test"};
  c.to = {jmap::EmailAddress{std::nullopt, "bob@example.test"}};
  c.subject = "S";
  c.text_body = "T";
  struct Case {
    const char* name;
    const char* stored;
    const char* want;
  } cases[] = {
      {"object", R"({"localId":"L","subject":"old","bcc":[{"email":"x@y","name":null}]})",
       R"({"bcc":[],"cc":[],"from":{"email":"alice@example.test","name":"Alice"},"localId":"L","subject":"S",)"
       R"("textBody":"T","to":[{"email":"bob@example.test","name":null}]})"},
      {"not json", "{oops",
       R"({"bcc":[],"cc":[],"from":{"email":"alice@example.test","name":"Alice"},"subject":"S","textBody":"T",)"
       R"("to":[{"email":"bob@example.test","name":null}]})"},
      {"not an object", "[1,2]",
       R"({"bcc":[],"cc":[],"from":{"email":"alice@example.test","name":"Alice"},"subject":"S","textBody":"T",)"
       R"("to":[{"email":"bob@example.test","name":null}]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(*refresh_draft_payload(k.stored, c), k.want);
  }
  // Without a sender the stored one stays.
  c.from.reset();
  // The sender is the exception: without one in the content, the key is left as stored instead of
  // being cleared.
  EXPECT_EQ(*refresh_draft_payload(R"({"from":{"email":"me@x","name":null}})", c),
            R"({"bcc":[],"cc":[],"from":{"email":"me@x","name":null},"subject":"S","textBody":"T",)"
            R"("to":[{"email":"bob@example.test","name":null}]})");
}

}  // namespace
}  // namespace vantle::sync::test
