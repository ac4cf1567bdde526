// Record field tables on both reading paths: presence words, array forms,
// error texts and positions, and the points where the two paths differ.
#include <gtest/gtest.h>

#include <map>

#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

namespace vantle::json::record_test {

struct WireError {
  std::string type;
  std::optional<std::string> description;
  friend bool operator==(const WireError&, const WireError&) = default;
};
// The std::type_identity parameter carries only the type, so the table can be asked for without a
// WireError object. `description` has no presence word; being a std::optional is what lets its key
// be absent.
constexpr auto json_record(std::type_identity<WireError>) {
  return record("WireError", field("type", &WireError::type), field("description", &WireError::description));
}

// The member initialisers are false while the table below defaults both fields to true. The
// difference lets a test tell whether an absent field was filled by the table or merely left as
// constructed.
struct Rights {
  bool read = false;
  bool write = false;
  friend bool operator==(const Rights&, const Rights&) = default;
};
constexpr auto json_record(std::type_identity<Rights>) {
  return record("Rights", field("read", &Rights::read, default_to(true)),
                field("write", &Rights::write, default_to(true)));
}

// One field of each presence word and most types.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::uint32_t order = 0;
  std::uint64_t size = 0;
  bool on = false;
  std::map<std::string, bool> flags;
  Rights rights;
  Value extra;
  std::optional<std::vector<WireError>> errors;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order of the fields is also their position in the array form, so moving one changes which
// element it reads. The count shows up in error texts as "10 elements"; adding a field means
// updating those and the "too many" case.
constexpr auto json_record(std::type_identity<Sample>) {
  return record("Sample", field("id", &Sample::id), field("note", &Sample::note),
                field("tags", &Sample::tags, defaulted), field("order", &Sample::order, defaulted),
                field("size", &Sample::size, defaulted), field("on", &Sample::on, defaulted),
                field("flags", &Sample::flags, defaulted), field("rights", &Sample::rights, defaulted),
                field("extra", &Sample::extra, defaulted), field("errors", &Sample::errors));
}

struct Address {
  std::optional<std::string> name;
  std::string email;
};
constexpr auto json_record(std::type_identity<Address>) {
  return record("Address", field("name", &Address::name, required_in_array), field("email", &Address::email));
}

struct Secretive {
  std::string key;
};
// hide_strings() replaces a quoted string in a type error with "(not shown)". Other kinds are
// still quoted, as the integer `5` is in the test that uses this record.
constexpr auto json_record(std::type_identity<Secretive>) {
  return record("Secretive", field("key", &Secretive::key)).hide_strings();
}

struct Triple {
  std::string name;
  Value args;
  std::string id;
};
// tuple() limits the record to the array form, for reading and for writing. Its text takes the
// place of "struct Triple with 3 elements" in the errors.
constexpr auto json_record(std::type_identity<Triple>) {
  return record("Triple", field("name", &Triple::name), field("args", &Triple::args), field("id", &Triple::id))
      .tuple("a tuple of size 3");
}

struct Nulls {
  std::map<std::string, Value> created;
  std::map<std::string, std::optional<Value>> updated;
};
// null_as_default acts on the map as a whole, not on its entries. A null entry becomes a JSON null
// in `created` and an empty optional in `updated`.
constexpr auto json_record(std::type_identity<Nulls>) {
  return record("Nulls", field("created", &Nulls::created, defaulted, null_as_default),
                field("updated", &Nulls::updated, defaulted, null_as_default));
}

// Reads `text` both ways: straight from text, and parsed into a tree first.
template <class T>
std::pair<std::expected<T, JsonError>, std::expected<T, JsonError>> both(std::string_view text) {
  // The function returns a value, so it cannot use ASSERT_TRUE, which returns without one. A
  // failed parse is recorded here and its error is then passed on as the second result, so the
  // text must be valid JSON for a clean run.
  auto tree = parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return {deserialize_record_from_text<T>(text),
          tree ? deserialize_record_from_value<T>(std::move(*tree)) : std::unexpected(tree.error())};
}

// Error of both paths: the text path with its position, the value path without.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* text_error;
  const char* value_error;
};

// The ASSERT lines guard the error() calls, which are undefined on a result that holds a value. A
// failed ASSERT leaves only this helper, so the caller's loop still runs its remaining cases, and
// the trace names the one that failed.
template <class T>
void expect_errors(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  auto [t, v] = both<T>(c.text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(), c.text_error);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), c.value_error);
}

