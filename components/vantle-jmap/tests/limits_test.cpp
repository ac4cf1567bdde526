// Request limits from the core capability: all or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/jmap/limits.hpp>
#include <vantle/json/text.hpp>
#include <vantle/test/log_capture.hpp>

namespace vantle::jmap {
namespace {

// Builds a session whose core capability is the given JSON. std::nullopt leaves the capability
// out, which is a different case from the text "null". The parse result is dereferenced unchecked,
// so the text has to be valid JSON.
Session with_core(std::optional<std::string_view> core) {
  Session s;
  if (core) s.capabilities.emplace(std::string(core_capability), *json::parse(*core));
  return s;
}

TEST(RequestLimits, ReadsOrFallsBackToAllDefaults) {
  const RequestLimits defaults;
  // Starts from the defaults and changes just what a case names, so the expected values follow the
  // defaults whatever they are.
  auto with = [](auto change) {
    RequestLimits l;
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    std::optional<std::string_view> core;
    RequestLimits expect;
  };
  // One unreadable key costs the readable ones too: the 32 for maxCallsInRequest is lost when
  // maxObjectsInGet is a string. The integer bounds are inclusive: 4294967295 is kept as a u32,
  // one more gives all defaults. Zero is kept for the three limits tested together, while zero
  // calls becomes 1.
  const Case cases[] = {
      {"no core capability", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"only maxCallsInRequest", R"({"maxCallsInRequest":32})", with([](auto& l) { l.max_calls_in_request = 32; })},
      {"one bad key loses the others", R"({"maxCallsInRequest":32,"maxObjectsInGet":"500"})", defaults},
      {"u32 max kept", R"({"maxConcurrentRequests":4294967295})",
       with([](auto& l) { l.max_concurrent_requests = 4294967295u; })},
      {"u32 overflow", R"({"maxConcurrentRequests":4294967296})", defaults},
      {"u64 max kept", R"({"maxSizeUpload":18446744073709551615})",
       with([](auto& l) { l.max_size_upload = 18446744073709551615ull; })},
      {"u64 overflow", R"({"maxSizeUpload":18446744073709551616})", defaults},
      {"float", R"({"maxConcurrentUpload":4.0})", defaults},
      {"negative", R"({"maxConcurrentUpload":-1})", defaults},
      {"null", R"({"maxConcurrentUpload":null})", defaults},
      {"zeros kept", R"({"maxConcurrentRequests":0,"maxObjectsInGet":0,"maxObjectsInSet":0})",
       with([](auto& l) { l.max_concurrent_requests = l.max_objects_in_get = l.max_objects_in_set = 0; })},
      {"zero calls counts as one", R"({"maxCallsInRequest":0})", with([](auto& l) { l.max_calls_in_request = 1; })},
      {"capability null", "null", defaults},
      {"capability true", "true", defaults},
      {"capability a string", "\"x\"", defaults},
      {"array form", "[1,2,3]", with([](auto& l) {
         // Array elements are matched by position: 1, 2 and 3 fill these three limits, and those
         // past the end of the array keep their defaults.
         l.max_size_upload = 1;
         l.max_concurrent_upload = 2;
         l.max_size_request = 3;
       })},
      {"array too long", "[1,2,3,4,5,6,7,8]", defaults},
      {"extra keys", R"({"collationAlgorithms":["i;ascii-casemap"],"maxObjectsInSet":7})",
       with([](auto& l) { l.max_objects_in_set = 7; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = with_core(c.core);
    Session before = s;
    EXPECT_EQ(RequestLimits::from_session(s), c.expect);
    EXPECT_EQ(s, before);
  }
}

TEST(RequestLimits, AMalformedCapabilityIsLoggedAtDebug) {
  // The capture has to be in place before the calls whose lines it collects.
  vantle::test::LogCapture logs("vantle_jmap=debug");
  (void)RequestLimits::from_session(with_core(R"({"maxObjectsInGet":32})"));
  // Missing keys are not a fault and log nothing. Checking this before the second call also ties
  // the single line found below to the malformed value.
  EXPECT_TRUE(logs.lines().empty());
  (void)RequestLimits::from_session(with_core(R"({"maxObjectsInGet":"32"})"));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG vantle_jmap::limits: core capability does not read; using the default limits"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vantle::jmap
