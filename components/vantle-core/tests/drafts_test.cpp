// Drafts saved through the core into a real store, the outbox listing, the
// outbox id reader and the dropped-file metadata.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <vantle/core/core.hpp>
#include <vantle/core/drafts.hpp>
#include <vantle/json/text.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

using sync::test::object_of;

// Takes drafts from JSON text through the core into a store and on through the outbox, and checks
// which saves are accepted at each stage. The tests write through save and read the row back from
// the store itself, so they see both the core's answer and the stored state. Outbox entries are
// queued and moved directly on the store, without a running sender. Accounts a1 and a2 are made
// before each test, since a draft of an unknown account is refused. The plain tests at the end
// cover the outbox id reader and dropped files, which need no core.
class CoreDrafts : public CoreFixture {
 protected:
  // The base set-up has to run first, as it provides the store that the accounts are written to.
  void SetUp() override {
    CoreFixture::SetUp();
    for (const char* id : {"a1", "a2"}) ASSERT_TRUE(await(store->upsert_account(store::Account{id, id, true, false})));
  }

  // Gives back the local id or the core's error. The text must be valid JSON but may hold a value
  // of any type, such as an array or null; refusing those is left to the core.
  std::expected<std::string, CoreError> save(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return await(core->save_draft(std::move(*v)));
  }

  // Reads a stored draft. The result has two layers, the store call and the row. If either is
  // empty, the test is marked as failed and a blank row comes back, so the caller's comparisons
  // can still run.
  store::DraftRow row(const std::string& local_id) {
    auto r = await(store->get_draft(local_id));
    EXPECT_TRUE(r && *r) << local_id;
    return r && *r ? **r : store::DraftRow{};
  }
};

// A missing or empty localId makes the core choose one; a given one is the row's key, so a second
// save under it updates the same row.
TEST_F(CoreDrafts, ADraftNeedsAnAccountAndGetsALocalId) {
  for (const char* bad :
       {R"({"subject":"x"})", R"({"accountId":""})", R"({"accountId":7})", R"(["a"])", R"("a")", "null"}) {
    SCOPED_TRACE(bad);
    auto r = save(bad);
    ASSERT_FALSE(r);
    // A wrong type counts the same as a missing account: the number, the array, the bare string
    // and null all get this one message.
    EXPECT_EQ(r.error().message(), "draft payload needs a non-empty accountId");
  }

  auto fresh = save(R"({"accountId":"a1","subject":"Hi","to":[{"name":null,"email":"b@example.test"}]})");
  ASSERT_TRUE(fresh) << fresh.error();
  // This is the text form of a version 4 UUID: 32 digits and four hyphens make 36 characters, and
  // the version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ((*fresh)[14], '4');
  const store::DraftRow stored = row(*fresh);
  EXPECT_EQ(stored.account_id, "a1");
  EXPECT_TRUE(stored.dirty);
  // The payload is stored with the new localId added and its keys sorted: name stood before email
  // in the input and follows it here.
  EXPECT_EQ(stored.payload, R"({"accountId":"a1","localId":")" + *fresh +
                                R"(","subject":"Hi","to":[{"email":"b@example.test","name":null}]})");

  auto other = save(R"({"accountId":"a1","localId":""})");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *fresh);
  EXPECT_EQ(other->size(), 36u);

  // A given id names the row; a draft the sync has pushed keeps its copy's
  // id and is dirty again; a new account moves it.
  auto named = save(R"({"accountId":"a1","localId":"draft-1","subject":"one"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "draft-1");
  // The pushed payload is read back from the row, so it equals the stored text. After this the
  // draft counts as clean and is tied to its server copy srv-9.
  ASSERT_TRUE(await(store->mark_draft_pushed("draft-1", "srv-9", row("draft-1").payload)));
  // Clean at this point, so the dirty flag seen further down can come only from the next save.
  ASSERT_FALSE(row("draft-1").dirty);
  ASSERT_TRUE(save(R"({"accountId":"a2","localId":"draft-1","subject":"two"})"));
  const store::DraftRow again = row("draft-1");
  // The saved text names no server id, so srv-9 has to survive in the row. Losing it would cut the
  // draft's tie to the copy already on the server.
  EXPECT_EQ(again.server_email_id, "srv-9");
  EXPECT_TRUE(again.dirty);
  EXPECT_EQ(again.account_id, "a2");
  EXPECT_EQ(again.payload, R"({"accountId":"a2","localId":"draft-1","subject":"two"})");
}

