// Sending through the live session against the fake JMAP server and the
// fake mail service: a saved draft sent after the undo window (the sent
// message asks for a sync), cancelled in the window, refused for good
// without a send key, and the outbox of a signed-out account removed; the
// texts of the operations offline and with bad ids.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/sending_fixture.hpp>

namespace vantle::core::test {
namespace {

constexpr const char* kDraft =
    R"({"accountId":"alice@example.test","localId":"d1","from":{"name":"Alice","email":"alice@example.test"},)"
    R"("to":[{"name":"Bob","email":"bob@example.test"}],"subject":"Lunch","textBody":"At noon?"})";

class CoreSending : public SendingFixture {
 protected:
  void save_draft(const char* text = kDraft) {
    auto saved = await(core->save_draft(*json::parse(text)));
    ASSERT_TRUE(saved) << saved.error();
  }
};

TEST_F(CoreSending, ASavedDraftIsSentAfterTheUndoWindowAndTheSentCopyIsSynced) {
  go_online("send-key");
  auto rx = core->subscribe();
  save_draft();
  auto queued = await(core->send_draft("d1"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->state, store::OutboxState::scheduled);
  EXPECT_EQ(queued->subject, "Lunch");
  ASSERT_TRUE(advance_and_pass(9s));
  EXPECT_EQ(mail.delivery_count(), 0u) << "the undo window is still open";
  EXPECT_EQ(entry(queued->id)->state, store::OutboxState::scheduled);

  const std::size_t syncs_before = core_logs.count({"sync requested", "reason=PostMutation"});
  runner_clock->advance(1s);
  ASSERT_TRUE(reaches(queued->id, store::OutboxState::sent));
  ASSERT_EQ(mail.delivery_count(), 1u);
  const auto delivered = mail.deliveries().front();
  EXPECT_EQ(delivered.subject, "Lunch");
  EXPECT_EQ(delivered.to, std::vector<std::string>{"bob@example.test"});
  // The draft goes just after the entry reads sent.
  EXPECT_TRUE(run_until([&] { return !await(store->get_draft("d1")).value(); })) << "a sent draft is gone";
  ASSERT_TRUE(run_until([&] { return core_logs.count({"sync requested", "reason=PostMutation"}) > syncs_before; }));

  // The interface heard every state on the way, in order.
  std::vector<store::OutboxState> states;
  EXPECT_TRUE(run_until([&] {
    for (const auto& e : drain(rx))
      if (const auto* o = e.as_outbox()) states.push_back(o->state);
    return !states.empty() && states.back() == store::OutboxState::sent;
  }));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), store::OutboxState::scheduled);
  EXPECT_EQ(states.back(), store::OutboxState::sent);
}

// A sent message is no draft on any device: the copy a push made in the
// server's Drafts before Send is destroyed through the queue of changes, and
// a draft on its way out is not copied there at all.
TEST_F(CoreSending, ASentMessageLeavesNoCopyInTheServersDrafts) {
  go_online("send-key");
  put_mailbox("drafts", "Drafts", "drafts");
  const auto in_drafts = [&] {
    std::vector<std::string> ids;
    for (const auto& id : server->ids("Email"))
      if (auto e = server->object("Email", id); e && e->find("mailboxIds")->find("drafts")) ids.push_back(id);
    return ids;
  };
  // The draft reaches the server's Drafts while it is being written.
  ASSERT_TRUE(run_until([&] {
    auto boxes = await(store->list_mailboxes(kAccount));
    return boxes && std::any_of(boxes->begin(), boxes->end(), [](const jmap::Mailbox& m) { return m.id == "drafts"; });
  }));
  save_draft();
  ASSERT_TRUE(run_until([&] {
    auto d = await(store->get_draft("d1"));
    return d && *d && !(*d)->dirty;
  }));
  const auto copy = await(store->get_draft("d1")).value()->server_email_id;
  ASSERT_TRUE(copy);
  EXPECT_EQ(in_drafts(), std::vector<std::string>{*copy});

  auto queued = await(core->send_draft("d1"));
  ASSERT_TRUE(queued) << queued.error();
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(queued->id, store::OutboxState::sent));
  EXPECT_EQ(mail.delivery_count(), 1u);
  EXPECT_TRUE(run_until([&] { return in_drafts().empty(); })) << "the sent message's draft stays on the server";
  EXPECT_TRUE(run_until([&] { return await(store->list_pending_ops(kAccount)).value().empty(); }));
  auto local = await(store->get_message(kAccount, *copy));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
}

