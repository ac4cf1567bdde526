// Byte-exact output of the writers, compact and indented.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/writer.hpp>

#include <vantle/test/json_texts.hpp>

namespace vantle::json::writer_test {

struct Keys {
  std::string receive;
  std::string send;
};
constexpr auto json_record(std::type_identity<Keys>) {
  return record("Keys", field("receive", &Keys::receive), field("send", &Keys::send));
}

struct Reference {
  std::string result_of;
  std::string name;
  std::string path;
};
constexpr auto json_record(std::type_identity<Reference>) {
  return record("Reference", field("resultOf", &Reference::result_of), field("name", &Reference::name),
                field("path", &Reference::path));
}

struct Args {
  std::string account_id;
  std::optional<std::vector<std::string>> ids;
  std::optional<Reference> ref;
  std::optional<std::string> name;
  std::vector<std::string> destroy;
  std::optional<std::uint32_t> max;
  std::optional<std::int64_t> position;
};
constexpr auto json_record(std::type_identity<Args>) {
  return record("Args", field("accountId", &Args::account_id), field("ids", &Args::ids), field("#ids", &Args::ref),
                field("name", &Args::name, always), field("destroy", &Args::destroy, when_not_empty),
                field("maxChanges", &Args::max), field("position", &Args::position));
}

TEST(Writer, TextKeepsDeclarationOrderCompact) {
  auto text = serialize_record_to_text(Keys{"rk-\"1\"", "sk\n"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"receive":"rk-\"1\"","send":"sk\n"})");
}

TEST(Writer, TreeOrdersKeysByBytesAtEveryLevel) {
  Args a;
  a.account_id = "A";
  a.ref = Reference{"c0", "Email/query", "/ids"};
  a.position = -5;
  a.max = 0;
  auto text = write(serialize_record_to_value(a));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"#ids":{"name":"Email/query","path":"/ids","resultOf":"c0"},"accountId":"A","maxChanges":0,"name":null,"position":-5})");
}

// The sorted text is the tree's text, at every level, whatever the
// writing words leave out; a map and a value field keep their own order.
struct Sorted {
  std::string zeta;
  Args args;
  std::vector<Reference> refs;
  std::map<std::string, Keys> by_name;
  Value extra;
  std::optional<std::string> absent;
};
constexpr auto json_record(std::type_identity<Sorted>) {
  return record("Sorted", field("zeta", &Sorted::zeta), field("args", &Sorted::args), field("refs", &Sorted::refs),
                field("byName", &Sorted::by_name), field("Extra", &Sorted::extra),
                field("absent", &Sorted::absent, when_present));
}

TEST(Writer, SortedTextIsTheTreesTextWithoutTheTree) {
  Sorted s;
  s.zeta = "z\"";
  s.args.account_id = "A";
  s.args.ref = Reference{"c0", "Email/query", "/ids"};
  s.args.destroy = {"m1"};
  s.refs = {Reference{"r", "n", "p"}, Reference{}};
  s.by_name = {{"b", Keys{"1", "2"}}, {"a", Keys{}}};
  s.extra = *parse(R"({"y":[{"b":1,"a":2}],"x":null})");
  for (const Sorted& v : {s, Sorted{}}) {
    auto sorted = serialize_record_to_sorted_text(v);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, *write(serialize_record_to_value(v)));
  }
  EXPECT_EQ(*serialize_record_to_sorted_text(Reference{"c0", "Email/query", "/ids"}),
            R"({"name":"Email/query","path":"/ids","resultOf":"c0"})");
  // A writer of the usual kind after it keeps declaration order.
  EXPECT_EQ(*serialize_record_to_text(Reference{"c0", "n", "p"}), R"({"resultOf":"c0","name":"n","path":"p"})");
  EXPECT_FALSE(serialize_record_to_sorted_text(Keys{"bad \xFF", ""}));
}

TEST(Writer, WritingWordsLeaveOutWhatTheySay) {
  Args a;
  a.account_id = "A";
  a.ids = std::vector<std::string>{};
  EXPECT_EQ(*serialize_record_to_text(a), R"({"accountId":"A","ids":[],"name":null})");
  a.destroy = {"m1"};
  a.name = "n";
  EXPECT_EQ(*serialize_record_to_text(a), R"({"accountId":"A","ids":[],"name":"n","destroy":["m1"]})");
}

TEST(Writer, EscapesControlCharactersAndKeepsUnicode) {
  Value v(std::string("\x01\x1f\b\f\r\t\"\\/\xc3\xa9"));
  EXPECT_EQ(*write(v), "\"\\u0001\\u001f\\b\\f\\r\\t\\\"\\\\/\xc3\xa9\"");
}

// Every character that needs an escape, and a two-byte UTF-8 letter, at every
// place of strings long enough for the writer's wide scans, against an
// escaper that looks at one byte at a time.
TEST(Writer, EscapesAtEveryPlaceOfLongStrings) {
  auto escaped = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  using namespace std::string_view_literals;
  for (std::string_view special : {"\""sv, "\\"sv, "\n"sv, "\t"sv, "\x00"sv, "\x1f"sv, "\x7f"sv, " "sv, "\xc3\xa9"sv}) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 70u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string s(length, 'a');
        s.replace(at, 1, special);
        auto text = write(Value(s));
        ASSERT_TRUE(text.has_value()) << length << " " << at;
        ASSERT_EQ(*text, escaped(s)) << length << " " << at;
      }
    }
  }
}

