// The step helpers and the engine's vocabulary: texts, arguments, paired
// gets, object-by-object reading, watched-draft matching, the backfill
// cursor's record.
#include <vantle/sync/step_helpers.hpp>

#include <gtest/gtest.h>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

// Bits that have no name are kept as a hex remainder at the end: 0x21 is MAILBOX (0x01) plus an
// unnamed 0x20. With no bits set at all the text is a plain 0x0, so it is never an empty pair of
// brackets.
TEST(ObjectTypesText, NamesTheSetFlagsInBitOrder) {
  struct Case {
    std::uint8_t bits;
    const char* want;
  } cases[] = {{0x00, "ObjectTypes(0x0)"},
               {0x07, "ObjectTypes(MAILBOX | THREAD | EMAIL)"},
               {0x1F, "ObjectTypes(MAILBOX | THREAD | EMAIL | CONTACT_CARD | CALENDAR_EVENT)"},
               {0x10, "ObjectTypes(CALENDAR_EVENT)"},
               {0x21, "ObjectTypes(MAILBOX | 0x20)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_text(ObjectTypes(c.bits)), c.want);
  }
  EXPECT_EQ(sync_reason_name(SyncReason::PostMutation), "PostMutation");
}

TEST(SyncErrorText, WrapsEachLayersErrorUnderItsOwnPrefix) {
  struct Case {
    SyncError error;
    const char* message;
    // Null where the debug text is not checked; the loop must test for it before comparing.
    const char* debug;
  } cases[] = {
      {SyncError(store::StoreError::closed()), "store: store is closed", "Store(Closed)"},
      {SyncError::not_found(), "object not found on server", "NotFound"},
      {SyncError::protocol("cannot serialize backfill cursor: x"), "protocol: cannot serialize backfill cursor: x",
       "Protocol(\"cannot serialize backfill cursor: x\")"},
      {SyncError(jmap::JmapError::auth()), "jmap transport: authentication failed", nullptr},
      {SyncError(jmap::MethodError{jmap::MethodError::NotFound{"c1"}}), "jmap method: no response for call c1",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}

TEST(RejectionSummary, CountsEveryItemAndNamesEachReasonOnce) {
  using Item = std::pair<std::string, jmap::SetError>;
  // e1 and e3 agree in both type and description, so they give one reason between them, while the
  // count in front still says 3. Reasons stand in the order they first appear, and one without a
  // description is its type alone, with no colon.
  const Item three[] = {{"e1", {"forbidden", "read-only", std::nullopt}},
                        {"e2", {"notFound", std::nullopt, std::nullopt}},
                        {"e3", {"forbidden", "read-only", std::nullopt}}};
  EXPECT_EQ(rejection_summary(three), "3 changes rejected by the server (forbidden: read-only; notFound)");
  const Item one[] = {{"e1", {"overQuota", std::nullopt, std::nullopt}}};
  EXPECT_EQ(rejection_summary(one), "1 change rejected by the server (overQuota)");
}

TEST(RejectionSummary, SaysWhatIsGoneFromTheServer) {
  EXPECT_EQ(gone_from_server_summary(1),
            "1 message is gone from the server (deleted elsewhere); its change was dropped");
  EXPECT_EQ(gone_from_server_summary(4),
            "4 messages are gone from the server (deleted elsewhere); their changes were dropped");
  const std::string one[] = {"Projects"};
  // The list of folders and the number of messages are separate arguments, and each picks its own
  // singular or plural: one folder "no longer exists" while one message "stays where it was". The
  // three-folder case below changes both, and shows the comma and "and" between the names.
  EXPECT_EQ(gone_folders_summary(one, 1), R"(the folder "Projects" no longer exists; 1 message stays where it was)");
  const std::string three[] = {"A", "B", "C"};
  EXPECT_EQ(gone_folders_summary(three, 20),
            R"(the folders "A", "B" and "C" no longer exist; 20 messages stay where they were)");
}

TEST(BackfillCursorText, IsCompactWithTheAnchorFirst) {
  auto text = backfill_cursor_json(BackfillCursor{"M1", 500});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"anchor":"M1","position":500})");
  // The length confirms that no space is written: 15 bytes up to and including the comma after
  // "M1", 14 for the position with its key, and the closing brace.
  EXPECT_EQ(text->size(), 30u);
  EXPECT_EQ(*backfill_cursor_json(BackfillCursor{"M\"1", 0}), R"({"anchor":"M\"1","position":0})");
  // A lone 0xff byte is not valid UTF-8, so the anchor cannot be written as JSON; the failure
  // comes back as an error instead of a damaged cursor.
  EXPECT_EQ(backfill_cursor_json(BackfillCursor{"\xff", 0}).error().kind(), SyncError::Kind::Protocol);
}

class StepHelpersTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // Set before the server starts. The first test below expects this 64 whenever max_changes is
    // not configured.
    server_options.max_objects_in_get = 64;
    start_server();
  }
};

TEST_F(StepHelpersTest, ChangesAskForAsManyAsOneRoundTripCanFetch) {
  struct Case {
    std::optional<std::uint32_t> configured;
    // Unset takes the server's limit of 64. A configured 0 is raised to 1, since asking for no
    // changes could never make progress, and a configured 1000 is kept although it is above the
    // server's limit: the setting is not capped.
    std::uint32_t want;
  } cases[] = {{std::nullopt, 64}, {1, 1}, {0, 1}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SyncConfig config;
    config.max_changes = c.configured;
    auto ctx = make_ctx(config);
    EXPECT_EQ(changes_args(*ctx, "s5").max_changes, c.want);
    EXPECT_EQ(changes_args(*ctx, "s5").since_state, "s5");
  }
  // A server with large limits is asked for as many: fewer pages of its
  // change list.
  server_options.max_objects_in_get = 4096;
  // The new limit takes a restart, and the context is made afterwards so that it sees 4096 and not
  // the 64 from SetUp.
  start_server();
  EXPECT_EQ(max_changes(*make_ctx()), 4096u);
}

TEST_F(StepHelpersTest, PairedGetsFollowTheChangesCallAndReferToItsCreatedAndUpdatedIds) {
  auto ctx = make_ctx();
  jmap::Batch batch(*client);
  const auto changes = batch.email_changes(changes_args(*ctx, "1"));
  const auto gets = changed_gets_email(batch, changes, *ctx);
  const auto mailbox_changes = batch.mailbox_changes(changes_args(*ctx, "1"));
  const auto mailbox_gets = changed_gets_mailbox(batch, mailbox_changes, *ctx);
  // Call ids follow the order in which calls are added: c0 to c2 are the e-mail changes and its
  // two gets, c3 to c5 the same for mailboxes. The gets must come after their changes call,
  // because a JMAP result reference can only name an earlier call of the same request.
  EXPECT_EQ(changes, "c0");
  EXPECT_EQ(gets.created, "c1");
  EXPECT_EQ(gets.updated, "c2");
  EXPECT_EQ(mailbox_gets.created, "c4");
  const auto& calls = batch.calls();
  ASSERT_EQ(calls.size(), 6u);
  // The leading # marks a result reference: the server fills in the ids from the answer to c0, so
  // changes and objects arrive in one round trip. Swapping the two paths would fetch created
  // e-mails with the short property list of updated ones.
  EXPECT_EQ(*json::write(*calls[1].arguments.find("#ids")),
            R"({"name":"Email/changes","path":"/created","resultOf":"c0"})");
  EXPECT_EQ(*json::write(*calls[2].arguments.find("#ids")),
            R"({"name":"Email/changes","path":"/updated","resultOf":"c0"})");
  EXPECT_EQ(calls[1].arguments.find("properties")->if_array()->size(), email_envelope_properties().size());
  // An updated e-mail is asked for what a server can change of it.
  EXPECT_EQ(*json::write(*calls[2].arguments.find("properties")), R"(["id","keywords","mailboxIds"])");
  EXPECT_EQ(calls[4].name, "Mailbox/get");
  // A JMAP get without properties returns whole objects, so mailboxes are fetched in full, unlike
  // e-mails.
  EXPECT_EQ(calls[4].arguments.find("properties"), nullptr);
  EXPECT_EQ(*json::write(*calls[5].arguments.find("#ids")),
            R"({"name":"Mailbox/changes","path":"/updated","resultOf":"c3"})");
}

