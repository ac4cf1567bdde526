// Mailboxes with their rights, the shared mailbox record, and threads.
#include <gtest/gtest.h>

#include <vantle/jmap/get.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/jmap/thread.hpp>

#include "object_test_support.hpp"

namespace vantle::jmap {
namespace {

using testing::error_of;
using testing::fixture;
using testing::from_tree;

// Relies on default rights granting everything, then takes one away. A single false among nine
// flags shows up a reader or writer that mixes up their order.
MailboxRights all_but_delete() {
  MailboxRights r;
  r.may_delete = false;
  return r;
}

TEST(JmapMailbox, MinimalObjectTakesAbsentValues) {
  auto m = from_tree<JmapMailbox>(R"({"id":"mb1","name":"Inbox"})");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // The values are positional: id, name, parent, role, five numbers, the subscribed flag and the
  // rights. Absent numbers read as 0, but an absent isSubscribed reads as true.
  EXPECT_EQ(*m, (JmapMailbox{"mb1", "Inbox", std::nullopt, std::nullopt, 0, 0, 0, 0, 0, true, MailboxRights{}}));
  EXPECT_TRUE(m->my_rights.may_submit && m->my_rights.may_read_items);
  // The array form with the two required elements reads the same.
  EXPECT_EQ(*from_tree<JmapMailbox>(R"(["mb1","Inbox"])"), *m);
  // The letter case of a key matters: this one is skipped.
  EXPECT_TRUE(from_tree<JmapMailbox>(R"({"id":"mb1","name":"Inbox","IsSubscribed":false})")->is_subscribed);
}

TEST(JmapMailbox, Fields) {
  // Absent and null are different things here. A missing sortOrder, isSubscribed or myRights takes
  // its default, while null in its place is an error; parentId and role do accept null. When id
  // and name are both missing, id is the one named. Whole numbers must be written without a
  // fraction, so even 2.0 is refused.
  const testing::ReadCase cases[] = {
      {"no name", R"({"id":"mb1"})", "missing field `name`"},
      {"neither id nor name", R"({"role":"inbox"})", "missing field `id`"},
      {"parent and role null", R"({"id":"mb1","name":"n","parentId":null,"role":null})", ""},
      {"rights null", R"({"id":"mb1","name":"n","myRights":null})",
       "invalid type: null, expected struct MailboxRights"},
      {"a right null", R"({"id":"mb1","name":"n","myRights":{"mayDelete":null}})",
       "invalid type: null, expected a boolean"},
      {"subscribed null", R"({"id":"mb1","name":"n","isSubscribed":null})", "invalid type: null, expected a boolean"},
      {"count with a fraction", R"({"id":"mb1","name":"n","totalEmails":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {"count beyond 32 bits", R"({"id":"mb1","name":"n","unreadEmails":4294967296})", ""},
      {"sort order negative", R"({"id":"mb1","name":"n","sortOrder":-1})", "invalid value: integer `-1`, expected u32"},
      {"sort order with a fraction", R"({"id":"mb1","name":"n","sortOrder":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"sort order null", R"({"id":"mb1","name":"n","sortOrder":null})", "invalid type: null, expected u32"},
      {"sort order a string", R"({"id":"mb1","name":"n","sortOrder":"1"})",
       R"(invalid type: string "1", expected u32)"},
      {"one element", R"(["mb1"])", "invalid length 1, expected struct JmapMailbox with 11 elements"},
      {"twelve elements", R"(["mb1","n",null,null,0,0,0,0,0,true,{},0])",
       "invalid length 12, expected fewer elements in array"},
      {"not an object", "5", "invalid type: integer `5`, expected struct JmapMailbox"},
  };
  testing::expect_reads<JmapMailbox>(cases);
  EXPECT_FALSE(from_tree<JmapMailbox>(R"({"id":"mb1","name":"n","isSubscribed":false})")->is_subscribed);
  // The table checks error texts and not values, so the value is checked here: a count cut to 32
  // bits would read as 0.
  EXPECT_EQ(from_tree<JmapMailbox>(R"({"id":"mb1","name":"n","unreadEmails":4294967296})")->unread_emails, 4294967296u);
}

// RFC 8620 allows sort orders up to 2^53 - 1; the record keeps 32 bits.
TEST(JmapMailbox, SortOrderSaturates) {
  // The value is JSON text, so it can be spliced into the object as written, up to the largest
  // u64.
  struct Case {
    const char* value;
    std::uint32_t expected;
  };
  // The rows step across the 32-bit bound: 4294967295 is kept as it is, and everything larger
  // comes out as that same number. Plain narrowing would turn 4294967296 into 0 instead.
  const Case cases[] = {{"0", 0},
                        {"4294967295", 4294967295u},
                        {"4294967296", 4294967295u},
                        {"9007199254740991", 4294967295u},
                        {"18446744073709551615", 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto m = from_tree<JmapMailbox>(std::string(R"({"id":"mb1","name":"n","sortOrder":)") + c.value + "}");
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->sort_order, c.expected);
    // The text path saturates alike.
    auto text = json::deserialize_record_from_text<JmapMailbox>(std::string(R"({"id":"mb1","name":"n","sortOrder":)") +
                                                                c.value + "}");
    EXPECT_EQ(text->sort_order, c.expected);
  }
  // Saturation works upwards only: -1 is refused, not raised to 0. The text path adds the position
  // to the message; column 37 is the last character of the number.
  EXPECT_EQ(
      json::deserialize_record_from_text<JmapMailbox>(R"({"id":"mb1","name":"n","sortOrder":-1})").error().display(),
      "invalid value: integer `-1`, expected u32 at line 1 column 37");
}

TEST(MailboxRights, AbsentRightsAreGranted) {
  // There are nine rights, so nine elements fit and a tenth is an error. A shorter array is fine,
  // down to an empty one, since the rights it does not reach are granted.
  const testing::ReadCase cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"one false", R"({"mayDelete":false})", ""},
      {"first of the array false", "[false]", ""},
      {"nine", "[true,true,true,true,true,true,true,false,true]", ""},
      {"ten", "[true,true,true,true,true,true,true,true,true,true]",
       "invalid length 10, expected fewer elements in array"},
      {"a right a number", R"({"maySubmit":1})", "invalid type: integer `1`, expected a boolean"},
  };
  testing::expect_reads<MailboxRights>(cases);
  EXPECT_EQ(*from_tree<MailboxRights>("{}"), MailboxRights{});
  // The unknown key mayAdmin is skipped, so just the denied right differs from the defaults.
  EXPECT_EQ(*from_tree<MailboxRights>(R"({"mayDelete":false,"mayAdmin":true})"), all_but_delete());
  // The eighth position is mayDelete. The array ends there, so the ninth right, maySubmit, is
  // granted by default.
  EXPECT_EQ(*from_tree<MailboxRights>("[true,true,true,true,true,true,true,false]"), all_but_delete());
  MailboxRights no_read;
  no_read.may_read_items = false;
  // A single element lands on the first right, mayReadItems.
  EXPECT_EQ(*from_tree<MailboxRights>("[false]"), no_read);
  // An absent myRights grants the same as an empty one.
  EXPECT_EQ(from_tree<JmapMailbox>(R"({"id":"a","name":"n"})")->my_rights,
            from_tree<JmapMailbox>(R"({"id":"a","name":"n","myRights":{}})")->my_rights);
}

// The store keeps the rights as text: it reads them with the same defaults
// and writes all nine in their order.
TEST(MailboxRights, StoredText) {
  EXPECT_EQ(*json::deserialize_record_from_text<MailboxRights>("{}"), MailboxRights{});
  EXPECT_EQ(*json::deserialize_record_from_text<MailboxRights>(R"({"mayDelete":false})"), all_but_delete());
  // A repeated key is an error, so neither value wins. Column 30 is the closing quote of the
  // second mayDelete.
  EXPECT_EQ(
      json::deserialize_record_from_text<MailboxRights>(R"({"mayDelete":false,"mayDelete":true})").error().display(),
      "duplicate field `mayDelete` at line 1 column 30");
  // The same ten-element array is reported differently by the two paths: the tree path gives its
  // length, the text path stops at what follows the ninth element.
  EXPECT_EQ(json::deserialize_record_from_text<MailboxRights>("[true,true,true,true,true,true,true,true,true,true]")
                .error()
                .message(),
            "trailing characters");
  // Granted rights are written out as true and not left to the defaults.
  const std::string written = *json::serialize_record_to_text(all_but_delete());
  EXPECT_EQ(written,
            R"({"mayReadItems":true,"mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,)"
            R"("mayCreateChild":true,"mayRename":true,"mayDelete":false,"maySubmit":true})");
  EXPECT_EQ(*json::deserialize_record_from_text<MailboxRights>(written), all_but_delete());
}

TEST(MailboxRole, Texts) {
  // Each pair is checked in both directions, so the text a role is written as also reads back as
  // that role.
  const std::pair<const char*, MailboxRole> roles[] = {
      {"inbox", MailboxRole::Inbox}, {"archive", MailboxRole::Archive},    {"drafts", MailboxRole::Drafts},
      {"sent", MailboxRole::Sent},   {"trash", MailboxRole::Trash},        {"junk", MailboxRole::Junk},
      {"all", MailboxRole::All},     {"important", MailboxRole::Important}};
  for (const auto& [text, role] : roles) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mailbox_role_from_text(text), role);
    EXPECT_EQ(mailbox_role_text(role), text);
  }
  // The match is exact, with no folding of case and no trimming. A text that matches no role gives
  // an empty result.
  for (const char* other : {"Inbox", " inbox", "inbox ", "", "flagged", "subscribed", "INBOX"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(mailbox_role_from_text(other).has_value());
  }
}