// Account and id are valid in each text, so the refusal comes from the field after them: a wrong
// type, a sender without an address, or null where a string or a list is needed.
TEST_F(CoreDrafts, ADraftThePushCouldNotReadIsRefusedAndNothingIsStored) {
  // Each of these was stored before and then skipped by the draft push on
  // every tick.
  for (const char* bad :
       {R"({"accountId":"a1","localId":"d1","from":7})",
        R"({"accountId":"a1","localId":"d1","from":{"name":"No address"}})",
        R"({"accountId":"a1","localId":"d1","subject":null})", R"({"accountId":"a1","localId":"d1","textBody":null})",
        R"({"accountId":"a1","localId":"d1","to":null})",
        R"({"accountId":"a1","localId":"d1","attachments":[{"blobId":3}]})"}) {
    SCOPED_TRACE(bad);
    auto r = save(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_TRUE(r.error().message().starts_with("cannot read the draft: ")) << r.error().message();
    auto none = await(store->get_draft("d1"));
    ASSERT_TRUE(none);
    // The store was read without error and has no row. The texts share the id d1, so a row stored
    // by an earlier one would show up here too.
    EXPECT_FALSE(*none);
  }
  // A draft without a sender yet is still a draft the push can copy (its
  // send is refused, at Send).
  EXPECT_TRUE(save(R"({"accountId":"a1","localId":"d1","subject":"","textBody":""})"));
  // Null is accepted for the sender although it is refused for subject, textBody and to.
  EXPECT_TRUE(save(R"({"accountId":"a1","localId":"d1","from":null})"));
}

// Follows one draft through its outbox states. A save is refused while the entry is scheduled,
// queued, sending or failed_retryable, and accepted again once it is cancelled or failed.
TEST_F(CoreDrafts, ADraftOfAnUnknownAccountOrOnItsWayOutIsRefused) {
  auto unknown = save(R"({"accountId":"nobody","localId":"d0"})");
  ASSERT_FALSE(unknown);
  // The accountId is well formed but names no account, so this is the general not-found error and
  // not the one about a missing accountId.
  EXPECT_EQ(unknown.error().message(), "not found");
  auto none = await(store->get_draft("d0"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save(R"({"accountId":"a1","localId":"d1","subject":"as sent"})"));
  auto id = await(store->enqueue_outbox("a1", "d1", "00000000-0000-4000-8000-000000000001", 10));
  ASSERT_TRUE(id);
  // Inside the undo window a save (an agent's, another window's) would change
  // what goes out behind the user's back: refused; Undo gives the draft back.
  auto in_window = save(R"({"accountId":"a1","localId":"d1","subject":"changed in the window"})");
  ASSERT_FALSE(in_window);
  EXPECT_EQ(in_window.error().message(), "this message is waiting to be sent; undo the send to change it");
  EXPECT_EQ(row("d1").payload, R"({"accountId":"a1","localId":"d1","subject":"as sent"})");
  using S = store::OutboxState;
  // The call names both the state the entry is in and the one it goes to. Cancelling ends the
  // wait, which frees the draft for the next save.
  ASSERT_TRUE(await(store->transition_outbox(*id, S::scheduled, S::cancelled, {})));
  ASSERT_TRUE(save(R"({"accountId":"a1","localId":"d1","subject":"still editable"})"));
  // A cancelled entry does not stop the same draft from being queued again. The steps below act on
  // the new entry's id.
  id = await(store->enqueue_outbox("a1", "d1", "00000000-0000-4000-8000-000000000002", 10));
  ASSERT_TRUE(id);
  // Goes from scheduled to queued, sending and failed_retryable, and tries a save after each step.
  // The last one still blocks, because a retry would send the draft as it stands.
  for (auto [from, to] : {std::pair{S::scheduled, S::queued}, std::pair{S::queued, S::sending},
                          std::pair{S::sending, S::failed_retryable}}) {
    ASSERT_TRUE(await(store->transition_outbox(*id, from, to, {})));
    auto late = save(R"({"accountId":"a1","localId":"d1","subject":"changed after Send"})");
    ASSERT_FALSE(late);
    // From queued on the text no longer points to Undo, unlike the one given inside the undo
    // window.
    EXPECT_EQ(late.error().message(), "this message is being sent and can no longer be changed");
  }
  // The three refused saves left the payload that was stored before the second entry was queued.
  EXPECT_EQ(row("d1").payload, R"({"accountId":"a1","localId":"d1","subject":"still editable"})");
  // Once the entry has failed for good the draft is the user's again.
  ASSERT_TRUE(await(store->transition_outbox(*id, S::failed_retryable, S::failed, {})));
  EXPECT_TRUE(save(R"({"accountId":"a1","localId":"d1","subject":"fixed"})"));
}

// The draft's row is deleted when the message is sent. Without a check against what was sent, a
// save under d1 would then look like a new draft.
TEST_F(CoreDrafts, ASentMessageStaysAsItWasSent) {
  ASSERT_TRUE(
      save(R"({"accountId":"a1","localId":"d1","subject":"As sent","to":[{"name":null,"email":"b@example.test"}]})"));
  auto id = await(store->enqueue_outbox("a1", "d1", "00000000-0000-4000-8000-000000000001", 10));
  ASSERT_TRUE(id);
  using S = store::OutboxState;
  store::OutboxPatch done;
  // Asks the store to remove the draft along with the change of state. Only the step to sent
  // passes this patch, so the draft is still there during the steps before it.
  done.delete_draft = true;
  ASSERT_TRUE(await(store->transition_outbox(*id, S::scheduled, S::queued, {})));
  ASSERT_TRUE(await(store->transition_outbox(*id, S::queued, S::sending, {})));
  ASSERT_TRUE(await(store->transition_outbox(*id, S::sending, S::sent, done)));

  // The composer's late autosave, or an agent reusing the id: refused, and
  // neither the draft nor the outbox's record of what was sent changes.
  auto late = save(
      R"({"accountId":"a1","localId":"d1","subject":"Other","to":[{"name":null,"email":"c@example.test"}]})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "this message was sent and can no longer be changed; write a new one instead");
  auto gone = await(store->get_draft("d1"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The draft is gone by now, yet the listing has its subject and recipient, so these must be kept
  // apart from the draft's row.
  auto listed = await(core->get_outbox());
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().state, S::sent);
  EXPECT_EQ(listed->front().subject, "As sent");
  EXPECT_EQ(listed->front().to, (std::vector<jmap::EmailAddress>{{std::nullopt, "b@example.test"}}));
  // A new draft is a new message.
  EXPECT_TRUE(save(R"({"accountId":"a1","subject":"Other"})"));
}

// Entries that are over, cancelled or sent, stay listed beside the one still waiting.
TEST_F(CoreDrafts, TheOutboxListsEveryEntryOldestFirst) {
  ASSERT_TRUE(
      save(R"({"accountId":"a1","localId":"d1","subject":"First","to":[{"name":null,"email":"x@example.test"}]})"));
  ASSERT_TRUE(save(R"({"accountId":"a2","localId":"d2","subject":"Second"})"));
  auto first = await(store->enqueue_outbox("a1", "d1", "00000000-0000-4000-8000-000000000001", 10));
  auto second = await(store->enqueue_outbox("a2", "d2", "00000000-0000-4000-8000-000000000002", 10));
  // The first and third entries belong to the same draft: the listing has one item for each entry,
  // not one for each draft.
  auto third = await(store->enqueue_outbox("a1", "d1", "00000000-0000-4000-8000-000000000003", 10));
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(
      await(store->transition_outbox(*first, store::OutboxState::scheduled, store::OutboxState::cancelled, {})));
  // Goes straight from scheduled to sending; the store accepts the step without queued in between.
  ASSERT_TRUE(await(store->transition_outbox(*second, store::OutboxState::scheduled, store::OutboxState::sending, {})));
  ASSERT_TRUE(await(store->transition_outbox(*second, store::OutboxState::sending, store::OutboxState::sent, {})));

  auto listed = await(core->get_outbox());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // The listing gives ids as decimal text where the store uses integers, which is the form
  // parse_outbox_id reads.
  EXPECT_EQ((*listed)[0].id, std::to_string(*first));
  EXPECT_EQ((*listed)[0].state, store::OutboxState::cancelled);
  EXPECT_EQ((*listed)[0].subject, "First");
  ASSERT_EQ((*listed)[0].to.size(), 1u);
  EXPECT_EQ((*listed)[1].state, store::OutboxState::sent);
  EXPECT_EQ((*listed)[1].account_id, "a2");
  EXPECT_EQ((*listed)[2].state, store::OutboxState::scheduled);
}

// After blanks are trimmed from both ends, Unicode ones such as U+3000 included, the whole text
// must be one optional sign and ASCII digits. Leading zeros do not mean octal: 0012 is 12.
// INT64_MAX is accepted, and one more is refused instead of wrapping round or being clamped.
TEST(OutboxId, DecimalSignedSixtyFourBitWithBlanksAround) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"\u3000\t12\u00a0", 12},
      {"+12", 12},
      {"-7", -7},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_outbox_id(c.text);
    if (c.id) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r);
      // The message quotes the text as it was given, before any trimming.
      EXPECT_EQ(r.error().message(), std::string("invalid outbox id `") + c.text + "`");
    }
  }
}

