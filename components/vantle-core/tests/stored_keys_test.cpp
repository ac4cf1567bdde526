// The keychain entry's record.
#include <gtest/gtest.h>

#include <vantle/core/stored_keys.hpp>
#include <vantle/json/text.hpp>

namespace vantle::core {
namespace {

// Reads and writes the keychain record as JSON text, pinning the exact error wording, and checks
// that a failed read, from text or from a parsed value, does not repeat the key.
TEST(StoredKeys, ReadsAndWrites) {
  auto keys = json::deserialize_record_from_text<StoredKeys>(R"({"send":"s","receive":"r"})");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->receive.expose(), "r");
  // The whole text is compared, so field order counts: receive comes before send, and the quote
  // inside the key must be escaped.
  EXPECT_EQ(*json::serialize_record_to_text(StoredKeys{base::Secret("r\"1"), base::Secret("")}),
            R"({"receive":"r\"1","send":""})");
  // An array is read by position, in the same field order.
  EXPECT_TRUE(json::deserialize_record_from_text<StoredKeys>(R"(["r","s"])").has_value());
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read: `{"receive":"r"}` is 15 characters
  // long, so the absent field is noticed at its closing brace.
  const Case cases[] = {
      {"send absent", R"({"receive":"r"})", "missing field `send` at line 1 column 15"},
      {"one element", R"(["r"])", "invalid length 1, expected struct StoredKeys with 2 elements at line 1 column 5"},
      {"send null", R"({"receive":"r","send":null})", "invalid type: null, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::deserialize_record_from_text<StoredKeys>(c.text).error().display(), c.error);
  }
}

TEST(StoredKeys, ErrorsNeverShowTheText) {
  const std::string secret = "sk-live-0123456789";
  // Each text fails differently: a bare string, a trailing comma, three elements for two fields,
  // an object where a string belongs.
  const std::string texts[] = {"\"" + secret + "\"", "{\"receive\":\"" + secret + "\",\"send\":\"" + secret + "\",}",
                               "[\"" + secret + "\",\"" + secret + "\",\"" + secret + "\"]",
                               "{\"receive\":{\"x\":\"" + secret + "\"}}"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto r = json::deserialize_record_from_text<StoredKeys>(t);
    ASSERT_FALSE(r.has_value());
    // Searching for the prefix alone also catches a shortened key.
    EXPECT_EQ(r.error().display().find("sk-live"), std::string::npos) << r.error().display();
    auto v = json::parse(t);
    // Text that does not parse leaves no value for the second reader.
    if (v) {
      auto rv = json::deserialize_record_from_value<StoredKeys>(std::move(*v));
      ASSERT_FALSE(rv.has_value());
      EXPECT_EQ(rv.error().display().find("sk-live"), std::string::npos) << rv.error().display();
    }
  }
}

}  // namespace
}  // namespace vantle::core
