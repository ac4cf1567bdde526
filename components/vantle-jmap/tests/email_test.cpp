// E-mails, body parts, body values and addresses read from the value tree,
// as the Email/get parser reads them.
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include <vantle/jmap/email.hpp>
#include <vantle/jmap/get.hpp>
#include <vantle/jmap/responses.hpp>

#include "object_test_support.hpp"

namespace vantle::jmap {
namespace {

using testing::error_of;
using testing::fixture;
using testing::from_tree;
using testing::tree;

// These four members are the ones a read cannot do without; other cases in this file drop them one
// by one and get a missing-field error. The remaining twenty keys may be left out.
constexpr const char* kMinimal = R"({"id":"M1","blobId":"B1","threadId":"T1","receivedAt":"2024-01-01T00:00:00Z"})";

// An e-mail object with every one of the 24 keys set, to which a case adds
// or replaces one member.
std::string full_email(std::string_view key = {}, std::string_view value = {}) {
  // The base object must itself read without fault, so that a case which swaps one member sees the
  // fault of that member and of nothing else.
  json::Object o = *tree(R"({"id":"M1","blobId":"B1","threadId":"T1","mailboxIds":{"mb1":true},
      "keywords":{"$seen":true},"size":12,"receivedAt":"2024-01-01T00:00:00Z","sentAt":"2024-01-01T00:00:00Z",
      "subject":"s","preview":"p","messageId":["m@x"],"inReplyTo":["i@x"],"references":["r@x"],
      "sender":[{"email":"a@x"}],"from":[{"email":"a@x"}],"to":[{"email":"b@x"}],"cc":[],"bcc":[],
      "replyTo":[],"hasAttachment":true,"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
      "attachments":[],"bodyValues":{"1":{"value":"v"}}})")
                        .if_object();
  // The value is JSON text and not a plain string: "null" gives the JSON null, and an empty string
  // has to be passed with its own quotes. Replacing the member in the object, instead of appending
  // to the text, keeps the key from appearing twice. With no key the base object is returned as it
  // is.
  if (!key.empty()) o.insert_or_assign(std::string(key), tree(value));
  // Written back to text because the helpers that read a record take text as their input.
  return *json::write(json::Value(std::move(o)));
}

// Comparing with a default-constructed record in which only the four required members are set
// shows that an absent key leaves its member at the default. A default changed in the record
// changes both sides alike, so this test does not notice it.
TEST(JmapEmail, MinimalObjectTakesAbsentValues) {
  auto e = from_tree<JmapEmail>(kMinimal);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  JmapEmail expected;
  expected.id = "M1";
  expected.blob_id = "B1";
  expected.thread_id = "T1";
  expected.received_at = "2024-01-01T00:00:00Z";
  EXPECT_EQ(*e, expected);
  // The comparison above would also hold if the defaults were engaged optionals, so the twelve
  // nullable members are checked to be empty here.
  EXPECT_FALSE(e->subject || e->sent_at || e->preview || e->message_id || e->in_reply_to || e->references ||
               e->sender || e->from || e->to || e->cc || e->bcc || e->reply_to);

  // A received-at text that is no date is not this record's business.
  EXPECT_EQ(from_tree<JmapEmail>(R"({"id":"M1","blobId":"B1","threadId":"T1","receivedAt":"yesterday"})")->received_at,
            "yesterday");
}

// The keys come from the record's own field table and are sorted into two hand-written lists. A
// field added to the record therefore breaks this test until someone decides whether null is
// allowed for it.
TEST(JmapEmail, NullIsAcceptedForExactlyTheTwelveOptionalKeys) {
  const std::set<std::string> optional = {"sentAt", "subject", "preview", "messageId", "inReplyTo", "references",
                                          "sender", "from",    "to",      "cc",        "bcc",       "replyTo"};
  // The error for null under each of the other twelve keys.
  const std::map<std::string, std::string> refused = {{"id", "a string"},
                                                      {"blobId", "a string"},
                                                      {"threadId", "a string"},
                                                      {"receivedAt", "a string"},
                                                      {"mailboxIds", "a map"},
                                                      {"keywords", "a map"},
                                                      {"size", "u64"},
                                                      {"hasAttachment", "a boolean"},
                                                      {"textBody", "a sequence"},
                                                      {"htmlBody", "a sequence"},
                                                      {"attachments", "a sequence"},
                                                      {"bodyValues", "a map"}};
  // Twelve nullable keys and twelve others make 24; a new field stops the test here, before the
  // loop looks up a key that neither list holds.
  ASSERT_EQ(json::field_count<JmapEmail>, 24u);
  std::vector<std::string_view> keys;
  // The field index arrives as a template argument because field_at needs it as one. The keys are
  // collected first and checked in a plain loop afterwards, since the ASSERT macros return without
  // a value and would not compile inside a lambda that returns bool.
  json::for_each_field<JmapEmail>([&]<std::size_t I>() {
    keys.push_back(json::field_at<JmapEmail, I>.key);
    return true;
  });
  std::size_t seen = 0;
  for (std::string_view key : keys) {
    SCOPED_TRACE(std::string(key));
    ++seen;
    // The other 23 members keep their good values, so an error can come from the null alone.
    auto e = from_tree<JmapEmail>(full_email(key, "null"));
    if (optional.contains(std::string(key))) {
      ASSERT_TRUE(e.has_value()) << e.error().display();
    } else {
      ASSERT_FALSE(e.has_value());
      // The map's at() throws for a key in neither list, which fails the test instead of passing
      // over the key.
      EXPECT_EQ(e.error().display(), "invalid type: null, expected " + refused.at(std::string(key)));
    }
  }
  // Guards against a loop that passes because it ran too few times: 12 + 12 keys must have been
  // tried.
  EXPECT_EQ(seen, optional.size() + refused.size());

  // Null and an empty list are kept apart: null leaves the optional empty, while [] gives an
  // engaged optional holding no address. The same goes for the empty subject below, which is
  // present with no characters.
  auto nulls = from_tree<JmapEmail>(full_email("cc", "null"));
  EXPECT_FALSE(nulls->cc.has_value());
  auto empty = from_tree<JmapEmail>(full_email("cc", "[]"));
  ASSERT_TRUE(empty->cc.has_value());
  EXPECT_TRUE(empty->cc->empty());
  EXPECT_EQ(from_tree<JmapEmail>(full_email("subject", R"("")"))->subject, std::optional<std::string>(""));
}

// Each case puts one bad value into an otherwise good e-mail and pins the exact wording, including
// whether the fault counts as one of type or one of value.
TEST(JmapEmail, FaultsOfMembers) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* error;
  };
  // How a number is written decides its kind. 1024.0 and 1e3 are whole but count as floating
  // point, and 1e3 is shown as 1000.0. -1 is an integer out of range, hence "invalid value".
  // 18446744073709551616 is 2^64, one more than u64 holds, so it becomes floating point and fails
  // by type.
  const Case cases[] = {
      {"size with a fraction", "size", "1024.0", "invalid type: floating point `1024.0`, expected u64"},
      {"size with an exponent", "size", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"size negative", "size", "-1", "invalid value: integer `-1`, expected u64"},
      {"size beyond 64 bits", "size", "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"keyword not a boolean", "keywords", R"({"$seen":1})", "invalid type: integer `1`, expected a boolean"},
      {"mailbox id null", "mailboxIds", R"({"mb1":null})", "invalid type: null, expected a boolean"},
      {"subject a number", "subject", "5", "invalid type: integer `5`, expected a string"},
      {"text body an object", "textBody", "{}", "invalid type: map, expected a sequence"},
      {"message id not a string", "messageId", "[7]", "invalid type: integer `7`, expected a string"},
      {"part null", "htmlBody", "[null]", "invalid type: null, expected struct JmapBodyPart"},
      {"body value without value", "bodyValues", R"({"1":{}})", "missing field `value`"},
      {"address without email", "from", R"([{"name":"A"}])", "missing field `email`"},
      {"address null", "to", "[null]", "invalid type: null, expected struct JmapEmailAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<JmapEmail>(full_email(c.key, c.value)), c.error);
  }

  // 2^64 - 1 is the largest size that fits; it must come through to the last digit, which a detour
  // through a double would lose.
  auto e = from_tree<JmapEmail>(full_email("size", "18446744073709551615"));
  EXPECT_EQ(e->size, 18446744073709551615ull);
  EXPECT_EQ(from_tree<JmapEmail>(full_email("size", "0"))->size, 0u);
  // The new object replaces the whole keywords member, and a keyword set to false stays in the map
  // as false instead of being dropped.
  auto kw = from_tree<JmapEmail>(full_email("keywords", R"({"$seen":true,"$flagged":false})"));
  EXPECT_EQ(kw->keywords, (std::map<std::string, bool>{{"$flagged", false}, {"$seen", true}}));
}

// Two orders meet here. Faults of members that are present come first, taken in ascending key
// order; missing keys are looked at afterwards, in the order of the record's fields. An object
// with only id and threadId lacks both blobId and receivedAt, and blobId is named because its
// field comes first.
TEST(JmapEmail, WhichFaultIsReported) {
  const testing::ReadCase cases[] = {
      {"missing in declaration order", R"({"id":"M1","threadId":"T1"})", "missing field `blobId`"},
      {"id before receivedAt", R"({"blobId":"B1","threadId":"T1"})", "missing field `id`"},
      {"only receivedAt missing", R"({"id":"M1","blobId":"B1","threadId":"T1"})", "missing field `receivedAt`"},
      // size sorts before textBody: the smaller key's fault is the one reported.
      {"smallest key first", R"({"id":"M1","blobId":"B1","threadId":"T1","receivedAt":"r","textBody":null,"size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"type fault before missing key", R"({"id":"M1","subject":5})", "invalid type: integer `5`, expected a string"},
      {"letter case differs", R"({"id":"M1","BlobId":"B1","threadId":"T1","receivedAt":"r"})",
       "missing field `blobId`"},
      {"not an object", "null", "invalid type: null, expected struct JmapEmail"},
      {"a string", R"("M1")", R"(invalid type: string "M1", expected struct JmapEmail)"},
  };
  // An empty error text in a ReadCase stands for a read that succeeds, as in the array cases
  // below.
  testing::expect_reads<JmapEmail>(cases);
}

// Keys match by exact letter case, so "Subject" is an unknown key and its number causes no type
// fault. Unknown values are skipped whatever their shape or depth.
TEST(JmapEmail, UnknownKeysAreSkippedAndTheLaterDuplicateWins) {
  auto e = from_tree<JmapEmail>(
      R"({"id":"M1","blobId":"B1","threadId":"T1","receivedAt":"r","Subject":5,"x":null,
          "header:List-Post:asURLs":[{"deep":[[[]]]}],"bodyStructure":{"subParts":7},
          "subject":"first","subject":"second"})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  // Reading through the tree lets the second of two equal keys win. The reply envelope, read
  // straight from text, refuses a repeated sessionState instead.
  EXPECT_EQ(e->subject, std::optional<std::string>("second"));
}

