// Request limits from the session's core capability.
#include <vantle/base/log.hpp>
#include <vantle/jmap/limits.hpp>

namespace vantle::jmap {

RequestLimits RequestLimits::from_session(const Session& session) {
  static const auto& log = base::logger("vantle_jmap::limits");
  auto core = session.capabilities.find(std::string(core_capability));
  if (core == session.capabilities.end()) return RequestLimits{};
  // A malformed capability is not the session's fault: the defaults stand in.
  auto read = json::deserialize_record_from_value<RequestLimits>(core->second);
  if (!read) log.debug("core capability does not read; using the default limits", {{"error", read.error().display()}});
  RequestLimits limits = read ? *read : RequestLimits{};
  if (limits.max_calls_in_request == 0) {
    log.debug("server limit maxCallsInRequest is 0; using 1");
    limits.max_calls_in_request = 1;
  }
  return limits;
}

}  // namespace vantle::jmap