TEST(Mailbox, ConvertedFromTheServersMailbox) {
  auto m = from_tree<JmapMailbox>(
      R"({"id":"mb2","name":"Lists","parentId":"mb1","role":"junk","sortOrder":7,"totalEmails":9,"unreadEmails":4,
          "totalThreads":3,"unreadThreads":2,"isSubscribed":false,"myRights":{"mayDelete":false}})");
  ASSERT_TRUE(m.has_value());
  Mailbox out = to_mailbox("acc1", *m);
  // The thread counts 3 and 2 have no place in the converted mailbox; the numbers carried over are
  // the sort order 7 and the email counts 9 and 4. The account id comes from the caller, as the
  // server's object does not hold it.
  EXPECT_EQ(out, (Mailbox{"acc1", "mb2", "mb1", "Lists", MailboxRole::Junk, 7, 9, 4, false, all_but_delete()}));

  // The quotes are part of the first two strings, so null goes in as a JSON null. The server's
  // record keeps the role as text and reads all three; it is the conversion that leaves the role
  // empty.
  for (const char* role : {R"("Inbox")", R"("flagged")", "null"}) {
    SCOPED_TRACE(role);
    auto other = from_tree<JmapMailbox>(std::string(R"({"id":"mb3","name":"n","role":)") + role + "}");
    EXPECT_FALSE(to_mailbox("acc1", *other).role.has_value());
  }
}