// Writers reuse their thread's buffer: what one wrote never shows in the
// next, nor in a writer inside another one, nor after a refused string.
TEST(Writer, ABufferOfAnEarlierWriteLeavesNothingBehind) {
  Keys big{std::string(100'000, 'x'), "s"};
  auto first = serialize_record_to_text(big);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 100'000u + 25u);
  EXPECT_EQ(*serialize_record_to_text(Keys{"r", "s"}), R"({"receive":"r","send":"s"})");
  EXPECT_FALSE(serialize_record_to_text(Keys{std::string(5000, 'y'), "bad\xff"}).has_value());
  {
    Writer outer;
    outer.raw("[");
    EXPECT_EQ(*write(Value("inner")), "\"inner\"");
    outer.raw("]");
    EXPECT_EQ(outer.text(), "[]");
  }
  EXPECT_EQ(*write(Value(Array{Value(1), Value("two")})), R"([1,"two"])");
}

// A byte that is not UTF-8 anywhere in a string, short or long, plain or
// with escapes before it.
TEST(Writer, RefusesABadByteAtEveryPlace) {
  for (std::string_view before : {"", "\"", "\xc3\xa9"}) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 40u}) {
      for (std::size_t at = 0; at < length; ++at) {
        for (std::string_view bad : {"\x80", "\xff", "\xc3"}) {
          std::string s = std::string(before) + std::string(length, 'a');
          s.replace(before.size() + at, 1, bad);
          EXPECT_FALSE(write(Value(s)).has_value()) << length << " " << at;
        }
      }
    }
  }
}

TEST(Writer, RefusesInvalidUtf8) {
  auto text = serialize_record_to_text(Keys{"ok", "bad\xff"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "string is not valid UTF-8");
}

TEST(Writer, NumbersAndTreeRoundTrip) {
  const char* text = R"({"a":[1,-2,2.5,1e+20,18446744073709551615,-9223372036854775808,0.1,true,false,null],"b":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  auto out = write(*v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"a":[1,-2,2.5,1e20,18446744073709551615,-9223372036854775808,0.1,true,false,null],"b":{}})");
  EXPECT_EQ(*parse(*out), *v);
  EXPECT_EQ(*write(Value(std::nan(""))), "null");
}

// ---------------------------------------------------------------------------
// Indented text.

// The three indented forms agree: from the tree, from its compact text, and
// as a JSON string; and what they write reads back to the same tree.
TEST(Indented, TheTreeItsCompactTextAndTheQuotedFormAgreeAndReadBack) {
  for (const std::string& text : vantle::test::indented_writer_texts()) {
    SCOPED_TRACE(text.substr(0, 80));
    auto v = parse(text);
    ASSERT_TRUE(v);
    const std::string compact = *write(*v);
    auto from_tree = write_indented(*v);
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(*from_tree, indent(compact));
    auto back = parse(*from_tree);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
    std::string quoted = "[";
    append_indented_string(quoted, compact);
    EXPECT_EQ(quoted, "[" + *write(Value(*from_tree)));
  }
}

TEST(Indented, TheLayout) {
  EXPECT_EQ(
      *write_indented(*parse(R"({"a":[1,"x\ny"],"b":{},"c":[],"d":{"e":null}})")),
      "{\n  \"a\": [\n    1,\n    \"x\\ny\"\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
  EXPECT_EQ(*write_indented(Value(7)), "7");
  // Compact text keeps its own member order: a record's, in declaration order.
  EXPECT_EQ(indent(*serialize_record_to_text(Reference{"c0", "n", "p"})),
            "{\n  \"resultOf\": \"c0\",\n  \"name\": \"n\",\n  \"path\": \"p\"\n}");
}

// A string that is not UTF-8 fails the tree's indented form as it fails the
// compact one, wherever it is.
TEST(Indented, RefusesInvalidUtf8) {
  const Value bad(std::string("bad \xFF byte"));
  for (const Value& v : {bad, Value(Array{Value(1), bad}), Value(Object::from_members({{"k", Array{bad}}})),
                         Value(Object::from_members({{"bad \xFF key", Value(1)}}))}) {
    auto text = write_indented(v);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "string is not valid UTF-8");
    EXPECT_FALSE(write(v));
  }
}

// A quote, a backslash, a line break or a two-byte letter at every place of
// strings long enough for the wide copy, as a key and as a value, near the
// end of the text and far from it.
TEST(Indented, EscapesAtEveryPlaceOfLongStrings) {
  using namespace std::string_view_literals;
  for (std::string_view special : {"\""sv, "\\"sv, "\xc3\xa9"sv, "\n"sv}) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 50u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string s(length, 'a');
        s.replace(at, 1, special);
        for (const Value& v : {Value(s), Value(Object::from_members({{s, Value(s)}})),
                               Value(Array{Value(s), Value(std::string(40, 'z'))})}) {
          std::string compact = *write(v);
          std::string quoted;
          append_indented_string(quoted, compact);
          ASSERT_EQ(quoted, *write(Value(indent(compact)))) << length << " " << at;
          ASSERT_EQ(*parse(indent(compact)), v) << length << " " << at;
        }
      }
    }
  }
}

}  // namespace vantle::json::writer_test
