// The sealed undo of the agent tools: it opens only for the account and the
// process that sealed it, and only unchanged.
#include "../src/tools/undo_seal.hpp"

#include <gtest/gtest.h>

namespace vantle::mcp::tools {
namespace {

core::MoveUndo two_emails() {
  return core::MoveUndo{{{"e1", {"inbox"}}, {"e2", {"inbox", "team"}}}};
}

TEST(UndoSeal, OpensForItsOwnAccountOnly) {
  const auto sealed = seal_undo("A", two_emails());
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(open_undo("A", *sealed), two_emails());
  EXPECT_EQ(open_undo("B", *sealed), std::nullopt);
  EXPECT_EQ(open_undo("", *sealed), std::nullopt);
}

TEST(UndoSeal, AChangedTextOpensToNothing) {
  const auto sealed = seal_undo("A", two_emails());
  ASSERT_TRUE(sealed) << sealed.error();
  // Every single flipped character, in the prefix, nonce, text or tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(i);
    EXPECT_EQ(open_undo("A", changed), std::nullopt);
  }
  EXPECT_EQ(open_undo("A", sealed->substr(0, sealed->size() - 1)), std::nullopt);
  EXPECT_EQ(open_undo("A", *sealed + "A"), std::nullopt);
}

TEST(UndoSeal, TwoSealsOfOneUndoDiffer) {
  const auto first = seal_undo("A", two_emails());
  const auto second = seal_undo("A", two_emails());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace vantle::mcp::tools
