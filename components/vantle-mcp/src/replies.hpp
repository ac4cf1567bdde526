// The HTTP replies the engine's parts answer with. Internal to the engine.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <vantle/mcp/engine.hpp>

namespace vantle::mcp::detail {

// With no content type the header is left out altogether, which suits replies without a body.
inline HttpReply reply(unsigned status, std::string body = {}, std::string_view content_type = {}) {
  HttpReply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

// Copies the text, so the view need only last for the call.
inline HttpReply plain(unsigned status, std::string_view text) {
  return reply(status, std::string(text), "text/plain; charset=utf-8");
}

// The text must already be serialized JSON; it is sent as given, neither checked nor escaped.
inline HttpReply json_reply(unsigned status, std::string text) {
  return reply(status, std::move(text), "application/json");
}

}  // namespace vantle::mcp::detail
