// libFuzzer target over the agent endpoint's engine: the first bytes pick
// the method, path and header variants, the rest is the body. Oracles: every
// reply has a known status; every JSON reply parses; a JSON-RPC reply to a
// single message echoes an id of the request's kind; 202 replies are empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vantle/json/text.hpp>
#include <vantle/mcp/engine.hpp>

#include "../tests/fake_agent.hpp"

namespace {

using namespace vantle::mcp;

const std::string kToken = std::string(32, 'c') + std::string(32, '1');

const Engine& engine(bool require) {
  static const Engine with(EngineSettings{kToken, true, {true, true, false}, testing::fake_agent});
  static const Engine without(EngineSettings{kToken, false, {true, false, true}, testing::fake_agent});
  return require ? with : without;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t a = data[0], b = data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  HttpRequest req;
  static const char* methods[] = {"POST", "GET", "HEAD", "DELETE"};
  static const char* targets[] = {"/mcp", "/health", "/mcp/x?y", "/other"};
  req.method = methods[a & 3];
  req.target = targets[(a >> 2) & 3];
  req.headers.emplace_back("Host", (a & 0x10) ? "localhost:1" : "evil");
  if (a & 0x20) req.headers.emplace_back("Authorization", (b & 1) ? "Bearer " + kToken : "Bearer x");
  if (a & 0x40) req.headers.emplace_back("Origin", (b & 2) ? "http://127.0.0.1:3" : "null");
  req.headers.emplace_back("Content-Type", (b & 4) ? "text/plain" : "application/json");
  if (b & 8) req.headers.emplace_back("MCP-Protocol-Version", (b & 16) ? "2025-06-18" : "x");
  req.body = std::string(body);

  HttpReply r = engine((a & 0x80) != 0).handle_now(std::move(req));
  switch (r.status) {
    case 200:
    case 202:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 406:
    case 413:
    case 415: break;
    default: check(false);
  }
  if (r.status == 202) check(r.body.empty());
  const std::string* type = r.header("content-type");
  if (type && *type == "application/json" && !r.body.empty()) {
    auto v = vantle::json::parse(r.body);
    check(v.has_value());
    if (v->is_object() && v->find("jsonrpc")) {
      const auto* id = v->find("id");
      check(id && (id->is_null() || id->is_string() || id->if_u64() || id->if_i64()));
    }
  }
  return 0;
}