// A record may also come as an array whose elements follow the field order. Trailing fields may be
// left out as long as each of them has a default.
TEST(JmapEmail, ArrayForm) {
  // The length in the error is the index of the first missing field that has no default, not the
  // number of elements given. With three elements, mailboxIds, keywords and size take their
  // defaults and receivedAt at index 6 is the first that cannot, so the error says 6; five
  // elements end at the same place. Elements are read before the count is judged, so -3 is
  // reported although that array also has a 25th element.
  const testing::ReadCase cases[] = {
      {"empty", "[]", "invalid length 0, expected struct JmapEmail with 24 elements"},
      {"two", R"(["M1","B1"])", "invalid length 2, expected struct JmapEmail with 24 elements"},
      {"three", R"(["M1","B1","T1"])", "invalid length 6, expected struct JmapEmail with 24 elements"},
      {"five", R"(["M1","B1","T1",{},{}])", "invalid length 6, expected struct JmapEmail with 24 elements"},
      {"seven", R"(["M1","B1","T1",{},{},3,"r"])", ""},
      {"all 24",
       R"(["M1","B1","T1",{},{},3,"r",null,"s",null,null,null,null,null,null,null,null,null,null,true,[],[],[],{}])",
       ""},
      {"25",
       R"(["M1","B1","T1",{},{},3,"r",null,"s",null,null,null,null,null,null,null,null,null,null,true,[],[],[],{},0])",
       "invalid length 25, expected fewer elements in array"},
      {"element fault before length",
       R"(["M1","B1","T1",{},{},-3,"r",null,"s",null,null,null,null,null,null,null,null,null,null,true,[],[],[],{},0])",
       "invalid value: integer `-3`, expected u64"},
  };
  testing::expect_reads<JmapEmail>(cases);
  // Seven elements are the shortest array that reads, because receivedAt is the seventh field;
  // what follows it stays at its defaults.
  auto seven = from_tree<JmapEmail>(R"(["M1","B1","T1",{},{},3,"r"])");
  EXPECT_EQ(seven->size, 3u);
  EXPECT_EQ(seven->received_at, "r");
  EXPECT_FALSE(seven->subject.has_value());
  EXPECT_TRUE(seven->text_body.empty());
}

