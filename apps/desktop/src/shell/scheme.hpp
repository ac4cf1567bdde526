// What the application's own origin, vantle://app, answers: the embedded
// front end with its type, the content-security policy and nosniff on every
// response (errors included), 404 for anything else. Pure functions; the
// WebKit side (web_view.cpp) only copies the answer into a response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"

namespace vantle::desktop {

inline constexpr std::string_view kScheme = "vantle";
inline constexpr std::string_view kOrigin = "vantle://app";
inline constexpr std::string_view kStartUrl = "vantle://app/index.html";

// The page's policy. Beyond what the front end needs (its own scripts, styles,
// fonts and data: images), plugins, <base>, form submission and being framed
// by anything are shut off.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct SchemeResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  // Every header of the response, Content-Type included (WebKit ignores a
  // separately set content type once headers are given).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The type a file is served with, by its extension.
std::string_view content_type_for(std::string_view path);

// The answer to `method` on `uri` (the whole vantle: address). "/" serves
// the page; the query is ignored; only GET and HEAD are answered.
SchemeResponse serve(const AssetTable& assets, std::string_view method, std::string_view uri);

}  // namespace vantle::desktop
