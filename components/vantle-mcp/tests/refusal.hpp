// What a refused tool call says, for the tests that call the tools through
// the engine.
#pragma once

#include <string>

#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>

namespace vantle::mcp::tools {

// The text of a result flagged isError (where the tools' refusals go, for
// the model to read), or "JSON-RPC " and the message of a JSON-RPC error
// (kept for faults of the request itself); "no refusal: " and the reply for
// a call that succeeded.
inline std::string refusal_text(const json::Value& r) {
  if (const json::Value* res = r.find("result")) {
    const json::Value* flag = res->find("isError");
    if (flag && flag->if_bool() && *flag->if_bool())
      return *(*res->find("content")->if_array())[0].find("text")->if_string();
  }
  if (const json::Value* e = r.find("error")) return "JSON-RPC " + *e->find("message")->if_string();
  return "no refusal: " + *json::write(r);
}

}  // namespace vantle::mcp::tools
