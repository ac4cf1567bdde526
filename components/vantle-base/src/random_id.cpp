// Version-4 UUIDs.
#include <vantle/base/random_id.hpp>

#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vantle::base {

std::expected<std::string, std::string> new_uuid() {
  try {
    // One generator per thread: it is not safe to share and costly to seed.
    // A generator that could not be made is tried again on the next call.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vantle::base
