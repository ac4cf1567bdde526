// Reading tool arguments into their records and the published schemas.
#include <vantle/mcp/params.hpp>

#include <gtest/gtest.h>

#include <vantle/json/text.hpp>

namespace vantle::mcp {
namespace {

std::optional<json::Object> args(std::string_view text) { return *json::parse(text)->if_object(); }

template <class T>
std::string read_error(std::string_view text) {
  auto r = extract_params<T>(args(text));
  if (r) return "";
  EXPECT_EQ(r.error().code, invalid_params);
  return r.error().message;
}

std::string schema_text(const std::shared_ptr<const json::Value>& s) { return *json::write(*s); }

TEST(Params, ReadingRules) {
  const std::string p = "failed to deserialize parameters: ";
  struct Case {
    std::string error;
    std::string got;
  };
  const Case cases[] = {
      {"", read_error<ListContactsParams>("{}")},
      {"", read_error<ListCalendarEventsParams>("{}")},
      {"", read_error<TriagePromptArgs>("{}")},
      {p + "missing field `account_id`", read_error<ListThreadsParams>("{}")},
      {"", read_error<ListThreadsParams>(R"({"account_id":"a","mailbox_id":"m","limit":null,"extra":7})")},
      {p + "invalid value: integer `-1`, expected u32", read_error<ListThreadsParams>(R"({"limit":-1})")},
      {p + "invalid value: integer `4294967296`, expected u32", read_error<SearchParams>(R"({"query":"","limit":4294967296})")},
      {p + "invalid type: floating point `25.0`, expected u32", read_error<SearchParams>(R"({"query":"","limit":25.0})")},
      {p + "invalid type: floating point `2.5`, expected u32", read_error<SearchParams>(R"({"query":"","limit":2.5})")},
      {p + "invalid type: string \"25\", expected u32", read_error<SearchParams>(R"({"query":"","limit":"25"})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":4294967295})")},
      {"", read_error<SearchParams>(R"({"query":"","limit":0})")},
      {p + "missing field `account_id`", read_error<ListMailboxesParams>(R"({"Account_ID":"a"})")},
      {p + "invalid type: null, expected a string", read_error<ListMailboxesParams>(R"({"account_id":null})")},
      {p + "invalid type: integer `42`, expected a string", read_error<ListMailboxesParams>(R"({"account_id":42})")},
      {"", read_error<ListMailboxesParams>(R"({"account_id":"a","extra":[1,2]})")},
      {p + "invalid type: string \"true\", expected a boolean",
       read_error<ListMessagesParams>(R"({"account_id":"a","mailbox_id":"m","unread_only":"true"})")},
      {p + "invalid type: boolean `true`, expected a string", read_error<ListMessagesParams>(R"({"mailbox_id":7,"account_id":true})")},
      {p + "invalid value: integer `-1`, expected u32", read_error<ListMessagesParams>(R"({"limit":-1})")},
      {p + "missing field `thread_id`", read_error<GetThreadParams>(R"({"account_id":"a"})")},
      {p + "missing field `account_id`", read_error<DraftParams>("{}")},
      {p + "missing field `subject`", read_error<DraftParams>(R"({"account_id":"a","to":[]})")},
      {p + "invalid type: string \"x@y\", expected a sequence",
       read_error<DraftParams>(R"({"account_id":"a","to":"x@y","subject":"s","body_text":"b"})")},
      {"", read_error<DraftParams>(R"({"account_id":"a","to":[],"bcc":["b@c"],"subject":"s","body_text":"b","attachments":{}})")},
      {p + "invalid type: integer `5`, expected a sequence", read_error<DraftParams>(R"({"cc":5,"subject":5})")},
      {p + "invalid type: integer `5`, expected a sequence", read_error<DraftParams>(R"({"account_id":"a","to":5})")},
      {p + "invalid type: integer `7`, expected a string", read_error<TrashThreadsParams>(R"({"account_id":"a","thread_ids":[7]})")},
      {p + "invalid type: string \"true\", expected a boolean",
       read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":[],"spam":"true"})")},
      {p + "invalid type: null, expected a boolean", read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":[],"spam":null})")},
      {p + "missing field `spam`", read_error<SetSpamParams>(R"({"account_id":"a","thread_ids":[],"from_mailbox_id":"m"})")},
      {"", read_error<MarkMessagesParams>(R"({"account_id":"a","email_ids":[]})")},
      {"", read_error<OutboxIdParams>(R"({"outbox_id":"42"})")},
      {p + "invalid type: integer `42`, expected a string", read_error<OutboxIdParams>(R"({"outbox_id":42})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);

  auto dup = extract_params<ListMailboxesParams>(args(R"({"account_id":"a","account_id":"b"})"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->account_id, "b");
  auto none = extract_params<ListContactsParams>(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  auto nulls = extract_params<DraftParams>(
      args(R"({"account_id":"a","to":["x"],"subject":"s","body_text":"b","cc":null,"bcc":null,"in_reply_to_email_id":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->cc || nulls->bcc || nulls->in_reply_to_email_id);
}

TEST(Params, PromptArguments) {
  EXPECT_TRUE(extract_prompt_args(std::nullopt));
  auto bad = extract_prompt_args(args(R"({"account_id":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to parse parameters: invalid type: integer `5`, expected a string");
  EXPECT_EQ(*json::write(prompt_arguments<TriagePromptArgs>()),
            R"([{"description":"Account id to triage (omit to cover every account).","name":"account_id","required":false}])");
}

TEST(Params, InputSchemas) {
  EXPECT_EQ(schema_text(input_schema<ListThreadsParams>()),
            "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"properties\":{\"account_id\":{"
            "\"description\":\"Account id from `list_accounts`.\",\"type\":\"string\"},\"cursor\":{\"description\":\"`"
            "nextCursor` from a previous page.\",\"type\":[\"string\",\"null\"]},\"limit\":{\"description\":\"Page size, "
            "1\xE2\x80\x93" "100 (default 25).\",\"format\":\"uint32\",\"minimum\":0,\"type\":[\"integer\",\"null\"]},"
            "\"mailbox_id\":{\"description\":\"Mailbox id from `list_mailboxes`.\",\"type\":\"string\"}},\"required\":["
            "\"account_id\",\"mailbox_id\"],\"type\":\"object\"}");
  std::string draft = schema_text(input_schema<DraftParams>());
  EXPECT_NE(draft.find(R"("required":["account_id","to","subject","body_text"])"), std::string::npos);
  EXPECT_NE(draft.find(R"("subject":{"type":"string"})"), std::string::npos);
  EXPECT_NE(draft.find(R"("bcc":{"description":"Bcc recipients.","items":{"type":"string"},"type":["array","null"]})"),
            std::string::npos);
  EXPECT_NE(draft.find(R"("to":{"description":"To recipients: bare addresses or `Name <name@example.com>`.","items":{"type":"string"},"type":"array"})"),
            std::string::npos);
  for (auto s : {schema_text(input_schema<ListContactsParams>()), schema_text(input_schema<ListCalendarEventsParams>()),
                 schema_text(input_schema<TriagePromptArgs>())}) {
    EXPECT_EQ(s.find("\"required\""), std::string::npos) << s;
  }
  for (auto s : {draft, schema_text(input_schema<SearchParams>()), schema_text(input_schema<SetSpamParams>())}) {
    EXPECT_EQ(s.find("\"title\""), std::string::npos);
    EXPECT_EQ(s.find("additionalProperties"), std::string::npos);
    EXPECT_EQ(s.find("$defs"), std::string::npos);
  }
  EXPECT_NE(schema_text(input_schema<SearchParams>())
                .find(R"("limit":{"description":"Page size, 1–100 (default 25).","format":"uint32","minimum":0,"type":["integer","null"]})"),
            std::string::npos);
  // One shared object per record.
  EXPECT_EQ(input_schema<OutboxIdParams>().get(), input_schema<OutboxIdParams>().get());
  EXPECT_NE(schema_text(input_schema<GetMessageParams>()).find("Message (email) id \xE2\x80\x94 NOT a thread id."),
            std::string::npos);
}

}  // namespace
}  // namespace vantle::mcp