// A list is read whole or not at all: one e-mail that does not read fails the list, and the good
// ones around it are not handed out.
TEST(JmapEmail, OneBadEmailFailsTheList) {
  using List = std::vector<JmapEmail>;
  // A std::string is needed here, as the + below cannot join two C string literals and pointers.
  const std::string good = kMinimal;
  EXPECT_EQ(error_of<List>("[" + good + R"(,{"id":"M2","blobId":"B2","receivedAt":"r"},)" + good + "]"),
            "missing field `threadId`");
  EXPECT_EQ(error_of<List>("[" + good + ",null]"), "invalid type: null, expected struct JmapEmail");
  // A single object is not taken as a list of one.
  EXPECT_EQ(error_of<List>(good), "invalid type: map, expected a sequence");
  EXPECT_EQ(from_tree<List>("[" + good + "," + good + "]")->size(), 2u);
}

// No member of a body part is required, so both {} and [] read as a default part. That does not
// make every member nullable: size may be absent, yet null for it is refused, while partId, blobId
// and type accept null.
TEST(JmapBodyPart, Reads) {
  const testing::ReadCase cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"multipart container", R"({"partId":null,"blobId":null,"type":"multipart/mixed","subParts":[{}]})", ""},
      {"size null", R"({"size":null})", "invalid type: null, expected u64"},
      {"size fractional", R"({"size":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"size negative", R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {"type a number", R"({"type":1})", "invalid type: integer `1`, expected a string"},
      {"nine elements", R"([null,null,0,null,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct JmapBodyPart"},
  };
  testing::expect_reads<JmapBodyPart>(cases);
  EXPECT_EQ(*from_tree<JmapBodyPart>("{}"), JmapBodyPart{});
  EXPECT_EQ(*from_tree<JmapBodyPart>("[]"), JmapBodyPart{});
  // Members RFC 8621 defines but the record does not keep, and a key that
  // differs in letter case, are skipped.
  auto p = from_tree<JmapBodyPart>(
      R"({"PartId":"1","headers":[{"name":"X","value":"y"}],"language":["en"],"location":null,"size":10})");
  // "PartId" did not count as partId, and skipping it did not stop the members after it from being
  // read, as the size shows.
  EXPECT_FALSE(p->part_id.has_value());
  EXPECT_EQ(p->size, 10u);
  // Eight elements fill the eight members. The expected value is an aggregate, which is filled in
  // declaration order, so a field table in another order would put a text into the wrong member
  // and show up here.
  auto positional = from_tree<JmapBodyPart>(R"(["1","B1",7,"text/plain",null,"utf-8","inline","c@x"])");
  EXPECT_EQ(*positional, (JmapBodyPart{"1", "B1", 7, "text/plain", std::nullopt, "utf-8", "inline", "c@x"}));
}

