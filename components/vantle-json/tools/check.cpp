// vantle-json-check FILE: parses FILE as a JSON value tree; exits 0 when it
// parses, and 1 with the error's display text otherwise.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <vantle/json/text.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantle-json-check FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = vantle::json::parse(text);
  if (!v) {
    std::printf("%s\n", v.error().display().c_str());
    return 1;
  }
  return 0;
}
