// Every message of the text reader, with its position.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <vantle/json/text.hpp>

namespace vantle::json {
namespace {

// Each text here is malformed, and the error is compared with the whole display text, so a row
// fixes both the wording and the position. The text is a std::string because one input, 400 nines,
// is built at run time.
struct SyntaxCase {
  const char* name;
  std::string text;
  std::string error;  // display text; empty when the text parses
};

TEST(Scanner, EachSyntaxMessageWithItsPosition) {
  const SyntaxCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"open array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"open object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"bad word", "[tru]", "expected ident at line 1 column 5"},
      {"bad word first letter ok", "nul", "EOF while parsing a value at line 1 column 3"},
      {"no value", "[?]", "expected value at line 1 column 2"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"bad escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"bad hex digit", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-x", "invalid number at line 1 column 2"},
      {"fraction without digits", "1.e5", "invalid number at line 1 column 3"},
      {"exponent without digits", "1e+x", "invalid number at line 1 column 4"},
      {"huge number", "1e400", "number out of range at line 1 column 5"},
      {"huge integer", std::string(400, '9'), "number out of range at line 1 column 400"},
      {"bad utf-8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"overlong utf-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"control character", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"lone trailing surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate with bad pair", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate alone", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"leading surrogate then other escape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 8"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"position on a later line", "{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"column counts bytes", "[\"\xc3\xa9\", ?]", "expected value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    // A text that parses has no error to read, so this must end the test before the next line
    // runs.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), c.error);
  }
}

// The limit is on levels open at once: 127 nested arrays parse, and the 128th bracket fails where
// it opens, at column 128.
TEST(Scanner, DepthLimitIs127Levels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(max_depth)).has_value());
  auto deep = parse(nested(max_depth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects count against the same limit as arrays. Each level adds five bytes, so the 128th brace
  // is byte 127 * 5 + 1 = 636, but only the message is compared below, not the position.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  auto deep_objects = parse(objects + "1" + std::string(128, '}'));
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded");
}

TEST(Scanner, StringsDecodeEscapesAndPairs) {
  // A raw literal, so that the backslashes reach the parser instead of being decoded by the
  // compiler.
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "caf\u00E9"])");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const Array& a = *v->if_array();
  EXPECT_EQ(*a[0].if_string(), "a\"b\\c/d\b\f\n\r\t");
  // The last two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes the four bytes F0 9F 98 80.
  EXPECT_EQ(*a[1].if_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(*a[2].if_string(), "caf\xc3\xa9");
}

// Only the member that matches kind is compared; the others keep their zero, so a row for a float
// has to fill u and i with 0 to reach f.
struct NumberCase {
  const char* name;
  const char* text;
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

TEST(Scanner, NumberKindsAtTheEdges) {
  // This is 1e-401, below the smallest double. The string needs a name of its own because its row
  // keeps only a pointer to the characters, which must stay valid through the loop.
  const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
  // An integer without a sign is u64 if it fits, a negative one is i64 if it fits, and one past
  // either range becomes the nearest double. A fraction or an exponent makes a float even of a
  // whole number such as 1024.0. Minus zero is a float because an integer can't keep its sign.
  // Numbers too small for a double read as zero, while 1e400 in the table of syntax errors is
  // refused.
  const NumberCase cases[] = {
      {"zero", "0", Kind::u64, 0},
      {"u64 max", "18446744073709551615", Kind::u64, 18446744073709551615ull},
      {"u64 max plus one is a float", "18446744073709551616", Kind::f64, 0, 0, 18446744073709551616.0},
      {"negative", "-5", Kind::i64, 0, -5},
      {"i64 min", "-9223372036854775808", Kind::i64, 0, INT64_MIN},
      {"below i64 min is a float", "-9223372036854775809", Kind::f64, 0, 0, -9223372036854775809.0},
      {"minus zero is a float", "-0", Kind::f64, 0, 0, -0.0},
      {"fraction", "2.5", Kind::f64, 0, 0, 2.5},
      {"whole float", "1024.0", Kind::f64, 0, 0, 1024.0},
      {"exponent", "1E2", Kind::f64, 0, 0, 100.0},
      {"tiny reads as zero", "1e-400", Kind::f64, 0, 0, 0.0},
      {"tiny negative", "-1.5e-999", Kind::f64, 0, 0, -0.0},
      {"long tiny fraction", tiny_fraction.c_str(), Kind::f64, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    // The kind has to be settled first, since the branches below dereference the accessor for that
    // kind.
    ASSERT_EQ(v->kind(), c.kind);
    if (c.kind == Kind::u64) {
      EXPECT_EQ(*v->if_u64(), c.u);
    } else if (c.kind == Kind::i64) {
      EXPECT_EQ(*v->if_i64(), c.i);
    } else {
      EXPECT_EQ(*v->if_f64(), c.f);
      // Minus zero equals zero under ==, so the comparison above can't tell "-0" from "0"; the
      // sign bit can.
      EXPECT_EQ(std::signbit(*v->if_f64()), std::signbit(c.f));
    }
  }
}

TEST(Scanner, DuplicateKeyInTreeKeepsTheLastValue) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->if_object();
  // Three members were read, but the second "b" replaced the first. Members are kept in key order,
  // so "a" comes first although the text starts with "b".
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key, "a");
  EXPECT_EQ(*o.find("b")->if_u64(), 3u);
}

// Depth is the largest number of arrays and objects open at once: 0 for a bare number, 1 for "[]",
// and 4 for an object holding an array of an object holding an object. A key repeats only within
// one object, so the same "k" in sibling or nested objects doesn't count.
TEST(Scanner, TheShapeTellsTheDepthAndAKeyGivenTwiceAfterUnescaping) {
  struct Case {
    std::string text;
    int depth;
    bool repeated_key;
  };
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 1, false},
      {R"({"a":[{"b":{}}],"c":[]})", 4, false},
      {std::string(127, '[') + std::string(127, ']'), 127, false},
      {R"({"a":1,"a":2})", 1, true},
      {R"({"a":1,"\u0061":2})", 1, true},
      {"{\"\xC3\xA9\":1,\"\\u00e9\":2}", 1, true},
      {R"({"a\"":1,"a\u0022":2})", 1, true},
      {R"({"a":1,"A":2,"a ":3,"\u0061b":4})", 1, false},
      {R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})", 3, false},
      {R"([[{"z":1,"y":[],"z":2}]])", 4, true},
      {R"({"outer":{"k":1},"outer2":{"k":1,"k":1}})", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TreeShape shape;
    auto v = parse(c.text, shape);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    // Asking for the shape must not change the tree that is read.
    EXPECT_EQ(*v, *parse(c.text));
    EXPECT_EQ(shape.depth, c.depth);
    EXPECT_EQ(shape.repeated_key.has_value(), c.repeated_key);
    // The caller set no depth_limit, so even the text of 127 levels marks no place.
    EXPECT_FALSE(shape.too_deep_at);
  }
}

