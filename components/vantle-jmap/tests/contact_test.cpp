// The contact card reader.
#include <gtest/gtest.h>

#include <vantle/jmap/contact.hpp>

#include "object_test_support.hpp"

namespace vantle::jmap {
namespace {

using testing::fixture;
using testing::tree;

// Gives contact cards to read_contact_card and checks the three fields that come back: the email
// addresses, the display name and the organisation. The reader has no error result, so parts of
// the wrong shape simply leave their field empty. Most tests pass JSON text through the read
// helper; the white-space test builds its card in code, and the last one takes whole cards from a
// fixture file.
ContactCardFields read(std::string_view text) { return read_contact_card(tree(text)); }

// The last text wraps a usable card in an array, and the reader does not look inside it.
TEST(ContactCard, NothingUsable) {
  for (const char* text : {"[]", R"("card")", "null", "{}", R"([{"name":{"full":"A"}}])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text), ContactCardFields{});
  }
}

TEST(ContactCard, Emails) {
  // Key order, not text order; empty and repeated addresses kept; entries
  // without a string address skipped.
  auto c = read(R"({"emails":{"e3":{"address":"a@x"},"e1":{"address":""},"e2":"b@x","e0":{"address":5},
                              "e4":{"contexts":{"work":true}},"e5":{"address":" a@x "},"e6":{"address":"a@x"}}})");
  // By key, e0 (a number), e2 (a bare string) and e4 (no address) drop out, which leaves e1, e3,
  // e5 and e6 in that order. Addresses are not trimmed, so " a@x " stays distinct from "a@x".
  EXPECT_EQ(c.emails, (std::vector<std::string>{"", "a@x", " a@x ", "a@x"}));
  EXPECT_EQ(c.displayName, "");  // the first address, which is empty
  EXPECT_TRUE(read(R"({"emails":[{"address":"a@x"}]})").emails.empty());
  EXPECT_TRUE(read(R"({"emails":null})").emails.empty());
}

// The full name wins if anything is left of it after trimming; otherwise the first address by key
// is shown, and with no address the result is empty.
TEST(ContactCard, DisplayName) {
  struct Case {
    const char* name;
    const char* card;
    const char* display;
  };
  const Case cases[] = {
      {"full name", R"({"name":{"full":"Ann Lee"}})", "Ann Lee"},
      {"spaces around", R"({"name":{"full":"  Ann Lee\t"}})", "Ann Lee"},
      {"inner spaces kept", R"({"name":{"full":" Ann  Lee "}})", "Ann  Lee"},
      {"blank name takes the first address by key",
       R"({"name":{"full":" \t "},"emails":{"b":{"address":"second@x"},"a":{"address":"first@x"}}})", "first@x"},
      {"no name, no address", R"({"kind":"individual"})", ""},
      {"full not a string", R"({"name":{"full":5},"emails":{"a":{"address":"a@x"}}})", "a@x"},
      {"name not an object", R"({"name":"Ann","emails":{"a":{"address":"a@x"}}})", "a@x"},
      {"components never used", R"({"name":{"components":[{"kind":"given","value":"Ann"}]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.card).displayName, c.display);
  }
}

// Every character with the Unicode White_Space property is trimmed, and
// only those: zero-width space and the byte-order mark are not white space.
TEST(ContactCard, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    const char* full;
    const char* display;
  };
  const Case cases[] = {
      {"no-break space", "\u00a0Ann\u00a0", "Ann"},
      {"next line", "\u0085Ann\u0085", "Ann"},
      {"ogham space mark", "\u1680Ann", "Ann"},
      {"en quad to hair space", "\u2000\u2005\u200aAnn\u2009", "Ann"},
      {"line and paragraph separators", "\u2028Ann\u2029", "Ann"},
      {"narrow no-break and math spaces", "\u202fAnn\u205f", "Ann"},
      {"ideographic space", "\u3000山田\u3000", "山田"},
      {"vertical tab and form feed", "\u000b\u000cAnn\r\n", "Ann"},
      {"zero-width space kept", "\u200bAnn", "\u200bAnn"},
      {"byte-order mark kept", "\ufeffAnn", "\ufeffAnn"},
      {"only white space", "\u3000\u00a0\u2028", "fallback@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the card in code hands the characters to the reader directly, without a JSON parser
    // in between.
    json::Object name;
    name.insert_or_assign("full", json::Value(c.full));
    json::Object card;
    card.insert_or_assign("name", json::Value(std::move(name)));
    // Every card has this address, so a name wrongly trimmed away to nothing would show up as
    // "fallback@x".
    card.insert_or_assign("emails", tree(R"({"e":{"address":"fallback@x"}})"));
    EXPECT_EQ(read_contact_card(json::Value(std::move(card))).displayName, c.display);
  }
}

TEST(ContactCard, Organisation) {
  EXPECT_EQ(read(R"({"organizations":{"o1":{"name":"ABC"}}})").org, std::optional<std::string>("ABC"));
  // Unlike the display name, the organisation's name keeps its surrounding spaces.
  EXPECT_EQ(read(R"({"organizations":{"o1":{"name":" ABC "}}})").org, std::optional<std::string>(" ABC "));
  // The first by key decides, even without a usable name.
  EXPECT_EQ(read(R"({"organizations":{"b":{"name":"Later"},"a":{"units":[]}}})").org, std::nullopt);
  // An empty name counts as none: the result is nullopt, not an empty string, and the search does
  // not go on to "b".
  EXPECT_EQ(read(R"({"organizations":{"b":{"name":"Later"},"a":{"name":""}}})").org, std::nullopt);
  EXPECT_EQ(read(R"({"organizations":{}})").org, std::nullopt);
  EXPECT_EQ(read(R"({"organizations":[{"name":"ABC"}]})").org, std::nullopt);
}

TEST(ContactCard, ExamplesOfTheContactStandard) {
  json::Value cards = tree(fixture("jscontact-cards.json"));
  EXPECT_EQ(read_contact_card(*cards.find("minimal card")), ContactCardFields{});
  EXPECT_EQ(read_contact_card(*cards.find("full card")),
            (ContactCardFields{
                "Mr. John Q. Public, Esq.", {"jqpublic@xyz.example.com", "jane_doe@example.com"}, "ABC, Inc."}));
  // The display name is the card's own address, which is the fallback for a card without a usable
  // full name.
  EXPECT_EQ(read_contact_card(*cards.find("organization card")),
            (ContactCardFields{"info@labs.example.com", {"info@labs.example.com"}, std::nullopt}));
}

}  // namespace
}  // namespace vantle::jmap