// What the interface receives: every key, in this order, absent values null.
TEST(Mailbox, WrittenForTheInterface) {
  // The quotes inside the name check that it is escaped when written.
  Mailbox m{"acc1", "mb1", std::nullopt, "Inbox \"main\"", MailboxRole::Inbox, 1, 12, 3, true, all_but_delete()};
  EXPECT_EQ(
      *json::serialize_record_to_text(m),
      R"({"accountId":"acc1","id":"mb1","parentId":null,"name":"Inbox \"main\"","role":"inbox","sortOrder":1,)"
      R"("totalEmails":12,"unreadEmails":3,"isSubscribed":true,"myRights":{"mayReadItems":true,"mayAddItems":true,)"
      R"("mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,"mayCreateChild":true,"mayRename":true,)"
      R"("mayDelete":false,"maySubmit":true}})");
  // Swaps which of the two optional fields is set, so that both are seen once as a value and once
  // as null. Each search text runs on into the next key, which pins the order as well.
  m.role.reset();
  m.parent_id = "mb0";
  const std::string text = *json::serialize_record_to_text(m);
  EXPECT_NE(text.find(R"("parentId":"mb0","name")"), std::string::npos);
  EXPECT_NE(text.find(R"("role":null,"sortOrder")"), std::string::npos);
}