TEST_F(StepHelpersTest, AGetAnswerIsReadObjectByObject) {
  // The first answer mixes two readable mailboxes with one whose name is a number and one entry
  // that is not an object. The second has an object where the list should be an array.
  auto reply = json::deserialize_record_from_text<jmap::BatchResponse>(
      R"({"methodResponses":[["Mailbox/get",{"accountId":"a","state":"7","notFound":["gone"],"list":[)"
      R"({"id":"m1","name":"Inbox"},{"id":"m2","name":7},42,{"id":"m3","name":"Sent"}]},"c0"],)"
      R"(["Mailbox/get",{"accountId":"a","state":"7","list":{}},"c1"]],"sessionState":"s0"})");
  ASSERT_TRUE(reply) << reply.error().display();
  auto got = read_objects<jmap::JmapMailbox>(*reply, "c0", "Mailbox/get", kAccount);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "7");
  // The bad entries drop out without ending the read, so m3, fourth in the answer, is the second
  // object here.
  ASSERT_EQ(got->list.size(), 2u);
  EXPECT_EQ(got->list[1].id, "m3");
  EXPECT_EQ(got->not_found, std::vector<std::string>{"gone"});
  // m2 fails on its name but its id can still be read, so it is reported by id; the bare 42 has
  // none and can only be counted.
  EXPECT_EQ(got->skipped_ids, std::vector<std::string>{"m2"});
  EXPECT_EQ(got->skipped_without_id, 1u);
  EXPECT_FALSE(got->complete());
  // The index is the position in the answer's list counted from 0, not in the list of objects that
  // were kept.
  EXPECT_EQ(logs.count({"unreadable object in get response skipped", "index=1", "id=m2", "invalid type"}), 1u);
  EXPECT_EQ(logs.count({"unreadable object in get response skipped", "index=2", "id=none"}), 1u);

  // The answer's own shape is still checked.
  auto bad = read_objects<jmap::JmapMailbox>(*reply, "c1", "Mailbox/get", kAccount);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().decode(), nullptr);
  // The reply holds no call c9. That is a different error from an answer that is there but has the
  // wrong shape, and callers can tell the two apart.
  EXPECT_NE(read_objects<jmap::JmapMailbox>(*reply, "c9", "Mailbox/get", kAccount).error().not_found(), nullptr);
}

TEST_F(StepHelpersTest, ABatchReportsItsSessionStateOnlyWhenItsAnswerDecodes) {
  struct Case {
    const char* name;
    std::optional<testing::Reply> reply;  // none: the server's own answer
    const char* error;                    // empty: the batch succeeds
    std::size_t signals;
  } cases[] = {
      {"an answer at a newer session state", std::nullopt, "", 1},
      {"an answer without a session state", testing::Reply::json(R"({"methodResponses":[]})"), "", 0},
      {"an answer without the envelope's shape", testing::Reply::json(R"({"methodResponses":{},"sessionState":"s9"})"),
       "jmap transport: http error: error decoding response body", 0},
      {"an answer that is not JSON", testing::Reply::json("s9"),
       "jmap transport: http error: error decoding response body", 0},
      {"an error status", testing::Reply::text(503),
       "jmap transport: malformed server response: api request: http 503 Service Unavailable", 0},
  };
  // From here on the server's own answers carry s9. The case with a malformed envelope names s9
  // too and must still give no signal: a state is taken from an answer only once the whole answer
  // has decoded.
  server->set_session_state("s9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_ctx();
    // The subscription comes before the batch runs, so the signal is not missed.
    auto events = ctx->events.subscribe();
    // Requests are numbered from 0, so the current count is the number of the next request, and
    // the prepared reply meets exactly the batch sent below.
    if (c.reply) server->fault_api_request(server->api_request_count(), *c.reply);
    jmap::Batch batch(*client);
    jmap::GetArgs args;
    args.account_id = kAccount;
    batch.mailbox_get(std::move(args));
    auto reply = await(run_batch(*ctx, std::move(batch)));
    if (*c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), SyncError::Kind::Jmap);
      EXPECT_EQ(reply.error().message(), c.error);
    } else {
      EXPECT_TRUE(reply) << reply.error().message();
    }
    std::size_t signals = 0;
    for (const auto& e : drain(events)) signals += e.as<SyncEvent::SessionChanged>() != nullptr;
    EXPECT_EQ(signals, c.signals);
  }
}

