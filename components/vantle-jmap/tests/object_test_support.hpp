// Helpers of the object-record tests: reading a record the way the client
// does (text parsed into a tree, the record read from the tree), and the
// arguments of a method response in a fixture.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

#include "fixture.hpp"

namespace vantle::jmap::testing {

inline json::Value tree(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? std::string() : v.error().display());
  return v ? std::move(*v) : json::Value();
}

template <class T>
std::expected<T, json::JsonError> from_tree(std::string_view text) {
  return json::deserialize_record_from_value<T>(tree(text));
}

// The display text of the error of reading `text` as T, or "" when it reads.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_tree<T>(text);
  return r ? std::string() : r.error().display();
}

// One row of a reading table: `text` read as a record, and the display
// text of its error ("" when it reads).
struct ReadCase {
  const char* name;
  const char* text;
  const char* error;
};

template <class T>
void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<T>(c.text), c.error);
  }
}

// The arguments of the first method response of a fixture, which is either
// a reply envelope or a bare list of invocations.
inline json::Value first_arguments(const std::string& fixture_name) {
  json::Value v = tree(fixture(fixture_name));
  json::Value* calls = v.is_object() ? v.find("methodResponses") : &v;
  if (!calls || !calls->if_array() || calls->if_array()->empty()) {
    ADD_FAILURE() << fixture_name << " holds no method response";
    return json::Value();
  }
  json::Value& call = calls->if_array()->front();
  return std::move((*call.if_array())[1]);
}

}  // namespace vantle::jmap::testing
