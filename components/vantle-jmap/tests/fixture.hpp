// Reads a fixture file of this component's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vantle::jmap::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTLE_JMAP_RECORD_FIXTURES) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vantle::jmap::testing
