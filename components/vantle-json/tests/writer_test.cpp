// Byte-exact output of the writers.
#include <gtest/gtest.h>

#include <cmath>

#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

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
  EXPECT_EQ(*text,
            R"({"#ids":{"name":"Email/query","path":"/ids","resultOf":"c0"},"accountId":"A","maxChanges":0,"name":null,"position":-5})");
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

}  // namespace vantle::json::writer_test
