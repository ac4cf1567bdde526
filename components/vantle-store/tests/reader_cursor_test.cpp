// The page cursor: what it encodes to, and which texts decode (anything that
// does not gives the first page).
#include <gtest/gtest.h>

#include <limits>

#include "reader_cursor.hpp"

namespace vantle::store {
namespace {

// Pins the exact text, so a change of format fails here even when encoding and decoding still
// agree with each other. The time is written in decimal, then a colon, then the id, and the whole
// is base64: 1700000000 and "T1" become "1700000000:T1", 13 bytes, hence the two padding
// characters.
TEST(PageCursor, EncodesTimeAndIdAsBase64Text) {
  EXPECT_EQ(encode_cursor(1700000000, "T1"), "MTcwMDAwMDAwMDpUMQ==");
  EXPECT_EQ(encode_cursor(-5, "a:b"), "LTU6YTpi");
}

TEST(PageCursor, RoundTripsEveryTimeAndId) {
  // The two limits catch a parser that reads the digits first and negates afterwards: the
  // minimum's magnitude is one more than the maximum and does not fit.
  const std::int64_t times[] = {0, -5, 1700000000, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()};
  // Beside time 0, whose prefix "0:" is two bytes, "x", "a:b" and "xy" give 3, 5 and 4 bytes, so
  // no, one and two padding characters all occur.
  const std::string ids[] = {"T1", "a:b", ":", "é😀", std::string(300, 'x'), "x", "xy"};
  for (auto at : times) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::to_string(at) + " " + id);
      EXPECT_EQ(decode_cursor(encode_cursor(at, id)), (CursorPosition{at, id}));
    }
  }
}

TEST(PageCursor, DecodeTable) {
  struct Case {
    const char* name;
    std::string cursor;
    std::optional<CursorPosition> want;
  };
  // The stray-bits rows guard against two texts for one position. In the final group "MQ==" the Q
  // is 010000, whose lower four bits belong to no byte; R is 010001, so a lenient decoder would
  // read the same "1" from both.
  const Case cases[] = {
      {"plain", "MTcwMDAwMDAwMDpUMQ==", CursorPosition{1700000000, "T1"}},
      {"plus sign", "Kzc6eA==", CursorPosition{7, "x"}},                 // +7:x
      {"colons stay in the id", "LTU6YTpi", CursorPosition{-5, "a:b"}},  // -5:a:b
      {"minimum", "LTkyMjMzNzIwMzY4NTQ3NzU4MDg6eA==", CursorPosition{std::numeric_limits<std::int64_t>::min(), "x"}},
      {"empty text", "", std::nullopt},
      {"not base64", "not a cursor!", std::nullopt},
      {"padding missing", "MTcwMDAwMDAwMDpUMQ", std::nullopt},
      {"padding in the middle", "MT=wMDAwMDAwMDpUMQ==", std::nullopt},
      {"three padding characters", "MTcwMDAwMDAwMDpUM===", std::nullopt},
      {"stray bits before ==", "MTcwMDAwMDAwMDpUMR==", std::nullopt},
      {"stray bits before =", "MTcwMDp=", std::nullopt},  // last symbol of "1700:" altered
      {"url-safe alphabet", "_-__", std::nullopt},
      {"blank inside", "MTcw MDAwMDAwMDpUMQ==", std::nullopt},
      {"not UTF-8", "MTr/", std::nullopt},                                       // "1:" then 0xFF
      {"no colon", "MTcwMA==", std::nullopt},                                    // "1700"
      {"empty id", "MTcwMDo=", std::nullopt},                                    // "1700:"
      {"empty time", "Ong=", std::nullopt},                                      // ":x"
      {"sign alone", "LTp4", std::nullopt},                                      // "-:x"
      {"letter in the time", "MTdhOng=", std::nullopt},                          // "17a:x"
      {"blank before the time", "IDE6eA==", std::nullopt},                       // " 1:x"
      {"two signs", "Kys3Ong=", std::nullopt},                                   // "++7:x"
      {"beyond the maximum", "OTIyMzM3MjAzNjg1NDc3NTgwODp4", std::nullopt},      // 9223372036854775808:x
      {"beyond the minimum", "LTkyMjMzNzIwMzY4NTQ3NzU4MDk6eA==", std::nullopt},  // -9223372036854775809:x
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a refused text and a wrongly decoded one both fail here without
    // reading an empty value.
    EXPECT_EQ(decode_cursor(c.cursor), c.want);
  }
}

}  // namespace
}  // namespace vantle::store
