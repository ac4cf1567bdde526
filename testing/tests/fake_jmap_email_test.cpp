// What the fake stores for an Email/set create, read back through the real
// client as the sync reads it: the server's own properties, the body under
// its part ids, and the thread, which a reply joins and a destroyed e-mail
// leaves.
#include <gtest/gtest.h>

#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/get.hpp>
#include <vantle/jmap/thread.hpp>
#include <vantle/json/text.hpp>

#include "fake_client_fixture.hpp"

namespace vantle::testing {
namespace {

const std::string kSetAccount = "alice@example.test";

class FakeEmailSetTest : public FakeClientTest {
 protected:
  // A draft as the client's draft push writes it.
  jmap::SetResponse create_draft(const std::string& subject, const std::string& text) {
    jmap::EmailCreate e;
    e.mailbox_ids = {{"drafts", true}};
    e.keywords = {{"$draft", true}, {"$seen", true}};
    e.from = std::vector<jmap::EmailAddress>{{"Alice", "alice@example.test"}};
    e.to = std::vector<jmap::EmailAddress>{{std::nullopt, "bob@example.org"}};
    e.subject = subject;
    e.body_values = {{"text", jmap::EmailBodyValueCreate{text}}};
    e.text_body = {jmap::EmailBodyPartCreate{
        .part_id = "text", .blob_id = {}, .type = "text/plain", .name = {}, .disposition = {}}};
    e.attachments = {jmap::EmailBodyPartCreate{.part_id = {},
                                               .blob_id = "upload-1",
                                               .type = "application/pdf",
                                               .name = "plan.pdf",
                                               .disposition = "attachment"}};
    jmap::SetArgs args;
    args.account_id = kSetAccount;
    args.create = {{"c1", std::move(e)}};
    jmap::Batch batch(*client);
    const std::string call = batch.email_set(std::move(args));
    auto reply = vantle::test::run_coro(io, std::move(batch).send());
    EXPECT_TRUE(reply) << reply.error().message();
    auto set = jmap::read_email_set(*reply, call);
    EXPECT_TRUE(set);
    return set ? *set : jmap::SetResponse{};
  }

  std::optional<jmap::JmapEmail> get(const std::string& id) {
    jmap::EmailGetArgs args;
    args.account_id = kSetAccount;
    args.ids = std::vector<std::string>{id};
    jmap::Batch batch(*client);
    const std::string call = batch.email_get(std::move(args));
    auto reply = vantle::test::run_coro(io, std::move(batch).send());
    if (!reply) return std::nullopt;
    auto got = reply->get<jmap::JmapEmail>(call, "Email/get");
    EXPECT_TRUE(got) << "the stored e-mail does not read";
    if (!got || got->list.empty()) return std::nullopt;
    return got->list.front();
  }

