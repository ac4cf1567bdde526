// The server's request limits, read once from the core capability of the
// session. Plain value; any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include <vantle/jmap/session.hpp>
#include <vantle/json/record.hpp>

namespace vantle::jmap {

struct RequestLimits {
  std::uint64_t max_size_upload = 50000000;
  std::uint32_t max_concurrent_upload = 4;
  std::uint64_t max_size_request = 10000000;
  std::uint32_t max_concurrent_requests = 4;
  std::uint32_t max_calls_in_request = 16;
  std::uint32_t max_objects_in_get = 500;
  std::uint32_t max_objects_in_set = 500;

  // Reads the value of "urn:ietf:params:jmap:core". Never fails: a missing
  // or malformed capability gives all seven defaults (all or nothing). A
  // maxCallsInRequest of 0 counts as 1, since no batch could be sent at all;
  // the fallback is logged at debug. The session is not changed.
  static RequestLimits from_session(const Session& session);

  friend bool operator==(const RequestLimits&, const RequestLimits&) = default;
};

constexpr auto json_record(std::type_identity<RequestLimits>) {
  using L = RequestLimits;
  using json::default_to;
  using json::field;
  return json::record("RequestLimits", field("maxSizeUpload", &L::max_size_upload, default_to(50000000ull)),
                      field("maxConcurrentUpload", &L::max_concurrent_upload, default_to(4u)),
                      field("maxSizeRequest", &L::max_size_request, default_to(10000000ull)),
                      field("maxConcurrentRequests", &L::max_concurrent_requests, default_to(4u)),
                      field("maxCallsInRequest", &L::max_calls_in_request, default_to(16u)),
                      field("maxObjectsInGet", &L::max_objects_in_get, default_to(500u)),
                      field("maxObjectsInSet", &L::max_objects_in_set, default_to(500u)));
}

}  // namespace vantle::jmap
