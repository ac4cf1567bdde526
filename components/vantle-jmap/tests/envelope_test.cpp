// The reply envelope, method errors, the request's call list and the
// lookup of a /get response by call id.
#include <gtest/gtest.h>

#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/json/text.hpp>

#include "fixture.hpp"

namespace vantle::jmap {
namespace {

// Follows a recorded reply along the path a caller takes: read the envelope, look up the response
// by call id and name, then read its arguments as a typed response.
TEST(BatchResponse, RealRepliesRead) {
  auto window = json::deserialize_record_from_text<BatchResponse>(testing::fixture("real-email-window.response.json"));
  ASSERT_TRUE(window.has_value()) << window.error().display();
  ASSERT_EQ(window->method_responses.size(), 2u);
  EXPECT_EQ(window->method_responses[1].name, "Email/get");
  EXPECT_EQ(window->session_state, "0");
  ResponseLookup lookup = window->find("c1", "Email/get");
  auto* list = std::get_if<ResponseLookup::Found>(&lookup.value);
  // get_if gives a null pointer when the lookup ended in another alternative, so the test has to
  // stop here before the pointer is used.
  ASSERT_NE(list, nullptr);
  // Moves the arguments out of the lookup result. The reply keeps its own, since find copies them.
  auto get = json::deserialize_record_from_value<GetResponse<json::Value>>(std::move(list->arguments));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->list.size(), 500u);
}

// These replies are read straight from text, so each error carries a position. The column counts
// from 1 and is where the reader stood when it gave up: in {"methodResponses":null} the null fills
// columns 20 to 23, and 23 is reported.
TEST(BatchResponse, EnvelopeEdges) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // display text; nullptr when it reads
  };
  // Both members may be absent, but only sessionState may be null. A response must be an array of
  // exactly three, while its arguments may be of any JSON kind: the envelope does not judge them,
  // which leaves that to whoever reads the method's response.
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"empty list, null state", R"({"methodResponses":[],"sessionState":null})", nullptr},
      {"null list", R"({"methodResponses":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {"fourth element", R"({"methodResponses":[["a",{},"c0","d"]]})", "trailing characters at line 1 column 34"},
      {"two elements", R"({"methodResponses":[["a",{}]]})",
       "invalid length 2, expected a tuple of size 3 at line 1 column 28"},
      {"object for array", R"({"methodResponses":[{"a":1}]})",
       "invalid type: map, expected a tuple of size 3 at line 1 column 20"},
      {"call id null", R"({"methodResponses":[["a",{},null]]})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"state twice", R"({"sessionState":"a","sessionState":"b"})",
       "duplicate field `sessionState` at line 1 column 34"},
      {"arguments not an object", R"({"methodResponses":[["a","x","c"],["b",5,"c"],["c",null,"c"]],"zz":[1]})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = json::deserialize_record_from_text<BatchResponse>(c.text);
    if (!c.error) {
      EXPECT_TRUE(b.has_value()) << b.error().display();
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().display(), c.error);
    }
  }
  // Several responses may share one call id, as one method call can give more than one of them.
  // Both are kept, in the order they came.
  auto same = json::deserialize_record_from_text<BatchResponse>(R"({"methodResponses":[["a",{},"c"],["b",{},"c"]]})");
  ASSERT_EQ(same->method_responses.size(), 2u);
  EXPECT_EQ(same->method_responses[1].name, "b");
}