// Only value is required. The two flags default to false when absent, but null for a flag is a
// type fault.
TEST(JmapBodyValue, Reads) {
  const testing::ReadCase cases[] = {
      {"only value", R"({"value":"v"})", ""},
      {"only a flag", R"({"isTruncated":true})", "missing field `value`"},
      {"value null", R"({"value":null})", "invalid type: null, expected a string"},
      {"flag null", R"({"value":"v","isEncodingProblem":null})", "invalid type: null, expected a boolean"},
      {"one-element array", R"(["v"])", ""},
      {"empty array", "[]", "invalid length 0, expected struct JmapBodyValue with 3 elements"},
      {"four elements", R"(["v",false,false,1])", "invalid length 4, expected fewer elements in array"},
  };
  testing::expect_reads<JmapBodyValue>(cases);
  EXPECT_EQ(*from_tree<JmapBodyValue>(R"(["v"])"), (JmapBodyValue{"v", false, false}));
  // The third member is the truncation flag, the second the encoding flag. Both are booleans, so
  // mixing them up would compile; setting just one of them tells them apart.
  EXPECT_EQ(*from_tree<JmapBodyValue>(R"({"value":"v","isTruncated":true})"), (JmapBodyValue{"v", false, true}));

  auto e = from_tree<JmapEmail>(
      full_email("bodyValues", R"({"2":{"value":"b"},"10":{"value":"c"},"1":{"value":"a"}})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : e->body_values) keys.push_back(k);
  // The map sorts its keys as strings, which puts "10" between "1" and "2". The order of the parts
  // has to be taken from the body lists and not from this map.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "2"}));
}

// An address read by itself must have a text as its email. The null email that a list tolerates is
// an error here, so the leniency belongs to the list and not to the address.
TEST(JmapEmailAddress, ReadAlone) {
  // In array form the name comes first and the email second. An empty array is reported with
  // length 1 and not 0, because the name at index 0 may be missing and the email at index 1 is the
  // first field that may not.
  const testing::ReadCase cases[] = {
      {"only email", R"({"email":"a@x"})", ""},
      {"name null", R"({"name":null,"email":"a@x"})", ""},
      {"email null", R"({"name":"A","email":null})", "invalid type: null, expected a string"},
      {"email a number", R"({"email":5})", "invalid type: integer `5`, expected a string"},
      {"only name", R"({"name":"A"})", "missing field `email`"},
      // email sorts before name, so its fault is the one reported.
      {"two faults", R"({"name":5,"email":null})", "invalid type: null, expected a string"},
      {"pair", R"(["A","a@x"])", ""},
      {"one element", R"(["A"])", "invalid length 1, expected struct JmapEmailAddress with 2 elements"},
      {"no element", "[]", "invalid length 1, expected struct JmapEmailAddress with 2 elements"},
      {"three elements", R"(["A","a@x","z"])", "invalid length 3, expected fewer elements in array"},
  };
  testing::expect_reads<JmapEmailAddress>(cases);
  EXPECT_EQ(*from_tree<JmapEmailAddress>(R"(["A","a@x"])"), (JmapEmailAddress{"A", "a@x"}));
  EXPECT_EQ(*from_tree<JmapEmailAddress>(R"({"email":"a@x"})"), (JmapEmailAddress{std::nullopt, "a@x"}));
}

// An empty group ("undisclosed-recipients:;") comes as an address with a
// null email: it leaves its list, and the e-mail still reads.
TEST(JmapEmailAddress, GroupWithoutAddressLeavesTheList) {
  auto reply = json::deserialize_record_from_text<BatchResponse>(fixture("email-group-addresses.response.json"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // The lookup takes the call id together with the method name, then reads the arguments of that
  // response as a typed list.
  auto got = reply->get<JmapEmail>("c1", "Email/get");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->list.size(), 2u);
  const JmapEmail& newsletter = got->list[0];
  // The group was the only entry that could have filled this list, and the list stays present once
  // it is gone: "to" is engaged and empty, not absent.
  ASSERT_TRUE(newsletter.to.has_value());
  EXPECT_TRUE(newsletter.to->empty());
  EXPECT_EQ(newsletter.from, (AddressList{{{"Newsletter", "news@lists.example.test"}}}));
  const JmapEmail& notes = got->list[1];
  // A missing name does not remove an address; only a null email does, so Bob stays without a
  // name.
  EXPECT_EQ(notes.to, (AddressList{{{"Alice", "alice@example.test"}, {std::nullopt, "bob@example.test"}}}));
  // The expected value is an engaged list with no entries, which an absent cc would not equal.
  EXPECT_EQ(notes.cc, AddressList(std::vector<JmapEmailAddress>{}));

  struct Case {
    const char* name;
    const char* list;
    const char* error;
  };
  // Only an email that is present and null drops its entry. An absent email, one of the wrong
  // type, a null entry or an array too short to reach the email still fails the whole e-mail, as
  // does a value that is no list.
  const Case cases[] = {
      {"positional group", R"([["Team",null],["B","b@x"]])", ""},
      {"email absent", R"([{"email":"a@x"},{"name":"Team"},{"email":"c@x"}])", "missing field `email`"},
      {"email a number", R"([{"email":5}])", "invalid type: integer `5`, expected a string"},
      {"element null", R"([{"email":"a@x"},null])", "invalid type: null, expected struct JmapEmailAddress"},
      {"one-element array", R"([["Team"]])", "invalid length 1, expected struct JmapEmailAddress with 2 elements"},
      {"not a list", R"({"email":"a@x"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = full_email("bcc", c.list);
    EXPECT_EQ(error_of<JmapEmail>(text), c.error);
    // The text reader of the list keeps the same rules.
    auto direct = json::deserialize_record_from_text<JmapEmail>(text);
    // message() is compared here because the display text of an error from the text reader also
    // carries a line and column, which the tree reader has no way to give.
    EXPECT_EQ(direct ? std::string() : direct.error().message(), c.error);
  }
  auto positional = from_tree<JmapEmail>(full_email("bcc", R"([["Team",null],["B","b@x"]])"));
  // The entry that follows the dropped group is kept, so the list closes up and B becomes its
  // first address.
  EXPECT_EQ(positional->bcc, (AddressList{{{"B", "b@x"}}}));
}

// Checks the typed reader on a recorded reply by reading the same response a second time as plain
// JSON values and comparing the two, e-mail by e-mail.
TEST(JmapEmail, ReadsTheRealWindow) {
  auto reply = json::deserialize_record_from_text<BatchResponse>(fixture("real-email-window.response.json"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  auto got = reply->get<JmapEmail>("c1", "Email/get");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->list.size(), 500u);

  // An oracle from the same reply taken whole.
  auto whole = reply->get<json::Value>("c1", "Email/get");
  // The second read works because get leaves the arguments in the reply; had the first one moved
  // them out, there would be nothing left to compare with.
  ASSERT_TRUE(whole.has_value());
  for (std::size_t i = 0; i < got->list.size(); ++i) {
    const JmapEmail& e = got->list[i];
    const json::Value& v = whole->list[i];
    SCOPED_TRACE(e.id);
    // Here and below the result of find is used without a check, so the recorded reply must hold
    // these keys in each e-mail. A key that is absent gives a null pointer and ends the run
    // instead of failing one case.
    EXPECT_EQ(e.id, *v.find("id")->if_string());
    EXPECT_EQ(e.size, *v.find("size")->if_u64());
    EXPECT_EQ(e.keywords.size(), v.find("keywords")->if_object()->size());
    EXPECT_EQ(e.attachments.size(), v.find("attachments")->if_array()->size());
    // The server sends null for a header the message does not have, so the key is present and only
    // its value tells whether the optional is filled.
    EXPECT_EQ(e.cc.has_value(), !v.find("cc")->is_null());
    EXPECT_EQ(e.in_reply_to.has_value(), !v.find("inReplyTo")->is_null());
    // Not asked for: absent.
    EXPECT_FALSE(e.bcc.has_value());
    EXPECT_TRUE(e.body_values.empty());
  }
}

TEST(JmapEmail, BodyPartsOfRealBodyFetches) {
  // These fetches asked only for body properties: without blobId, threadId
  // and receivedAt the reply cannot be read as e-mails...
  for (const char* name : {"real-email-body-html.response.json", "real-email-body-attachment.response.json"}) {
    SCOPED_TRACE(name);
    auto reply = json::deserialize_record_from_text<BatchResponse>(fixture(name));
    ASSERT_TRUE(reply.has_value());
    auto got = reply->get<JmapEmail>("c0", "Email/get");
    ASSERT_FALSE(got.has_value());
    // The message names the method before the cause. Missing keys are reported in field order, so
    // blobId hides that threadId and receivedAt are missing too.
    EXPECT_EQ(got.error().message(), "cannot decode Email/get response: missing field `blobId`");
  }
  // ...while their parts and values read, with nulls as no value and the
  // language and location members skipped.
  json::Value args = testing::first_arguments("real-email-body-attachment.response.json");
  // The first e-mail is moved out of the arguments, and its members are moved out of it in turn
  // below; each may be used only once after that.
  json::Value email = std::move(args.if_object()->find("list")->if_array()->front());
  auto attachments = json::deserialize_record_from_value<std::vector<JmapBodyPart>>(
      std::move(*email.find("attachments")));
  ASSERT_TRUE(attachments.has_value());
  // The two empty members stand for values that were null or absent in the reply; the record does
  // not tell these apart.
  EXPECT_EQ(*attachments,
            (std::vector<JmapBodyPart>{{"2", "Gd45966b2d9e623e422acbc1010e143819d8c45da", 23658, "image/png",
                                        "IMG_9894.png", std::nullopt, "attachment", std::nullopt}}));
  auto values = json::deserialize_record_from_value<std::map<std::string, JmapBodyValue>>(
      std::move(*email.find("bodyValues")));
  ASSERT_TRUE(values.has_value());
  // JSON cannot hold a raw line break inside a string, so the newlines in this ending also show
  // that the escapes were decoded.
  EXPECT_TRUE(values->at("1").value.ends_with("Best,\nAlice Example\n"));

  json::Value html = testing::first_arguments("real-email-body-html.response.json");
  json::Value html_email = std::move(html.if_object()->find("list")->if_array()->front());
  auto html_parts = json::deserialize_record_from_value<std::vector<JmapBodyPart>>(
      std::move(*html_email.find("htmlBody")));
  ASSERT_TRUE(html_parts.has_value());
  ASSERT_EQ(html_parts->size(), 1u);
  EXPECT_EQ(html_parts->front().type, std::optional<std::string>("text/html"));
  // The size is the number stated by the server for the part; it is not computed from the body
  // value.
  EXPECT_EQ(html_parts->front().size, 20709u);
}

TEST(JmapEmail, ExampleObjectsOfTheMailStandard) {
  // The Email/get example asks for neither blobId nor the other body lists:
  // the record cannot take it, while its parts and values read.
  json::Value args = testing::first_arguments("rfc8621-email-get.json");
  // The arguments are passed as a copy, since the list is taken out of them again a few lines
  // further down.
  auto as_emails = json::deserialize_record_from_value<GetResponse<JmapEmail>>(args);
  ASSERT_FALSE(as_emails.has_value());
  // The display text has no line and column here because the record was read from a tree.
  EXPECT_EQ(as_emails.error().display(), "missing field `blobId`");
  json::Value email = std::move(args.if_object()->find("list")->if_array()->front());
  auto html = json::deserialize_record_from_value<std::vector<JmapBodyPart>>(std::move(*email.find("htmlBody")));
  const auto none = std::nullopt;
  EXPECT_EQ(*html, (std::vector<JmapBodyPart>{{"1", "B841623871", 283331, "text/html", none, none, none, none},
                                              {"2", "B319437193", 10343, "text/plain", none, none, none, none}}));
  auto values = json::deserialize_record_from_value<std::map<std::string, JmapBodyValue>>(
      std::move(*email.find("bodyValues")));
  EXPECT_EQ(values->at("1"), (JmapBodyValue{"<html><body><p>Hello ...", false, true}));

  // The body-structure example: the tree itself is skipped, the three flat
  // lists keep the order the server gave.
  auto e = from_tree<JmapEmail>(fixture("rfc8621-email-body-structure.json"));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  // Reduces a list to its part ids so that order and membership can be compared at a glance; a
  // part without an id would show as "-".
  auto ids = [](const std::vector<JmapBodyPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.part_id.value_or("-"));
    return out;
  };
  // The lists overlap: parts 1 and 10 are in both the text and the HTML body, and part 3 is a text
  // body part as well as an attachment. Code that walks all three lists meets such a part more
  // than once.
  EXPECT_EQ(ids(e->text_body), (std::vector<std::string>{"1", "2", "3", "4", "10"}));
  EXPECT_EQ(ids(e->html_body), (std::vector<std::string>{"1", "5", "10"}));
  EXPECT_EQ(ids(e->attachments), (std::vector<std::string>{"3", "6", "7", "8", "9"}));
  // Index 0 of the attachments is part 3 and index 2 is part 7, by the ids checked just above.
  EXPECT_EQ(e->attachments[0].cid, std::optional<std::string>("c3@example.com"));
  EXPECT_EQ(e->attachments[2].disposition, std::optional<std::string>("attachment"));
  std::vector<std::string> value_keys;
  for (const auto& [k, v] : e->body_values) value_keys.push_back(k);
  // String order again, so "10" comes second, although part 10 is last in both body lists.
  EXPECT_EQ(value_keys, (std::vector<std::string>{"1", "10", "2", "4", "5"}));
  EXPECT_TRUE(e->body_values.at("10").is_encoding_problem);
  EXPECT_EQ(e->keywords, (std::map<std::string, bool>{{"$flagged", false}, {"$seen", true}}));
  EXPECT_EQ(e->to, (AddressList{{{std::nullopt, "jane@example.com"}}}));
  EXPECT_FALSE(e->in_reply_to.has_value());
}

}  // namespace
}  // namespace vantle::jmap
