// The session resource, from a real server's reply and from edge cases.
#include <gtest/gtest.h>

#include <vantle/jmap/session.hpp>

#include "fixture.hpp"

namespace vantle::jmap {
namespace {

// Holds the six required members and leaves the object open, so that extra can add more before the
// closing brace. A non-empty extra must therefore begin with a comma.
std::string minimal(std::string_view extra = "") {
  return std::string(
             R"({"capabilities":{},"accounts":{},"apiUrl":"/api","downloadUrl":"/d","uploadUrl":"/u","state":"s")") +
         std::string(extra) + "}";
}

TEST(Session, RealServerReply) {
  auto s = json::deserialize_record_from_text<Session>(testing::fixture("real-session.json"));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->api_url, "/jmap/");
  EXPECT_EQ(s->state, "0");
  EXPECT_EQ(s->username, "alice@example.test");
  ASSERT_TRUE(s->event_source_url.has_value());
  EXPECT_TRUE(s->capabilities.contains(std::string(core_capability)));
  EXPECT_TRUE(s->capabilities.contains(std::string(mail_capability)));
  // Checked with ASSERT because the at() on the next line would throw if the account were missing.
  ASSERT_EQ(s->accounts.count("alice@example.test"), 1u);
  const SessionAccount& a = s->accounts.at("alice@example.test");
  EXPECT_TRUE(a.is_personal);
  EXPECT_FALSE(a.is_read_only);
  EXPECT_FALSE(a.account_capabilities.contains(std::string(contacts_capability)));
}

TEST(Session, PresenceAndNulls) {
  // Missing members fall back to an empty map or no value. Null is accepted for eventSourceUrl and
  // username, which are optional, but not for primaryAccounts, as the cases below show.
  auto plain = json::deserialize_record_from_text<Session>(minimal());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->primary_accounts.empty());
  EXPECT_FALSE(plain->event_source_url.has_value());
  auto nulls = json::deserialize_record_from_text<Session>(minimal(R"(,"eventSourceUrl":null,"username":null)"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->username.has_value());
  // Capability values may be any JSON, and unknown members such as "x" and "vendor" are skipped.
  // The account key "a" appears twice and the later one wins, giving the name A2.
  auto caps = json::deserialize_record_from_text<Session>(
      R"({"capabilities":{"a":null,"b":5,"c":"x"},"accounts":{"z":{"name":"Z","isPersonal":false,"isReadOnly":true,"accountCapabilities":{"urn:ietf:params:jmap:contacts":null}},"a":{"name":"A","isPersonal":true,"isReadOnly":false,"x":[{}]},"a":{"name":"A2","isPersonal":true,"isReadOnly":false}},"apiUrl":"/api","downloadUrl":"/d","uploadUrl":"/u","state":"s","vendor":[{"a":1}]})");
  ASSERT_TRUE(caps.has_value()) << caps.error().display();
  EXPECT_TRUE(caps->capabilities.at("a").is_null());
  EXPECT_EQ(caps->accounts.begin()->first, "a");
  EXPECT_EQ(caps->accounts.begin()->second.name, "A2");
  // The capability's value is null here, yet it counts as present: support is told by the key
  // alone.
  EXPECT_TRUE(caps->accounts.at("z").account_capabilities.contains(std::string(contacts_capability)));

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // message without position
  };
  // A repeated member of the record itself, such as state, is an error, although a repeated key
  // inside the accounts map is not. In the array of seven the null in the last slot is accepted;
  // the reading fails because state, the eighth element, is missing.
  const Case cases[] = {
      {"primaryAccounts null", minimal(R"(,"primaryAccounts":null)"), "invalid type: null, expected a map"},
      {"no downloadUrl", R"({"capabilities":{},"accounts":{},"apiUrl":"/api","uploadUrl":"/u","state":"s"})",
       "missing field `downloadUrl`"},
      {"state twice", minimal(R"(,"state":"t")"), "duplicate field `state`"},
      {"isPersonal a number",
       R"({"capabilities":{},"accounts":{"a":{"name":"A","isPersonal":1,"isReadOnly":false}},"apiUrl":"","downloadUrl":"","uploadUrl":"","state":""})",
       "invalid type: integer `1`, expected a boolean"},
      {"isReadOnly a string",
       R"({"capabilities":{},"accounts":{"a":{"name":"A","isPersonal":true,"isReadOnly":"false"}},"apiUrl":"","downloadUrl":"","uploadUrl":"","state":""})",
       "invalid type: string \"false\", expected a boolean"},
      {"array of seven", R"([{},{},{},"/api","/d","/u",null])",
       "invalid length 7, expected struct Session with 9 elements"},
      {"trailing text", minimal() + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = json::deserialize_record_from_text<Session>(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
    // These records are read straight from text, so an error also knows where it happened. The
    // position is kept apart from the message, which lets the wanted texts leave it out.
    EXPECT_TRUE(s.error().position().has_value());
  }
  // Eight elements are enough: the one added to the failing array is state, and the ninth field
  // may be left out.
  EXPECT_TRUE(json::deserialize_record_from_text<Session>(R"([{},{},{},"/api","/d","/u",null,"s"])").has_value());
}

}  // namespace
}  // namespace vantle::jmap