// The type is required and the description optional. The lookup test below depends on this: an
// error without a type does not read as a WireError.
TEST(WireError, FromTheTreeOnly) {
  auto e = json::deserialize_record_from_value<WireError>(*json::parse(R"({"type":"cannotCalculateChanges"})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->description.has_value());
  auto d = json::deserialize_record_from_value<WireError>(*json::parse(R"({"description":"x"})"));
  EXPECT_EQ(d.error().display(), "missing field `type`");
}

TEST(BatchResponse, FindTakesTheFirstDecidingResponse) {
  // Three responses answer c0 here. Thread/changes has the right id but another name and is passed
  // over, Thread/get decides, and the error after it is not reached. With the error placed before
  // Thread/get the outcome would be a failure.
  auto reply = *json::deserialize_record_from_text<BatchResponse>(
      R"({"methodResponses":[["Thread/changes",{},"c0"],["Thread/get",{"state":"s1"},"c0"],["error",{"type":"serverFail"},"c0"],
        ["error",{"description":"no type"},"c1"],["error",{"type":"x","description":"d"},"c2"]]})");
  auto hit = reply.find("c0", "Thread/get");
  auto* found = std::get_if<ResponseLookup::Found>(&hit.value);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*json::write(found->arguments), R"({"state":"s1"})");
  ResponseLookup c1 = reply.find("c1", "Thread/get");
  auto* unknown = std::get_if<ResponseLookup::Failed>(&c1.value);
  ASSERT_NE(unknown, nullptr);
  // An error whose body cannot be read still counts as a failure of the call, under the type
  // "unknown", and is not mistaken for a call without an answer.
  EXPECT_EQ(unknown->error, (WireError{"unknown", std::nullopt}));
  ResponseLookup c2 = reply.find("c2", "Thread/get");
  auto* failed = std::get_if<ResponseLookup::Failed>(&c2.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, (WireError{"x", "d"}));
  EXPECT_TRUE(std::holds_alternative<ResponseLookup::Missing>(reply.find("c9", "Thread/get").value));

  // Taken instead of copied, the same responses decide; the arguments leave
  // the reply, an error stays in it.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(std::holds_alternative<ResponseLookup::Failed>(reply.take("c2", "Thread/get").value));
  }
  // The earlier find on the same id did not use up the arguments, so they are all still here to be
  // taken.
  auto taken = reply.take("c0", "Thread/get");
  ASSERT_NE(std::get_if<ResponseLookup::Found>(&taken.value), nullptr);
  EXPECT_EQ(*json::write(std::get<ResponseLookup::Found>(taken.value).arguments), R"({"state":"s1"})");
  auto again = reply.find("c0", "Thread/get");
  ASSERT_NE(std::get_if<ResponseLookup::Found>(&again.value), nullptr);
  // After a take the response is still found by id and name, but its arguments are null. Arguments
  // can therefore be taken once, and a later reader gets no sign from the lookup itself that they
  // are gone.
  EXPECT_TRUE(std::get<ResponseLookup::Found>(again.value).arguments.is_null());
  EXPECT_TRUE(std::holds_alternative<ResponseLookup::Missing>(reply.take("c9", "Thread/get").value));
}

// accountId and state are required. The two lists may be absent and are then empty, but null for
// notFound is refused.
TEST(GetResponse, PresenceAndArrayForm) {
  using G = GetResponse<std::string>;
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // A null pointer marks a case that must read. The array form follows the order accountId, state,
  // list, notFound; with one element the state at index 1 is the first required field missing,
  // hence length 1.
  const Case cases[] = {
      {"only account and state", R"({"accountId":"A","state":"s1","x":[1]})", nullptr},
      {"notFound null", R"({"accountId":"A","state":"s1","notFound":null})", "invalid type: null, expected a sequence"},
      {"state null", R"({"accountId":"A","state":null})", "invalid type: null, expected a string"},
      {"notFound holds a number", R"({"accountId":"A","state":"s","notFound":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"no accountId", R"({"state":"s"})", "missing field `accountId`"},
      {"two strings", R"(["A","s1"])", nullptr},
      {"one string", R"(["A"])", "invalid length 1, expected struct GetResponse with 4 elements"},
      {"five elements", R"(["A","s1",[],[],0])", "invalid length 5, expected fewer elements in array"},
      {"a number", "5", "invalid type: integer `5`, expected struct GetResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = json::deserialize_record_from_value<G>(*json::parse(c.text));
    if (!c.error) {
      ASSERT_TRUE(g.has_value()) << g.error().display();
      // Each case that reads gives the same account and state with empty lists, so one expected
      // value serves for the object form and the array form.
      EXPECT_EQ(*g, (G{"A", "s1", {}, {}}));
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().display(), c.error);
    }
  }
  auto raw = json::deserialize_record_from_value<GetResponse<json::Value>>(
      *json::parse(R"({"accountId":"A","state":"s","list":[null,3,"x",{}]})"));
  ASSERT_TRUE(raw.has_value());
  // With plain JSON values as the element type, list entries of different kinds pass through
  // unchanged, null included. They are written back to text to compare them in one step.
  EXPECT_EQ(*json::write(json::Value(json::Array(raw->list))), R"([null,3,"x",{}])");
}

// Calls are written as name, arguments and call id, the same three places a response has. The
// order of the vector is the order on the wire.
TEST(Invocations, WrittenAsTriplesInCallOrder) {
  json::Object args;
  args.insert_or_assign("accountId", "A");
  // The second call has an empty object for its arguments, which must be written as {} and not as
  // null.
  std::vector<Invocation> calls{{"Email/query", json::Value(args), "c0"},
                                {"Email/get", json::Value(json::Object{}), "c1"}};
  EXPECT_EQ(*json::write(invocations_to_value(calls)),
            R"([["Email/query",{"accountId":"A"},"c0"],["Email/get",{},"c1"]])");
}

}  // namespace
}  // namespace vantle::jmap
