// The value tree's object order and the JSON Pointer helpers.
#include <gtest/gtest.h>

#include <vantle/json/pointer.hpp>
#include <vantle/json/text.hpp>

namespace vantle::json {
namespace {

// Keys are ordered by their bytes, so "#" (0x23) comes before "Z" (0x5A), and capitals before
// small letters.
TEST(Object, MembersStaySortedWhateverTheOrderOfInsertion) {
  Object o;
  o.insert_or_assign("localId", "x");
  o.insert_or_assign("#ids", 1);
  o.insert_or_assign("accountId", "A");
  o["Zeta"] = true;
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"#ids", "Zeta", "accountId", "localId"}));
  EXPECT_TRUE(o.erase("Zeta"));
  EXPECT_FALSE(o.erase("Zeta"));
  // Assigning to a key already there replaces its value and adds no member: four inserted less one
  // erased leaves three.
  o.insert_or_assign("accountId", "B");
  EXPECT_EQ(*o.find("accountId")->if_string(), "B");
  EXPECT_EQ(o.size(), 3u);
}

// Repeats are spread through the list, so building the sorted object must not lose track of which
// member with a key came last. For k5 these are 5, 12, 19, 26 and 33, and 33 stays.
TEST(Object, FromMembersKeepsTheLastOfEachKey) {
  std::vector<Member> ms;
  for (int i = 0; i < 40; ++i) {
    Member& m = ms.emplace_back();
    m.key = "k" + std::to_string(i % 7);
    m.value = Value(i);
  }
  Object o = Object::from_members(std::move(ms));
  ASSERT_EQ(o.size(), 7u);
  // 40 members: the last with key k0 is 35, with k4 is 39.
  EXPECT_EQ(*o.find("k0")->if_u64(), 35u);
  EXPECT_EQ(*o.find("k4")->if_u64(), 39u);
  EXPECT_EQ(*o.find("k5")->if_u64(), 33u);
}

TEST(Pointer, SegmentsAreEscapedTildeFirst) {
  // Were the slash escaped first, its new "~1" would have its own tilde escaped and come out as
  // "~01".
  EXPECT_EQ(escape_pointer_segment("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escape_pointer_segment("~1"), "~01");
  EXPECT_EQ(escape_pointer_segment("$seen"), "$seen");
}

TEST(Pointer, ResolvesMembersAndIndexes) {
  auto v = parse(R"({"name":{"full":"Ann"},"a/b":[10,20],"m~n":1})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    const char* pointer;
    const char* expect;  // text of the found value, or nullptr
  };
  // An index with a leading zero or past the end, a step into a string, a missing first slash and
  // an unknown escape all find nothing.
  const Case cases[] = {
      {"/name/full", "\"Ann\""},
      {"/a~1b/1", "20"},
      {"/m~0n", "1"},
      {"", nullptr},
      {"/a~1b/01", nullptr},
      {"/a~1b/2", nullptr},
      {"/name/full/x", nullptr},
      {"name", nullptr},
      {"/m~2n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const Value* found = find_pointer(*v, c.pointer);
    // The empty pointer names the whole document, so its nullptr in the table doesn't mean "not
    // found". Addresses are compared: the result is the root itself, not a copy.
    if (std::string_view(c.pointer).empty()) {
      EXPECT_EQ(found, &*v);
    } else if (!c.expect) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*write(*found), c.expect);
    }
  }
}

}  // namespace
}  // namespace vantle::json