// Ten paths go in and six entries come out. The two folders, the missing file and the dangling
// link are left out without an error, and the others keep their order.
TEST(DroppedFiles, RegularFilesInOrderWithTheirTypes) {
  store::test::TempDir dir;
  namespace fs = std::filesystem;
  // Makes a file of the given size and returns its full path. The five sizes differ, so entries
  // that were mixed up would show.
  const auto file = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(dir.path() / name) << std::string(bytes, 'x');
    return (dir.path() / name).string();
  };
  const std::string report = file("report.PDF", 5);
  const std::string archive = file("archive.tar.gz", 3);
  const std::string profile = file(".profile", 1);
  const std::string dotted = file("notes.", 2);
  const std::string plain = file("README", 4);
  fs::create_directory(dir.path() / "folder");
  // The link is followed for the size, 5 bytes from report.PDF, but keeps its own name, and the
  // type comes from that name: text/plain and not application/pdf.
  fs::create_symlink(dir.path() / "report.PDF", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  const auto infos = stat_dropped_files({(dir.path() / "folder").string(), report, (dir.path() / "missing").string(),
                                         archive, profile, dotted, plain, (dir.path() / "link.txt").string(),
                                         (dir.path() / "dangling").string(), "/"});
  const std::vector<DroppedFileInfo> expected = {
      {"report.PDF", 5, "application/pdf"},        {"archive.tar.gz", 3, "application/gzip"},
      {".profile", 1, "application/octet-stream"}, {"notes.", 2, "application/octet-stream"},
      {"README", 4, "application/octet-stream"},   {"link.txt", 5, "text/plain"},
  };
  EXPECT_EQ(infos, expected);
  EXPECT_TRUE(stat_dropped_files({}).empty());
  // The record is written in this field order; its keys are not sorted as those of a draft payload
  // are.
  EXPECT_EQ(*json::serialize_record_to_text(expected[0]),
            R"({"name":"report.PDF","size":5,"mimeType":"application/pdf"})");
}

// File names are bytes: each maximal invalid sequence shows as one
// replacement character, and the type still comes from the extension.
TEST(DroppedFiles, NamesThatAreNotUtf8AreRepaired) {
  store::test::TempDir dir;
  // E2 82 starts a three-byte sequence that the blank cuts short, so the two bytes together give
  // one replacement character. E9 followed by the dot gives the second.
  const std::string path = (dir.path() / "\xE2\x82 caf\xE9.pdf").string();
  std::ofstream(path) << "abc";
  const auto infos = stat_dropped_files({path});
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], (DroppedFileInfo{"\xEF\xBF\xBD caf\xEF\xBF\xBD.pdf", 3, "application/pdf"}));
}

// Only what follows the last dot counts, in any letter case, so archive.tar.gz is judged by gz. A
// dot at the start begins no extension: .profile falls back to application/octet-stream, as do
// names with an empty or unknown extension.
TEST(DroppedFiles, TypesComeFromTheLastExtension) {
  struct Case {
    std::string_view name, type;
  } cases[] = {
      {"report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {".profile", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"photo.JpEg", "image/jpeg"},
      {"photo.JpG", "image/jpeg"},
      {"..", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"invite.ics", "text/calendar"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_name(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace vantle::core::test
