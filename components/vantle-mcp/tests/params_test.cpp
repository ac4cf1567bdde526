// Reading tool arguments into their records and the published schemas.
#include <vantle/mcp/params.hpp>

#include <gtest/gtest.h>

#include <vantle/json/text.hpp>

namespace vantle::mcp {
namespace {

// Feeds JSON texts to the parameter readers and compares messages, values and written schemas with
// exact strings. A text becomes an optional object here, goes through extract_params, and
// read_error reduces the outcome to one string that a table can hold. The schema tests write the
// published schema as text and search it, so they depend on key order and spacing. The literals
// must be valid JSON with an object at the top, since the parse result is dereferenced directly.
std::optional<json::Object> args(std::string_view text) { return *json::parse(text)->if_object(); }

// An empty string means the read succeeded, so a row expecting "" expects no fault. The code is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value.
template <class T>
std::string read_error(std::string_view text) {
  auto r = extract_params<T>(args(text));
  if (r) return "";
  EXPECT_EQ(r.error().code, invalid_params);
  return r.error().message;
}

std::string schema_text(const std::shared_ptr<const json::Value>& s) { return *json::write(*s); }

// The first fault in the record's order, in words that say what to change.
TEST(Params, ReadingRules) {
  // One message covers a wrong type, a fraction and a number out of range.
  const std::string page = "limit must be a whole number from 1 to 100";
  // Builds ids "0" to "1000", which makes 1001, one over the limit.
  const std::string ids1001 = [] {
    std::string a = R"({"account_id":"a","email_ids":[)";
    // The first id gets no comma before it; each later one does.
    for (int i = 0; i < 1001; ++i) a += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    return a + "]}";
  }();
  const std::string ids1000 = [&] {
    std::string a = ids1001;
    // Cuts the last id together with its comma: one comma, two quotes and four digits make 7
    // characters. Ids "0" to "999" remain, exactly 1000.
    return a.erase(a.rfind(",\"1000\""), 7);
  }();
  // The reads run while the table is being built, so a wrong error code is reported there, before
  // the loop compares any message.
  struct Case {
    std::string error;
    std::string got;
  };
  // Faults follow the record's order, not the text's: mailbox_id 7 written before account_id true
  // still reports account_id. Null counts as left out, so it passes for limit but makes account_id
  // "required". Numbers go by value: 1e2 is 100 and passes, 1e3 is 1000 and fails. 4294967296 is
  // one more than 32 bits can hold and must be refused, not wrapped to 0. Unknown keys such as
  // extra pass here; unknown_parameter_fault is what reports them.
  const Case cases[] = {
      {"", read_error<ListContactsParams>("{}")},
      {"", read_error<ListCalendarEventsParams>("{}")},
      {"", read_error<TriagePromptArgs>("{}")},
      {"account_id is required (a text)", read_error<ListThreadsParams>("{}")},
      {"", read_error<ListThreadsParams>(R"({"account_id":"a","mailbox_id":"m","limit":null,"extra":7})")},
      {"account_id is required (a text)", read_error<ListThreadsParams>(R"({"limit":-1})")},
      {page, read_error<ListThreadsParams>(R"({"account_id":"a","mailbox_id":"m","limit":-1})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":4294967296})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":25.0})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":1e2})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":1e3})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":2.5})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":0.0})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":"25"})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":4294967295})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":0})")},
      {page, read_error<SearchParams>(R"({"query":"","limit":101})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":1})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":100})")},
      {"account_id is required (a text)", read_error<ListMailboxesParams>(R"({"Account_ID":"a"})")},
      {"account_id is required (a text)", read_error<ListMailboxesParams>(R"({"account_id":null})")},
      {"account_id must be a text", read_error<ListMailboxesParams>(R"({"account_id":42})")},
      {"", read_error<ListMailboxesParams>(R"({"account_id":"a","extra":[1,2]})")},
      {"unread_only must be true or false",
       read_error<ListMessagesParams>(R"({"account_id":"a","mailbox_id":"m","unread_only":"true"})")},
      {"account_id must be a text", read_error<ListMessagesParams>(R"({"mailbox_id":7,"account_id":true})")},
      {"thread_id is required (a text)", read_error<GetThreadParams>(R"({"account_id":"a"})")},
      {"account_id is required (a text)", read_error<DraftParams>("{}")},
      {"subject is required (a text)", read_error<DraftParams>(R"({"account_id":"a","to":[]})")},
      {"to must be a list of texts",
       read_error<DraftParams>(R"({"account_id":"a","to":"x@y","subject":"s","body_text":"b"})")},
      {"", read_error<DraftParams>(
               R"({"account_id":"a","to":[],"bcc":["b@c"],"subject":"s","body_text":"b","attachments":{}})")},
      {"account_id is required (a text)", read_error<DraftParams>(R"({"cc":5,"subject":5})")},
      {"to must be a list of texts", read_error<DraftParams>(R"({"account_id":"a","to":5})")},
      {"thread_ids must be a list of texts", read_error<TrashThreadsParams>(R"({"account_id":"a","thread_ids":[7]})")},
      {"thread_ids must hold from 1 to 1000 ids; it holds 0",
       read_error<TrashThreadsParams>(R"({"account_id":"a","thread_ids":[]})")},
      {"spam must be true or false",
       read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":["t"],"spam":"true"})")},
      {"spam is required (true or false)",
       read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":["t"],"spam":null})")},
      {"spam is required (true or false)",
       read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":["t"],"from_mailbox_id":"m"})")},
      {"email_ids must hold from 1 to 1000 ids; it holds 0",
       read_error<MarkMessagesParams>(R"({"account_id":"a","email_ids":[]})")},
      {"email_ids must hold from 1 to 1000 ids; it holds 1001", read_error<MarkMessagesParams>(ids1001)},
      {"", read_error<MarkMessagesParams>(ids1000)},
      {"", read_error<OutboxIdParams>(R"({"outbox_id":"42"})")},
      {"outbox_id must be a text", read_error<OutboxIdParams>(R"({"outbox_id":42})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);

  // JSON Schema's integer: a number without a fraction, however written.
  for (auto [text, limit] :
       {std::pair{R"({"query":"","limit":5.0})", 5u}, std::pair{R"({"query":"","limit":1e2})", 100u},
        std::pair{R"({"query":"","limit":7})", 7u}}) {
    auto r = extract_params<SearchParams>(args(text));
    // ASSERT leaves the test here, as the next line dereferences the result.
    ASSERT_TRUE(r) << text;
    // The field is an optional, so this comparison also fails when the limit was read as missing.
    EXPECT_EQ(r->limit, limit) << text;
  }

  // With a repeated key the last value wins: "a" and then "b" reads as "b".
  auto dup = extract_params<ListMailboxesParams>(args(R"({"account_id":"a","account_id":"b"})"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->account_id, "b");
  // No arguments object at all reads like an empty one, which is enough when each field is
  // optional.
  auto none = extract_params<ListContactsParams>(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  // An explicit null leaves an optional field empty; one filled field of the three would make the
  // check below fail.
  auto nulls = extract_params<DraftParams>(args(
      R"({"account_id":"a","to":["x"],"subject":"s","body_text":"b","cc":null,"bcc":null,"in_reply_to_email_id":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->cc || nulls->bcc || nulls->in_reply_to_email_id);
}

// A key the schema does not name, and the known one it is nearest to.
TEST(Params, UnknownParameters) {
  // The keys are views, not copies, so their text has to stay alive after the temporary pointer
  // from input_schema is gone.
  const std::vector<std::string_view> move = schema_keys(*input_schema<MoveThreadsParams>());
  const std::vector<std::string_view> list = schema_keys(*input_schema<ListMessagesParams>());
  struct Case {
    const char* arguments;
    const std::vector<std::string_view>* known;
    std::string fault;  // empty: none
  };
  // Stands for a tool without parameters, which has its own wording instead of a list of keys.
  const std::vector<std::string_view> none;
  // The three bytes are an em dash in UTF-8, with a space on each side.
  const std::string dash = " \xE2\x80\x94 ";
  // Only unknown keys count: the second row lacks thread_ids, yet just fromMailboxId is reported.
  // A suggestion is expected across case and separators (unreadOnly), for a dropped letter (limt)
  // and for a partial name (mailbox). With nothing near, as for query, the message lists the known
  // keys in alphabetical order.
  const Case cases[] = {
      {R"({"account_id":"a","thread_ids":["t"],"to_mailbox_id":"m","from_mailbox_id":"f"})", &move, ""},
      {R"({"account_id":"a","fromMailboxId":"travel"})", &move,
       "unknown parameter fromMailboxId" + dash + "did you mean from_mailbox_id?"},
      {R"({"unreadOnly":true})", &list, "unknown parameter unreadOnly" + dash + "did you mean unread_only?"},
      {R"({"thread_id":"t"})", &move, "unknown parameter thread_id" + dash + "did you mean thread_ids?"},
      {R"({"mailbox":"m"})", &list, "unknown parameter mailbox" + dash + "did you mean mailbox_id?"},
      {R"({"limt":5})", &list, "unknown parameter limt" + dash + "did you mean limit?"},
      {R"({"to-mailbox-id":"m"})", &move, "unknown parameter to-mailbox-id" + dash + "did you mean to_mailbox_id?"},
      {R"({"query":"x"})", &list,
       "unknown parameter query" + dash + "list_messages takes account_id, cursor, limit, mailbox_id, unread_only"},
      {R"({"anything":1})", &none, "unknown parameter anything" + dash + "list_messages takes no parameters"},
      // The first unknown key in key order.
      {R"({"zeta":1,"Account":"a"})", &list, "unknown parameter Account" + dash + "did you mean account_id?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The tool name is the same for each row, even those with the move keys; it shows only in the
    // messages that have no suggestion.
    auto fault = unknown_parameter_fault(*args(c.arguments), *c.known, "list_messages");
    EXPECT_EQ(fault.value_or(""), c.fault);
  }
}

// The only argument is optional, so a missing object succeeds. A bad value gives the same words as
// for tools, behind a "Failed to parse parameters: " prefix.
TEST(Params, PromptArguments) {
  EXPECT_TRUE(extract_prompt_args(std::nullopt));
  auto bad = extract_prompt_args(args(R"({"account_id":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to parse parameters: account_id must be a text");
  // Prompt arguments are published as a list of entries with a required flag each, not as a JSON
  // Schema.
  EXPECT_EQ(
      *json::write(prompt_arguments<TriagePromptArgs>()),
      R"([{"description":"Account id to triage (omit to cover every account).","name":"account_id","required":false}])");
}

TEST(Params, InputSchemas) {
  // This schema is compared whole, so a change in key order fails too. The literal is split after
  // \x93 because a hex escape takes in all the hex digits that follow, and the "100" would become
  // part of it.
  EXPECT_EQ(schema_text(input_schema<ListThreadsParams>()),
            "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"additionalProperties\":false,"
            "\"properties\":{\"account_id\":{"
            "\"description\":\"Account id from `list_accounts`.\",\"type\":\"string\"},\"cursor\":{\"description\":\"`"
            "nextCursor` from a previous page.\",\"type\":\"string\"},\"limit\":{\"description\":\"Page size, "
            "1\xE2\x80\x93"
            "100 (default 25).\",\"maximum\":100,\"minimum\":1,\"type\":\"integer\"},"
            "\"mailbox_id\":{\"description\":\"Mailbox id from `list_mailboxes`.\",\"type\":\"string\"}},\"required\":["
            "\"account_id\",\"mailbox_id\"],\"type\":\"object\"}");
  std::string draft = schema_text(input_schema<DraftParams>());
  // Object keys are written alphabetically, but this list keeps the record's order: "to" stands
  // before "subject".
  EXPECT_NE(draft.find(R"("required":["account_id","to","subject","body_text"])"), std::string::npos);
  // A field without a description has only its type, with no empty description key.
  EXPECT_NE(draft.find(R"("subject":{"type":"string"})"), std::string::npos);
  EXPECT_NE(draft.find(R"("bcc":{"description":"Bcc recipients.","items":{"type":"string"},"type":"array"})"),
            std::string::npos);
  EXPECT_NE(
      draft.find(
          R"("to":{"description":"To recipients: bare addresses or `Name <name@example.com>`.","items":{"type":"string"},"type":"array"})"),
      std::string::npos);
  for (auto s : {schema_text(input_schema<ListContactsParams>()), schema_text(input_schema<ListCalendarEventsParams>()),
                 schema_text(input_schema<TriagePromptArgs>())}) {
    // When no field is required the key is absent altogether, not an empty list.
    EXPECT_EQ(s.find("\"required\""), std::string::npos) << s;
  }
  for (auto s : {draft, schema_text(input_schema<SearchParams>()), schema_text(input_schema<SetSpamParams>())}) {
    EXPECT_EQ(s.find("\"title\""), std::string::npos);
    EXPECT_NE(s.find("\"additionalProperties\":false"), std::string::npos);
    // Schemas are self-contained, with nothing moved out into shared definitions.
    EXPECT_EQ(s.find("$defs"), std::string::npos);
  }
  EXPECT_NE(
      schema_text(input_schema<SearchParams>())
          .find(
              R"("limit":{"description":"Page size, 1–100 (default 25).","maximum":100,"minimum":1,"type":"integer"})"),
      std::string::npos);
  EXPECT_NE(
      schema_text(input_schema<MoveThreadsParams>())
          .find(
              R"("thread_ids":{"description":"Thread ids to move, 1 to 1000 (whole threads move together in vantle).","items":{"type":"string"},"maxItems":1000,"minItems":1,"type":"array"})"),
      std::string::npos);
  // What single-type dialects and strict listings refuse: no type arrays
  // (an optional field is left out, not null), no formats of our own, no
  // description broken off mid-sentence.
  for (auto s : {schema_text(input_schema<ListMailboxesParams>()), schema_text(input_schema<ListMessagesParams>()),
                 schema_text(input_schema<ListThreadsParams>()), schema_text(input_schema<GetThreadParams>()),
                 schema_text(input_schema<GetMessageParams>()), schema_text(input_schema<SearchParams>()),
                 schema_text(input_schema<ListContactsParams>()), schema_text(input_schema<ListCalendarEventsParams>()),
                 schema_text(input_schema<DraftParams>()), schema_text(input_schema<ReplyParams>()),
                 schema_text(input_schema<SetSpamParams>()), schema_text(input_schema<OutboxIdParams>()),
                 schema_text(input_schema<SendDraftParams>()), schema_text(input_schema<TriagePromptArgs>()),
                 schema_text(input_schema<MoveThreadsParams>()), schema_text(input_schema<MarkMessagesParams>()),
                 schema_text(input_schema<TrashThreadsParams>())}) {
    // This searches the whole text, descriptions included, so the word "null" in a description
    // fails as well.
    EXPECT_EQ(s.find("null"), std::string::npos) << s;
    EXPECT_EQ(s.find("\"type\":["), std::string::npos) << s;
    // A plain substring search too: a description with the word "information" would fail, because
    // it contains "format".
    EXPECT_EQ(s.find("format"), std::string::npos) << s;
    // Looks for a backslash followed by n, which is how a line break inside a description is
    // written in JSON.
    EXPECT_EQ(s.find("\\n"), std::string::npos) << s;
  }
  // Every id list of the modify tools says what the tools enforce.
  for (auto s : {schema_text(input_schema<SetSpamParams>()), schema_text(input_schema<TrashThreadsParams>()),
                 schema_text(input_schema<MarkMessagesParams>())}) {
    // The three keys are found side by side only because keys are written in alphabetical order.
    EXPECT_NE(s.find(R"("maxItems":1000,"minItems":1,"type":"array")"), std::string::npos) << s;
  }
  // One shared object per record.
  EXPECT_EQ(input_schema<OutboxIdParams>().get(), input_schema<OutboxIdParams>().get());
  EXPECT_NE(schema_text(input_schema<GetMessageParams>()).find("Message (email) id \xE2\x80\x94 NOT a thread id."),
            std::string::npos);
}

}  // namespace
}  // namespace vantle::mcp