TEST_F(CoreSending, AnEntryCancelledInTheWindowIsNeverSent) {
  go_online("send-key");
  save_draft();
  auto queued = await(core->send_draft("d1"));
  ASSERT_TRUE(queued);
  ASSERT_TRUE(await(core->cancel_send(" " + queued->id + " ")));
  EXPECT_EQ(entry(queued->id)->state, store::OutboxState::cancelled);
  ASSERT_TRUE(advance_and_pass(60s));
  EXPECT_EQ(mail.delivery_count(), 0u);
  EXPECT_TRUE(await(store->get_draft("d1")).value()) << "a cancelled draft stays";

  struct Case {
    std::string id;
    std::string text;
  };
  const Case refused[] = {
      {queued->id, "cannot cancel an outbox entry in state 'cancelled'"},
      {"12a", "invalid outbox id `12a`"},
      {"", "invalid outbox id ``"},
      {"99999999999999999999", "invalid outbox id `99999999999999999999`"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    auto r = await(core->cancel_send(c.id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto missing = await(core->cancel_send("424242"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Outbox);
}

TEST_F(CoreSending, WithoutASendKeyEveryEntryFailsForGood) {
  go_online("");
  EXPECT_EQ(core_logs.count({"no send-scope API key; outgoing mail will fail until re-login"}), 1u);
  save_draft();
  auto queued = await(core->send_draft("d1"));
  ASSERT_TRUE(queued);
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(queued->id, store::OutboxState::failed));
  EXPECT_EQ(entry(queued->id)->last_error,
            "rejected by server: no_send_credential: no send credential — reconnect your account");
  EXPECT_EQ(mail.requests(testing::FakeMailService::Route::send).size(), 0u);
  // A failed entry may be tried again; it fails the same way.
  ASSERT_TRUE(await(core->retry_send(queued->id)));
  ASSERT_TRUE(reaches(queued->id, store::OutboxState::failed));
}

// The interface follows the outbox by its events alone, with no poll: each
// state an entry takes is announced, a cancel and a retry too, and a
// sign-out, which drops every entry of its accounts, announces the accounts.
TEST_F(CoreSending, EveryChangeOfTheOutboxIsAnnounced) {
  go_online("");
  auto rx = core->subscribe();
  save_draft();
  auto cancelled = await(core->send_draft("d1"));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(await(core->cancel_send(cancelled->id)));
  save_draft(R"({"accountId":"alice@example.test","localId":"d2","from":{"name":"Alice","email":"alice@example.test"},)"
             R"("to":[{"name":"Carol","email":"carol@example.test"}],"subject":"Later","textBody":"x"})");
  auto failing = await(core->send_draft("d2"));
  ASSERT_TRUE(failing);
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(failing->id, store::OutboxState::failed));
  ASSERT_TRUE(await(core->retry_send(failing->id)));
  ASSERT_TRUE(reaches(failing->id, store::OutboxState::failed));
  ASSERT_TRUE(await(core->sign_out()));

  using S = store::OutboxState;
  std::map<std::string, std::vector<S>> heard;
  std::vector<sync::SyncEvent::AccountsChanged> accounts;
  const std::vector<S> failed_twice{S::scheduled, S::queued, S::sending, S::failed, S::queued, S::sending, S::failed};
  EXPECT_TRUE(run_until([&] {
    for (const auto& e : drain(rx)) {
      if (const auto* o = e.as_outbox()) heard[o->id].push_back(o->state);
      if (const auto* s = e.as_sync())
        if (const auto* a = std::get_if<sync::SyncEvent::AccountsChanged>(&s->value)) accounts.push_back(*a);
    }
    return heard[failing->id] == failed_twice && !accounts.empty();
  }));
  EXPECT_EQ(heard[cancelled->id], (std::vector<S>{S::scheduled, S::cancelled}));
  EXPECT_EQ(heard[failing->id], failed_twice);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].removed, std::vector<std::string>{"alice@example.test"});
  EXPECT_EQ(await(core->get_outbox())->size(), 0u);
}

TEST_F(CoreSending, ADraftTheRunnerWouldRefuseIsRefusedAtSendAndNotQueued) {
  go_online("send-key");
  struct Case {
    const char* draft;
    const char* error;
  };
  const Case cases[] = {
      {R"({"accountId":"alice@example.test","localId":"d1","to":[{"email":"bob@example.test"}]})",
       "cannot send this draft: draft has no sender identity"},
      {R"({"accountId":"alice@example.test","localId":"d1","from":null,"to":[{"email":"bob@example.test"}]})",
       "cannot send this draft: draft has no sender identity"},
      {R"({"accountId":"alice@example.test","localId":"d1","from":{"email":"alice@example.test"}})",
       "cannot send this draft: draft has no recipients"},
      {R"({"accountId":"alice@example.test","localId":"d1","from":{"email":" "},"to":[{"email":"bob@example.test"}]})",
       "cannot send this draft: draft has no sender address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft);
    save_draft(c.draft);
    auto r = await(core->send_draft("d1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto outbox = await(core->get_outbox());
  ASSERT_TRUE(outbox);
  EXPECT_TRUE(outbox->empty());
  save_draft();
  EXPECT_TRUE(await(core->send_draft("d1")));
}

TEST_F(CoreSending, OfflineTheDraftIsCheckedFirstThenTheSession) {
  auto unknown = await(core->send_draft("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "draft nope not found — save it before sending");
  ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, "Alice", true, false})));
  save_draft();
  auto offline = await(core->send_draft("d1"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "no account is configured");
  for (const char* id : {"12", "12a"}) {
    auto cancel = await(core->cancel_send(id));
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().message(), "no account is configured");
    auto retry = await(core->retry_send(id));
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().message(), "no account is configured");
  }
}

// The outbox keeps each message's subject and recipients; after a sign-out
// nothing of them is left for whoever signs in next on this profile.
TEST_F(CoreSending, SigningOutRemovesTheOutboxOfItsAccounts) {
  go_online("send-key");
  save_draft();
  auto sent = await(core->send_draft("d1"));
  ASSERT_TRUE(sent);
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(sent->id, store::OutboxState::sent));
  save_draft(R"({"accountId":"alice@example.test","localId":"d2","from":{"name":"Alice","email":"alice@example.test"},)"
             R"("subject":"Later",)"
             R"("to":[{"name":"Carol","email":"carol@example.test"}],"textBody":"x"})");
  auto queued = await(core->send_draft("d2"));
  ASSERT_TRUE(queued);
  ASSERT_EQ(await(core->get_outbox())->size(), 2u);

  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_EQ(await(core->get_outbox())->size(), 0u);
  EXPECT_FALSE(entry(sent->id));
  EXPECT_FALSE(entry(queued->id));
  auto after = await(core->send_draft("d2"));
  ASSERT_FALSE(after);

  // Signed in again, nothing of the old entries is sent or shown.
  go_online("send-key");
  ASSERT_TRUE(advance_and_pass(60s));
  EXPECT_EQ(mail.delivery_count(), 1u);
  EXPECT_EQ(await(core->get_outbox())->size(), 0u);
}

}  // namespace
}  // namespace vantle::core::test