TEST_F(StepHelpersTest, WatchedIdsAreMatchedOnlyAgainstTheDraftsThisClientPushed) {
  auto ctx = make_ctx();
  const std::vector<std::string> updated = {"E1", "E2"}, destroyed = {"E3", "E1"};
  PassChanges changes;
  // With no pushed draft on record, ids that the server reports as changed are ordinary mail and
  // leave no trace in the pass's changes.
  match_watched_ids(*ctx, updated, destroyed, changes);
  EXPECT_TRUE(changes.remote_updated_drafts.empty());
  EXPECT_TRUE(changes.remote_destroyed_drafts.empty());

  ctx->watched_drafts.put("E1", PushedDraft{"L1", {}});
  ctx->watched_drafts.put("E3", PushedDraft{"L3", {}});
  match_watched_ids(*ctx, updated, destroyed, changes);
  EXPECT_EQ(changes.remote_updated_drafts, std::set<std::string>{"E1"});
  // E1 is in both input lists and is reported in both sets; the matching does not let a destroy
  // cancel an update. E2 was not pushed by this client, so it appears in neither.
  EXPECT_EQ(changes.remote_destroyed_drafts, (std::set<std::string>{"E1", "E3"}));
}

TEST(BackfillCursor, Edges) {
  BackfillCursor c{"M\"1", 500};
  auto text = json::serialize_record_to_text(c);
  EXPECT_EQ(*text, R"({"anchor":"M\"1","position":500})");
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(*text), c);
  // Optional keys that are unset are left out and not written as null, so a plain cursor keeps the
  // same 30 bytes.
  EXPECT_EQ(json::serialize_record_to_text(BackfillCursor{"M1", 500})->size(), 30u);
  EXPECT_EQ(
      json::deserialize_record_from_text<BackfillCursor>(R"({"anchor":"a","position":18446744073709551615})")->position,
      18446744073709551615ull);
  // The keys of a walk that pages by its last id come after the two that
  // every cursor has, and a cursor stored without them still reads.
  const BackfillCursor anchored{"M1", 20, "e017", 1772323200};
  auto anchored_text = json::serialize_record_to_text(anchored);
  EXPECT_EQ(*anchored_text, R"({"anchor":"M1","position":20,"lastId":"e017","receivedBefore":1772323200})");
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(*anchored_text), anchored);
  // Both optional keys are missing here and read as unset, which keeps a cursor stored with two
  // keys usable.
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(R"({"anchor":"M1","position":20})"),
            (BackfillCursor{"M1", 20, std::nullopt, std::nullopt}));
  struct Case {
    const char* text;
    const char* error;
  };
  // A position is not coerced: a negative number and a fraction are errors and are neither wrapped
  // nor rounded. A null anchor is refused as well, instead of being read as an empty one.
  const Case cases[] = {
      {R"({"anchor":"a","position":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"anchor":"a","position":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"anchor":null,"position":0})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::deserialize_record_from_text<BackfillCursor>(c.text).error().message(), c.error);
  }
}

}  // namespace
}  // namespace vantle::sync::test