TEST(Record, WireErrorEdges) {
  auto [only_type, only_type_v] = both<WireError>(R"({"type":"a"})");
  EXPECT_EQ(*only_type, (WireError{"a", std::nullopt}));
  EXPECT_EQ(*only_type_v, *only_type);
  EXPECT_EQ(*both<WireError>(R"({"type":"a","description":null})").second, (WireError{"a", std::nullopt}));
  // The array form fills fields in table order, and an optional field past the end of the array
  // reads as none.
  EXPECT_EQ(*both<WireError>(R"(["a"])").second, (WireError{"a", std::nullopt}));
  // Columns count from 1. In {"type":null} the null spans 9 to 12 and is reported at 12, its last
  // byte, while a sequence is refused before its bracket at 9 is taken, which gives 8. An overlong
  // array differs by path: the text reader stops at the first extra element, the value reader
  // already knows the full length.
  const ErrorCase cases[] = {
      {"empty object", "{}", "missing field `type` at line 1 column 2", "missing field `type`"},
      {"null type", R"({"type":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {"a number", "5", "invalid type: integer `5`, expected struct WireError at line 1 column 1",
       "invalid type: integer `5`, expected struct WireError"},
      {"empty array", "[]", "invalid length 0, expected struct WireError with 2 elements at line 1 column 2",
       "invalid length 0, expected struct WireError with 2 elements"},
      {"long array", R"(["a",null,5])", "trailing characters at line 1 column 11",
       "invalid length 3, expected fewer elements in array"},
      {"type a sequence", R"({"type":[1]})", "invalid type: sequence, expected a string at line 1 column 8",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) expect_errors<WireError>(c);
}

TEST(Record, TrailingTextAndEmptyText) {
  EXPECT_EQ(deserialize_record_from_text<WireError>(R"(["a",null,])").error().display(),
            "trailing comma at line 1 column 11");
  // The record ends at column 12 and a space follows, so the stray x is at 14. Whitespace alone
  // after the record is accepted, as the last check here shows.
  auto t = deserialize_record_from_text<WireError>(R"({"type":"a"} x)");
  EXPECT_EQ(t.error().display(), "trailing characters at line 1 column 14");
  EXPECT_EQ(deserialize_record_from_text<WireError>("").error().display(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(deserialize_record_from_text<WireError>(" {\"type\":\"a\"}\n\t ").has_value());
}

TEST(Record, RepeatedKeyFailsOnTextAndKeepsTheLastInTheTree) {
  auto [t, v] = both<WireError>(R"({"type":"a","type":"b"})");
  ASSERT_FALSE(t.has_value());
  // Column 18 is the closing quote of the second key, so the text path fails before it reads the
  // second value. The tree keeps keys unique, so its reader has no repetition left to see.
  EXPECT_EQ(t.error().display(), "duplicate field `type` at line 1 column 18");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, "b");
  // A repeated unknown key is no error, and inside a map the last value stays.
  auto [m, mv] = both<Sample>(R"({"id":"x","zz":1,"zz":2,"flags":{"a":true,"a":false}})");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->flags.at("a"), false);
  EXPECT_EQ(*m, *mv);
}

TEST(Record, PresenceMatrixObjectForm) {
  // Absent: required fails, optional none, defaulted empty or its own default.
  auto [absent, absent_v] = both<Sample>(R"({"id":"x"})");
  ASSERT_TRUE(absent.has_value());
  Sample expect;
  expect.id = "x";
  // `defaulted` on a nested record yields the record's own field defaults, true and true, and not
  // a plain Rights{} with both members false.
  expect.rights = Rights{true, true};
  EXPECT_EQ(*absent, expect);
  EXPECT_EQ(*absent_v, expect);
  // Null: optional gives none, JSON value takes null, the others fail.
  auto [nulls, nulls_v] = both<Sample>(R"({"id":"x","note":null,"errors":null,"extra":null})");
  // Comparing with the same `expect` as for absent keys also pins that a default-constructed Value
  // equals a JSON null.
  EXPECT_EQ(*nulls, expect);
  EXPECT_EQ(*nulls_v, expect);
  // `defaulted` covers an absent key only; an explicit null still has to match the field's type. A
  // missing required key is reported at the closing brace, column 12 in the last case, because
  // only there is it certain that the key will not come.
  const ErrorCase cases[] = {
      {"required null", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10",
       "invalid type: null, expected a string"},
      {"default list null", R"({"id":"x","tags":null})", "invalid type: null, expected a sequence at line 1 column 21",
       "invalid type: null, expected a sequence"},
      {"default bool null", R"({"id":"x","on":null})", "invalid type: null, expected a boolean at line 1 column 19",
       "invalid type: null, expected a boolean"},
      {"default map null", R"({"id":"x","flags":null})", "invalid type: null, expected a map at line 1 column 22",
       "invalid type: null, expected a map"},
      {"default record null", R"({"id":"x","rights":null})",
       "invalid type: null, expected struct Rights at line 1 column 23", "invalid type: null, expected struct Rights"},
      {"required absent", R"({"note":"n"})", "missing field `id` at line 1 column 12", "missing field `id`"},
  };
  for (const auto& c : cases) expect_errors<Sample>(c);
}

TEST(Record, PresenceMatrixArrayForm) {
  // Fields past the end of the array get the same values as absent keys do in the object form,
  // hence the same `expect` as in the object test.
  auto [short_array, short_v] = both<Sample>(R"(["x"])");
  Sample expect;
  expect.id = "x";
  expect.rights = Rights{true, true};
  EXPECT_EQ(*short_array, expect);
  EXPECT_EQ(*short_v, expect);
  auto [rights, rights_v] = both<Rights>("[false]");
  EXPECT_EQ(*rights, (Rights{false, true}));
  EXPECT_EQ(*rights_v, (Rights{false, true}));
  EXPECT_EQ(*both<Rights>("[]").second, (Rights{true, true}));
  // In "too many" the ten fields take the elements up to column 38, the comma is at 39 and the
  // extra 1 at 40. The two {} fill `flags` and `rights`, in that order.
  const ErrorCase cases[] = {
      {"required element missing", "[]", "invalid length 0, expected struct Sample with 10 elements at line 1 column 2",
       "invalid length 0, expected struct Sample with 10 elements"},
      {"too many", R"(["x",null,[],0,0,false,{},{},null,null,1])", "trailing characters at line 1 column 40",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) expect_errors<Sample>(c);
  // Optional in the object form, required in the array form.
  EXPECT_TRUE(both<Address>(R"({"email":"a@b"})").second.has_value());
  const ErrorCase address[] = {
      {"only a name", R"(["Ann"])", "invalid length 1, expected struct Address with 2 elements at line 1 column 7",
       "invalid length 1, expected struct Address with 2 elements"},
      {"nothing", "[]", "invalid length 0, expected struct Address with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Address with 2 elements"},
  };
  for (const auto& c : address) expect_errors<Address>(c);
}

// Both paths stop at their first fault but meet the members in different orders: the text path as
// written, the value path in the tree's sorted key order. The same input can therefore give two
// different errors.
TEST(Record, TheValuePathReportsTheSmallestKeyFirst) {
  // Text order: "on" (wrong) comes after "tags" (wrong); byte order puts "on" first.
  const ErrorCase c{"two faults", R"({"id":"x","tags":null,"on":5})",
                    "invalid type: null, expected a sequence at line 1 column 21",
                    "invalid type: integer `5`, expected a boolean"};
  expect_errors<Sample>(c);
  // A present fault wins over a missing required key on both paths.
  const ErrorCase m{"fault and missing", R"({"size":-1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 10",
                    "invalid value: integer `-1`, expected u64"};
  expect_errors<Sample>(m);
}

TEST(Record, IntegerRanges) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // value path; nullptr when it reads
  };
  // The limits are 2^32 - 1 and 2^64 - 1. A literal of 2^64 no longer fits an unsigned integer and
  // is read as floating point, so it fails by type and not by value. The same holds for -0, 1024.0
  // and 1e3: a whole number written as a float is not converted.
  const Case cases[] = {
      {"u32 max", R"({"id":"x","order":4294967295})", nullptr},
      {"u32 max plus one", R"({"id":"x","order":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"id":"x","order":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 float", R"({"id":"x","order":4.0})", "invalid type: floating point `4.0`, expected u32"},
      {"u64 max", R"({"id":"x","size":18446744073709551615})", nullptr},
      {"u64 beyond", R"({"id":"x","size":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"u64 whole float", R"({"id":"x","size":1024.0})", "invalid type: floating point `1024.0`, expected u64"},
      {"u64 exponent", R"({"id":"x","size":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"u64 minus zero", R"({"id":"x","size":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {"u64 string", R"({"id":"x","size":"5"})", "invalid type: string \"5\", expected u64"},
      {"u64 bool", R"({"id":"x","size":true})", "invalid type: boolean `true`, expected u64"},
      {"u64 object", R"({"id":"x","size":{}})", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, v] = both<Sample>(c.text);
    // The continue is needed because the checks below call error(), which a successful result does
    // not have.
    if (!c.error) {
      EXPECT_TRUE(t.has_value());
      EXPECT_TRUE(v.has_value());
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), c.error);
    ASSERT_FALSE(t.has_value());
    // message() leaves out the position that display() adds, so one expected string serves both
    // paths.
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Record, UnknownKeysAreSkippedWhateverTheirNesting) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  // The skipped values hold things a kept value could be refused for: a number beyond the range of
  // double, a lone surrogate escape and a raw 0xFF byte. Only the text path is tested here, since
  // the tree would have to keep all of it.
  std::string text = R"({"zz":)" + deep + R"(,"id":"x","yy":{"a":[1e400,"\udc00",{"b":")" + "\xff" + R"("}]}})";
  auto t = deserialize_record_from_text<Sample>(text);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->id, "x");
  // The same nesting in a kept JSON value counts against the limit.
  auto kept = deserialize_record_from_text<Sample>(R"({"id":"x","extra":)" + deep + "}");
  // The 1000 levels that were skipped without complaint above are refused here because `extra` has
  // to store them.
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "recursion limit exceeded");
  // The record's own brackets count: 126 levels inside its value make 127.
  std::string levels(126, '[');
  levels += std::string(126, ']');
  EXPECT_TRUE(deserialize_record_from_text<Sample>(R"({"id":"x","extra":)" + levels + "}").has_value());
  // One more bracket makes 127 levels inside the value and 128 with the record's own, so 127 in
  // all is the deepest nesting that is kept.
  EXPECT_FALSE(deserialize_record_from_text<Sample>(R"({"id":"x","extra":[)" + levels + "]}").has_value());
  // Skipping still checks syntax.
  EXPECT_EQ(deserialize_record_from_text<Sample>(R"({"id":"x","zz":[1,]})").error().display(),
            "expected value at line 1 column 19");
}

TEST(Record, KeysMatchAfterUnescapingAndWithCase) {
  auto t = deserialize_record_from_text<WireError>(R"({"\u0074ype":"a","Description":"d"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->type, "a");
  EXPECT_FALSE(t->description.has_value());
}

TEST(Record, NestedFaultKeepsItsOwnPosition) {
  auto t = deserialize_record_from_text<Sample>("{\"id\":\"x\",\n\"errors\":[{\"type\":\"a\"},{}]}");
  ASSERT_FALSE(t.has_value());
  // Columns start again after the newline. On the second line the empty record opens at 24 and
  // closes at 25, so the error points at the inner record's brace and not at the end of the outer
  // one.
  EXPECT_EQ(t.error().display(), "missing field `type` at line 2 column 25");
}

TEST(Record, TupleRecordsAreArraysOnly) {
  auto ok = both<Triple>(R"(["Email/get",{"a":1},"c0"])");
  ASSERT_TRUE(ok.first.has_value());
  EXPECT_EQ(ok.first->id, "c0");
  // An object is refused before its brace is consumed, hence column 0. A short array is reported
  // at its closing bracket, 8, and a long one at the first byte of the extra element, 13.
  const ErrorCase cases[] = {
      {"object", R"({"name":"x"})", "invalid type: map, expected a tuple of size 3 at line 1 column 0",
       "invalid type: map, expected a tuple of size 3"},
      {"two elements", R"(["x",{}])", "invalid length 2, expected a tuple of size 3 at line 1 column 8",
       "invalid length 2, expected a tuple of size 3"},
      {"four elements", R"(["x",{},"c","d"])", "trailing characters at line 1 column 13",
       "invalid length 4, expected fewer elements in array"},
      {"name not a string", R"([null,{},"c"])", "invalid type: null, expected a string at line 1 column 5",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) expect_errors<Triple>(c);
  // Writing gives an array again, with the elements in table order, so the result can be read by
  // the same table.
  EXPECT_EQ(*write(serialize_record_to_value(*ok.first)), R"(["Email/get",{"a":1},"c0"])");
}

TEST(Record, NullAsDefaultAndOptionalEntries) {
  auto [t, v] = both<Nulls>(R"({"created":null,"updated":{"b":null,"a":{}}})");
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_TRUE(t->created.empty());
  // The null entry counts: "b" stays in the map with no value, which differs from the key being
  // absent. std::map orders its keys, so "a" comes first although the text has it second.
  ASSERT_EQ(t->updated.size(), 2u);
  EXPECT_EQ(t->updated.begin()->first, "a");
  EXPECT_TRUE(t->updated.at("a").has_value());
  EXPECT_FALSE(t->updated.at("b").has_value());
  EXPECT_EQ(v->updated, t->updated);
  auto c = both<Nulls>(R"({"created":{"k":null}})").second;
  EXPECT_TRUE(c->created.at("k").is_null());
}

TEST(Record, QuotedStringsInErrorsAreCut) {
  std::string big(3 << 20, 'a');
  // The string is 3 MiB long, yet the message keeps just its first 64 bytes and an ellipsis, so
  // the size of an error does not follow the size of the input.
  auto t = deserialize_record_from_text<Sample>(R"({"id":"x","order":")" + big + "\"}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "invalid type: string \"" + std::string(64, 'a') + "\u2026\", expected u32");
  // The cut never splits a character.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  auto u = deserialize_record_from_value<Sample>(*parse(R"({"id":"x","order":")" + accents + "\"}"));
  std::string cut;
  // Each accent takes two bytes, so 40 of them are 80 bytes and the 32 that remain are 64. The
  // limit counts bytes: 40 characters would have fitted under a limit of 64 characters.
  for (int i = 0; i < 32; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(u.error().message(), "invalid type: string \"" + cut + "\u2026\", expected u32");
  // Quotes and control characters are escaped.
  auto q = deserialize_record_from_text<Sample>(R"({"id":"x","order":"a\"b\nc"})");
  EXPECT_EQ(q.error().message(), R"(invalid type: string "a\"b\nc", expected u32)");
}

TEST(Record, SensitiveRecordsNeverQuoteTheirText) {
  auto t = deserialize_record_from_text<Secretive>(R"("sk-live-123")");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(), "invalid type: string (not shown), expected struct Secretive at line 1 column 13");
  auto v = deserialize_record_from_value<Secretive>(Value("sk-live-123"));
  EXPECT_EQ(v.error().display(), "invalid type: string (not shown), expected struct Secretive");
  // Hiding applies to strings only, so the integer is quoted as usual.
  EXPECT_EQ(deserialize_record_from_text<Secretive>(R"({"key":5})").error().message(),
            "invalid type: integer `5`, expected a string");
}

TEST(Record, ListsAndMapsOfRecordsAtTopLevel) {
  auto list = deserialize_record_from_value<std::vector<WireError>>(*parse(R"([{"type":"a"},null,{"type":"c"}])"));
  ASSERT_FALSE(list.has_value());
  // A null element of a list is an error; it is neither skipped nor turned into a default record.
  EXPECT_EQ(list.error().message(), "invalid type: null, expected struct WireError");
  auto map = deserialize_record_from_text<std::map<std::string, WireError>>(R"({"b":{"type":"x"},"a":["y"]})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->begin()->first, "a");
  // The record under "a" is written in the array form, so object and array forms may be mixed
  // within one map.
  EXPECT_EQ(map->begin()->second.type, "y");
}

TEST(Record, BothWritersReadBack) {
  // Every field gets a value that differs from what an absent key would give, so a field dropped
  // by a writer or a reader makes the comparison fail.
  Sample s;
  s.id = "i\xc3\xa9";
  s.note = "n";
  s.tags = {"t1", "t2"};
  s.order = 7;
  // The largest u64 has no exact double, so a detour through floating point on either path would
  // change it and break the equality.
  s.size = 18446744073709551615ull;
  s.on = true;
  s.flags = {{"b", true}, {"a", false}};
  s.rights = Rights{true, false};
  s.extra = *parse(R"({"z":[1,null]})");
  s.errors = std::vector<WireError>{{"t", "d"}};
  auto text = serialize_record_to_text(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*deserialize_record_from_text<Sample>(*text), s);
  EXPECT_EQ(*deserialize_record_from_value<Sample>(serialize_record_to_value(s)), s);
}

}  // namespace vantle::json::record_test
