// BatchResponse::get: the response of a /get call read as its GetResponse,
// or the MethodError that says why not.
#include <gtest/gtest.h>

#include <vantle/jmap/get.hpp>
#include <vantle/json/text.hpp>

#include "fixture.hpp"

namespace vantle::jmap {
namespace {

// A small record of its own keeps the lookup tests apart from the real thread type. The replies
// below leave out emailIds and still read, because that field is marked as defaulted.
struct Thread {
  std::string id;
  std::vector<std::string> email_ids;
};
// The record name shows up in error texts: the c2 case expects "struct JmapThread", not Thread, so
// the two must change together.
constexpr auto json_record(std::type_identity<Thread>) {
  return json::record("JmapThread", json::field("id", &Thread::id),
                      json::field("emailIds", &Thread::email_ids, json::defaulted));
}

TEST(BatchResponse, GetOfARealReply) {
  auto bad = json::deserialize_record_from_text<BatchResponse>(
      testing::fixture("real-changes-bad-state.response.json"));
  ASSERT_TRUE(bad.has_value());
  auto refused = bad->get<json::Value>("c0", "Email/changes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE((refused.error() == MethodError{MethodError::Server{"cannotCalculateChanges", "outdated sinceModseq"}}));
}

TEST(BatchResponse, GetLookupRules) {
  // Call id c0 is answered three times. The expected hit shows that a response of another method
  // is passed over, and that an error under the same id does not displace the match.
  auto reply = *json::deserialize_record_from_text<BatchResponse>(
      R"({"methodResponses":[
        ["Thread/changes",{},"c0"],
        ["Thread/get",{"accountId":"A","state":"s1","list":[{"id":"t1"}]},"c0"],
        ["error",{"type":"serverFail"},"c0"],
        ["error",{"description":"no type"},"c1"],
        ["Thread/get",{"accountId":"A","state":"s1","list":[{"id":"t1"},null]},"c2"],
        ["Thread/get",{"accountId":"A","state":null,"list":null},"c3"]]})");
  // Compared at the end: several reads of one reply must leave it unchanged.
  const BatchResponse before = reply;

  auto hit = reply.get<Thread>("c0", "Thread/get");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->list[0].id, "t1");
  // An error without a type is reported as "unknown", and the description it does carry is not
  // kept.
  auto unknown = reply.get<Thread>("c1", "Thread/get");
  EXPECT_TRUE((unknown.error() == MethodError{MethodError::Server{"unknown", std::nullopt}}));
  // One null element fails the whole response, although the t1 before it reads.
  auto decode = reply.get<Thread>("c2", "Thread/get");
  EXPECT_TRUE((decode.error() ==
               MethodError{MethodError::Decode{"Thread/get", "invalid type: null, expected struct JmapThread"}}));
  // With two faults the smaller key (list) is reported.
  auto two = reply.get<Thread>("c3", "Thread/get");
  EXPECT_TRUE(
      (two.error() == MethodError{MethodError::Decode{"Thread/get", "invalid type: null, expected a sequence"}}));
  EXPECT_TRUE((reply.get<Thread>("c9", "Thread/get").error() == MethodError{MethodError::NotFound{"c9"}}));
  EXPECT_EQ(reply, before);
}

}  // namespace
}  // namespace vantle::jmap