TEST(JmapMailbox, ReadsRealAndExampleReplies) {
  auto reply = json::deserialize_record_from_text<BatchResponse>(fixture("mailbox-get.response.json"));
  ASSERT_TRUE(reply.has_value());
  // Takes the same route as a live reply: the envelope is read first, then the response is looked
  // up by call id and method name.
  auto got = reply->get<JmapMailbox>("c0", "Mailbox/get");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_FALSE(got->list.empty());
  const JmapMailbox& inbox = got->list[0];
  EXPECT_EQ(inbox.name, "Inbox");
  EXPECT_EQ(inbox.role, std::optional<std::string>("inbox"));
  EXPECT_EQ(inbox.total_emails, 3241u);
  EXPECT_EQ(inbox.total_threads, 1918u);
  EXPECT_FALSE(inbox.my_rights.may_delete);
  EXPECT_FALSE(inbox.my_rights.may_rename);
  EXPECT_TRUE(inbox.my_rights.may_submit);
  // Each has_value() adds 0 or 1, so this counts the mailboxes with a parent. It would stay 0 if
  // parentId were lost in reading.
  std::size_t children = 0;
  for (const auto& m : got->list) children += m.parent_id.has_value();
  EXPECT_GT(children, 0u);

  // Reads the arguments directly as a GetResponse, without the lookup by call id.
  auto example = json::deserialize_record_from_value<GetResponse<JmapMailbox>>(
      testing::first_arguments("rfc8621-mailbox-get.json"));
  ASSERT_TRUE(example.has_value()) << example.error().display();
  ASSERT_EQ(example->list.size(), 2u);
  // The example inbox denies renaming as well as deleting.
  MailboxRights inbox_rights = all_but_delete();
  inbox_rights.may_rename = false;
  EXPECT_EQ(example->list[0], (JmapMailbox{"MB23cfa8094c0f41e6", "Inbox", std::nullopt, "inbox", 10, 16307, 13905, 5833,
                                           5128, true, inbox_rights}));
  // The second mailbox has no role and all rights, so it covers the defaults that the inbox does
  // not.
  EXPECT_EQ(to_mailbox("u33084183", example->list[1]),
            (Mailbox{"u33084183", "MB674cc24095db49ce", std::nullopt, "Important mail", std::nullopt, 1, 1, 0, true,
                     MailboxRights{}}));
}

TEST(JmapThread, Reads) {
  // emailIds may be absent but not null, and one element of the wrong type, the 7 after "M1",
  // fails the whole record.
  const testing::ReadCase cases[] = {
      {"only id", R"({"id":"t1"})", ""},
      {"no id", R"({"emailIds":[]})", "missing field `id`"},
      {"ids null", R"({"id":"t1","emailIds":null})", "invalid type: null, expected a sequence"},
      {"id a number", R"({"id":"t1","emailIds":["M1",7]})", "invalid type: integer `7`, expected a string"},
      {"empty array", "[]", "invalid length 0, expected struct JmapThread with 2 elements"},
      {"positional", R"(["t1",["M1"]])", ""},
  };
  testing::expect_reads<JmapThread>(cases);
  // An absent emailIds gives an empty list.
  EXPECT_EQ(*from_tree<JmapThread>(R"({"id":"t1"})"), (JmapThread{"t1", {}}));

  auto example = json::deserialize_record_from_value<GetResponse<JmapThread>>(
      testing::first_arguments("rfc8621-thread-get.json"));
  ASSERT_TRUE(example.has_value());
  EXPECT_EQ(example->list, (std::vector<JmapThread>{{"f123u4", {"eaa623", "f782cbb"}}, {"f41u44", {"82cf7bb"}}}));

  auto reply = json::deserialize_record_from_text<BatchResponse>(fixture("real-thread-get.response.json"));
  auto real = reply->get<JmapThread>("c0", "Thread/get");
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ(real->list.size(), 50u);
  // The comparison is of whole vectors, so the ids must also keep their order.
  EXPECT_EQ(real->list[0].email_ids,
            (std::vector<std::string>{"M9136bd631db4edaf6c367cd6", "M0d5b2087218d38db6007f1a4"}));
}

}  // namespace
}  // namespace vantle::jmap
