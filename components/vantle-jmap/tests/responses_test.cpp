// Changes, query and set responses and set errors, read from trees.
#include <gtest/gtest.h>

#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/json/text.hpp>

#include "fixture.hpp"

namespace vantle::jmap {
namespace {

// Parses first and then reads the record from the tree, so the text must be valid JSON: the cases
// are about shape, not syntax. The wanted error texts therefore hold no line or column.
template <class T>
std::expected<T, json::JsonError> read(std::string_view text) {
  auto tree = json::parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return json::deserialize_record_from_value<T>(std::move(*tree));
}

struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr when it reads
};

// Runs each text through read<T>() and compares the whole error text. It has to return void
// because ASSERT macros return from the function they stand in; here that also skips the cases
// left in the list.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<T>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(ChangesResponse, Edges) {
  // hasMoreChanges and the three id lists may be missing and then read as false and empty. An
  // explicit null is another matter: "created": null is refused below.
  auto r = read<ChangesResponse>(R"({"accountId":"A","oldState":"1","newState":"2"})");
  EXPECT_EQ(*r, (ChangesResponse{"A", "1", "2", false, {}, {}, {}}));
  // A record may also come as an array with its fields in declared order. Four elements are
  // enough, as the remaining lists have defaults. Two are too few because newState, the third, is
  // required, and an eighth has no field to go to.
  auto a = read<ChangesResponse>(R"(["A","1","2",true])");
  EXPECT_TRUE(a->has_more_changes);
  expect_cases<ChangesResponse>({
      {"oldState null", R"({"accountId":"A","oldState":null,"newState":"2"})", "invalid type: null, expected a string"},
      {"created null", R"({"accountId":"A","oldState":"1","newState":"2","created":null})",
       "invalid type: null, expected a sequence"},
      {"no newState", R"({"accountId":"A","oldState":"1"})", "missing field `newState`"},
      {"two elements", R"(["A","1"])", "invalid length 2, expected struct ChangesResponse with 7 elements"},
      {"eight elements", R"(["A","1","2",false,[],[],[],1])", "invalid length 8, expected fewer elements in array"},
  });
}

TEST(QueryResponse, Edges) {
  // total is optional and takes null, while position falls back to 0 only when it is missing; a
  // null position is an error.
  auto r = read<QueryResponse>(R"({"accountId":"A","queryState":"q","total":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->position, 0u);
  EXPECT_FALSE(r->total.has_value());
  // This is 2^64-1, the largest value the field can hold. It has to be read as an integer, since a
  // double would round it.
  EXPECT_EQ(read<QueryResponse>(R"({"accountId":"A","queryState":"q","position":18446744073709551615})")->position,
            18446744073709551615ull);
  // A fraction is the wrong type, but a negative integer is the right type with a value out of
  // range, so the two messages differ.
  expect_cases<QueryResponse>({
      {"position null", R"({"accountId":"A","queryState":"q","position":null})", "invalid type: null, expected u64"},
      {"position fraction", R"({"accountId":"A","queryState":"q","position":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"position negative", R"({"accountId":"A","queryState":"q","position":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"array of one", R"(["A"])", "invalid length 1, expected struct QueryResponse with 7 elements"},
  });
}

TEST(SetResponse, NullsReadAsEmpty) {
  // Unlike the lists of a ChangesResponse, these members accept null and read it as empty.
  auto r = read<SetResponse>(R"({"accountId":"A","newState":"2","created":null,"destroyed":null,"notUpdated":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (SetResponse{"A", std::nullopt, "2", {}, {}, {}, {}, {}, {}}));
  auto entries = read<SetResponse>(
      R"({"accountId":"A","newState":"2","updated":{"n":null,"e":{}},"created":{"k":null},"notCreated":{"b":{"type":"x"},"a":{"type":"y","properties":null}}})");
  ASSERT_TRUE(entries.has_value());
  // An updated entry may be null or an object, and the difference is kept: null reads as no value
  // and {} as an empty object. A created entry of null stays a JSON null.
  EXPECT_FALSE(entries->updated.at("n").has_value());
  EXPECT_TRUE(entries->updated.at("e")->is_object());
  EXPECT_TRUE(entries->created.at("k").is_null());
  EXPECT_EQ(entries->not_created.begin()->first, "a");
  EXPECT_FALSE(entries->not_created.at("a").properties.has_value());
  // The array of one reports length 2 because the number names the first required element that is
  // absent. Element 1, oldState, is optional and is passed over, so the reading stops at newState,
  // element 2. The array of three supplies just that element and reads.
  expect_cases<SetResponse>({
      {"notUpdated a string", R"({"accountId":"A","newState":"2","notUpdated":"x"})",
       "invalid type: string \"x\", expected a map"},
      {"SetError without type", R"({"accountId":"A","newState":"2","notCreated":{"c":{}}})", "missing field `type`"},
      {"array of one", R"(["A"])", "invalid length 2, expected struct SetResponse with 9 elements"},
      {"array of three", R"(["A",null,"2"])", nullptr},
  });
}

TEST(SetResponse, RealReplies) {
  auto refused = json::deserialize_record_from_text<BatchResponse>(testing::fixture("real-set-refused.response.json"));
  ASSERT_TRUE(refused.has_value());
  auto set = json::deserialize_record_from_value<SetResponse>(refused->method_responses[0].arguments);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  // One reply can hold a refusal and a success side by side, so a caller has to look at each id
  // and not judge the reply as a whole.
  EXPECT_EQ(set->not_updated.at("nonexistent-id").type, "notFound");
  EXPECT_EQ(set->destroyed, std::vector<std::string>{"another-missing-id"});
  auto keywords = json::deserialize_record_from_text<BatchResponse>(
      testing::fixture("real-set-keywords.response.json"));
  auto kw = json::deserialize_record_from_value<SetResponse>(keywords->method_responses[0].arguments);
  ASSERT_TRUE(kw.has_value());
  ASSERT_EQ(kw->updated.size(), 1u);
  // The server confirmed the update with a null entry, so the id is present while its value is
  // empty. Test for the key, not the value, to learn whether an update went through.
  EXPECT_FALSE(kw->updated.begin()->second.has_value());
}

TEST(SetResponse, CreatedObjectId) {
  auto r = *read<SetResponse>(
      R"({"accountId":"A","newState":"2","created":{"k1":{"id":"M1"},"k2":"x","k3":{},"k4":{"id":5}}})");
  EXPECT_EQ(json_object_id(r, "k1"), "M1");
  // Four ways to have no id: k0 was never created, k2 is a string and not an object, k3 is an
  // object without an id, and k4 has a number where a string is needed. Each gives no value and no
  // failure.
  for (const char* k : {"k0", "k2", "k3", "k4"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(json_object_id(r, k).has_value());
  }
}

}  // namespace
}  // namespace vantle::jmap