  std::vector<std::string> thread(const std::string& id) {
    auto o = server.object("Thread", id);
    if (!o) return {};
    auto t = json::deserialize_record_from_value<jmap::JmapThread>(json::Value(std::move(*o)));
    return t ? t->email_ids : std::vector<std::string>{};
  }
};

TEST_F(FakeEmailSetTest, ACreatedDraftIsStoredWithWhatAServerAddsAndReadsBack) {
  const jmap::SetResponse set = create_draft("Plan for Monday", "Hello Bob,\n\nthe   plan is attached.");
  ASSERT_EQ(set.created.size(), 1u);
  const json::Value& created = set.created.at("c1");
  const std::string id = *created.find("id")->if_string();
  // The reply reports the server's own properties, as RFC 8621 lists them.
  for (const char* member : {"threadId", "blobId", "size"}) EXPECT_TRUE(created.find(member)) << member;

  auto email = get(id);
  ASSERT_TRUE(email);
  EXPECT_EQ(email->blob_id, *created.find("blobId")->if_string());
  EXPECT_EQ(email->thread_id, *created.find("threadId")->if_string());
  EXPECT_EQ(email->size, *created.find("size")->if_u64());
  EXPECT_GT(email->size, 100u);
  EXPECT_EQ(email->received_at.size(), 20u) << email->received_at;
  EXPECT_EQ(email->sent_at, email->received_at);
  EXPECT_EQ(email->preview, "Hello Bob, the plan is attached.");
  EXPECT_TRUE(email->has_attachment);
  EXPECT_TRUE(email->message_id && email->message_id->size() == 1);

  // The text part has the server's part id, its value is under that id, and
  // with no HTML the HTML body lists the same part.
  ASSERT_EQ(email->text_body.size(), 1u);
  const jmap::JmapBodyPart& part = email->text_body.front();
  ASSERT_TRUE(part.part_id);
  EXPECT_NE(*part.part_id, "text");
  EXPECT_EQ(part.type, "text/plain");
  EXPECT_TRUE(part.blob_id);
  EXPECT_EQ(email->body_values.at(*part.part_id).value, "Hello Bob,\n\nthe   plan is attached.");
  EXPECT_EQ(email->html_body, email->text_body);
  ASSERT_EQ(email->attachments.size(), 1u);
  EXPECT_EQ(email->attachments.front().blob_id, "upload-1");
  EXPECT_EQ(email->attachments.front().name, "plan.pdf");

  EXPECT_EQ(thread(email->thread_id), std::vector<std::string>{id});
  // A second create is an e-mail of its own in a thread of its own.
  const std::string other = *create_draft("Other", "x").created.at("c1").find("id")->if_string();
  EXPECT_NE(other, id);
  EXPECT_NE(get(other)->thread_id, email->thread_id);
}

TEST_F(FakeEmailSetTest, ACreateNeverTakesTheIdOfAnEmailAlreadyThere) {
  json::Object seeded;
  seeded.insert_or_assign("subject", "seeded");
  for (const char* id : {"M1", "M2", "M3"}) server.put("Email", id, seeded);
  const std::string id = *create_draft("Created", "x").created.at("c1").find("id")->if_string();
  EXPECT_FALSE(id == "M1" || id == "M2" || id == "M3") << id;
  for (const char* id : {"M1", "M2", "M3"})
    EXPECT_EQ(*server.object("Email", id)->find("subject")->if_string(), "seeded");
}

TEST_F(FakeEmailSetTest, AReplyJoinsItsParentsThreadInTimeOrderAndADestroyedEmailLeavesIt) {
  auto message = [](const char* id, const char* received, std::optional<const char*> parent) {
    json::Object e;
    e.insert_or_assign("mailboxIds", json::Object::from_members({{"inbox", true}}));
    e.insert_or_assign("messageId", json::Array{json::Value(id)});
    e.insert_or_assign("receivedAt", received);
    e.insert_or_assign("subject", "Lunch");
    if (parent) e.insert_or_assign("inReplyTo", json::Array{json::Value(*parent)});
    return e;
  };
  const std::string first = server.create_email(message("a@x", "2026-03-01T10:00:00Z", std::nullopt));
  const std::string reply = server.create_email(message("b@x", "2026-03-01T12:00:00Z", "a@x"));
  // Arrives later but was received in between: the list stays oldest first.
  const std::string between = server.create_email(message("c@x", "2026-03-01T11:00:00Z", "a@x"));
  const std::string stranger = server.create_email(message("d@x", "2026-03-01T13:00:00Z", "nobody@x"));
  const std::string t = *server.object("Email", first)->find("threadId")->if_string();
  EXPECT_EQ(*server.object("Email", reply)->find("threadId")->if_string(), t);
  EXPECT_NE(*server.object("Email", stranger)->find("threadId")->if_string(), t);
  EXPECT_EQ(thread(t), (std::vector<std::string>{first, between, reply}));

  // Destroyed through Email/set: the thread lists what is left, and goes
  // with its last e-mail.
  auto destroy = [&](std::vector<std::string> ids) {
    jmap::SetArgs args;
    args.account_id = kSetAccount;
    args.destroy = std::move(ids);
    jmap::Batch batch(*client);
    const std::string call = batch.email_set(std::move(args));
    auto r = vantle::test::run_coro(io, std::move(batch).send());
    ASSERT_TRUE(r);
    ASSERT_TRUE(jmap::read_email_set(*r, call));
  };
  destroy({between});
  EXPECT_EQ(thread(t), (std::vector<std::string>{first, reply}));
  destroy({first, reply});
  EXPECT_FALSE(server.object("Thread", t));
}

// As another client destroys a mailbox with its e-mails: they leave it, and
// those left in no mailbox go. A patch that then files an e-mail only into
// the destroyed mailbox is answered "updated", and the e-mail is gone, as a
// deployed server has it.
TEST_F(FakeEmailSetTest, ADestroyedMailboxTakesTheEmailsItLeavesInNoMailbox) {
  json::Object box;
  box.insert_or_assign("name", "Projects");
  server.put("Mailbox", "projects", box);
  auto message = [](const char* thread, json::Object boxes) {
    json::Object e;
    e.insert_or_assign("mailboxIds", std::move(boxes));
    e.insert_or_assign("threadId", thread);
    e.insert_or_assign("receivedAt", "2026-03-01T10:00:00Z");
    return e;
  };
  const std::string only = server.create_email(message("t1", json::Object::from_members({{"projects", true}})));
  const std::string both = server.create_email(
      message("t2", json::Object::from_members({{"projects", true}, {"inbox", true}})));
  const std::string elsewhere = server.create_email(message("t3", json::Object::from_members({{"archive", true}})));

  server.destroy_mailbox("projects");
  EXPECT_FALSE(server.object("Mailbox", "projects"));
  EXPECT_FALSE(server.object("Email", only));
  EXPECT_FALSE(server.object("Thread", "t1"));
  EXPECT_EQ(*json::write(*server.object("Email", both)->find("mailboxIds")), R"({"inbox":true})");

  auto update = [&](const std::string& id, jmap::PatchObject patch) {
    jmap::SetArgs args;
    args.account_id = kSetAccount;
    args.update = {{id, std::move(patch)}};
    jmap::Batch batch(*client);
    const std::string call = batch.email_set(std::move(args));
    auto r = vantle::test::run_coro(io, std::move(batch).send());
    if (!r) return false;
    auto set = jmap::read_email_set(*r, call);
    return set && set->updated.contains(id);
  };
  EXPECT_TRUE(update(elsewhere, {{"mailboxIds/projects", json::Value(true)}, {"mailboxIds/archive", json::Value()}}));
  EXPECT_FALSE(server.object("Email", elsewhere));
  // Still in a mailbox that is there: kept.
  EXPECT_TRUE(update(both, {{"mailboxIds/projects", json::Value(true)}}));
  EXPECT_TRUE(server.object("Email", both));

  // The mailbox made again takes e-mails again.
  server.put("Mailbox", "projects", box);
  EXPECT_TRUE(update(both, {{"mailboxIds/projects", json::Value(true)}, {"mailboxIds/inbox", json::Value()}}));
  EXPECT_EQ(*json::write(*server.object("Email", both)->find("mailboxIds")), R"({"projects":true})");
}

}  // namespace
}  // namespace vantle::testing