// Steps for the table below: a member's key, or an element's index.
PathStep at_key(std::string k) { return PathStep{std::move(k), 0, false}; }
// The last member tells the two kinds of step apart: true for an index, false for a key.
PathStep at_index(std::size_t i) { return PathStep{{}, i, true}; }

// "First" goes by where a key's second mention stands in the text, not by which object closes
// first or which key was introduced first.
TEST(Scanner, TheShapeTellsTheFirstRepeatedKeyInTheTextAndWhereItIs) {
  struct Case {
    std::string text;
    std::string key;
    std::string_view before;  // the text just before the key's second mention
    // The steps from the root to the object that holds the repeat, without the key itself; empty
    // when that object is the root.
    std::vector<PathStep> path;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", "a", R"({"a":1,"b":2,)", {}},
      // The second mention is the one reported, after unescaping.
      {R"({"\u0061":1,"a":2})", "a", R"({"\u0061":1,)", {}},
      {"{\"x\":{\"\xC3\xA9\":1,\"\\u00e9\":2}}", "\xC3\xA9", "{\"x\":{\"\xC3\xA9\":1,", {at_key("x")}},
      // An inner object closes first, but the outer object's repeat comes
      // first in the text.
      {R"({"a":1,"a":2,"b":{"c":1,"c":2}})", "a", R"({"a":1,)", {}},
      {R"({"b":{"c":1,"c":2},"a":1,"a":2})", "c", R"({"b":{"c":1,)", {at_key("b")}},
      // The first key named again, not the first key of the object.
      {R"({"x":1,"y":1,"y":2,"x":2})", "y", R"({"x":1,"y":1,)", {}},
      {R"([1,{"l":[[{"z":1,"z":2}]]}])",
       "z",
       R"([1,{"l":[[{"z":1,)",
       {at_index(1), at_key("l"), at_index(0), at_index(0)}},
      // Keys alike but for their escapes, in an object of many keys (past
      // the few that are compared in place).
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k\u0033":7})",
       "k3",
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TreeShape shape;
    auto v = parse(c.text, shape);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    ASSERT_TRUE(shape.repeated_key);
    EXPECT_EQ(shape.repeated_key->key, c.key);
    // The offset counts bytes from 0 and points at the opening quote of the second mention. For
    // {"a":1,"b":2,"a":3} the text before it is 1 + 6 + 6 = 13 bytes long, so the offset is 13.
    EXPECT_EQ(shape.repeated_key->offset, c.before.size());
    EXPECT_EQ(shape.repeated_key->path, c.path);
  }
  // A parse without a shape, or with one but no repeat, notes nothing.
  TreeShape shape;
  // The key "a" appears three times here, but in three different objects.
  ASSERT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":2}]})", shape));
  EXPECT_FALSE(shape.repeated_key);
}

// Going past the caller's limit is only noted and the parse still succeeds, unlike going past
// max_depth. The place is the byte offset, from 0, of the first bracket or brace beyond the limit:
// with a limit of 2, "[[[]]]" gives 2. Later places that are also too deep don't replace it.
TEST(Scanner, TheShapeTellsWhereTheTextFirstNestsDeeperThanTheCallersLimit) {
  struct Case {
    std::string text;
    int limit;
    std::optional<std::size_t> too_deep_at;
  };
  const Case cases[] = {
      {"[[[]]]", 3, std::nullopt},
      {"[[[]]]", 2, 2},
      {R"({"a":[1],"b":[[2]]})", 2, 14},
      {R"({"a":{"b":{}},"c":[{"d":[]}]})", 2, 10},
      {std::string(127, '[') + std::string(127, ']'), max_depth, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TreeShape shape;
    // This member is input to the parse, so it must be set before the call; the others checked in
    // these tests are results.
    shape.depth_limit = c.limit;
    auto v = parse(c.text, shape);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(shape.too_deep_at, c.too_deep_at);
  }
}

}  // namespace
}  // namespace vantle::json
