// The origin's answers.
#include "scheme.hpp"

#include <array>

namespace vantle::desktop {

namespace {

// Answers requests to the application's origin from a table of embedded assets. serve cuts the
// address down to a path, looks it up, inflates the asset and takes its type from the extension,
// while refusals and failures go through plain. Both ways end in finish, which sets the same
// security and cache headers whatever the status.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

SchemeResponse finish(int status, std::string reason, std::string_view type, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = std::string(type);
  r.body = std::move(body);
  r.headers = {
      {"Content-Type", r.content_type},      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"},
      {"Referrer-Policy", "no-referrer"},
  };
  return r;
}

SchemeResponse plain(int status, std::string reason, std::string body) {
  return finish(status, std::move(reason), "text/plain; charset=utf-8", std::move(body));
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The end of the path decides, so "/app.js.map" is JSON, not script. Case counts: "/A.PNG" falls
  // through to the generic type.
  for (auto [ext, type] : types) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

SchemeResponse serve(const AssetTable& assets, std::string_view method, std::string_view uri) {
  const std::string_view prefix = "vantle://app";
  if (uri.substr(0, prefix.size()) != prefix) return plain(404, "Not Found", "not found\n");
  std::string_view path = uri.substr(prefix.size());
  // vantle://app and vantle://app/ are the page; vantle://application/… is not ours.
  if (!path.empty() && path.front() != '/' && path.front() != '?' && path.front() != '#') {
    return plain(404, "Not Found", "not found\n");
  }
  // Without a query or fragment find_first_of gives npos and substr keeps the whole path;
  // "/a.js?v=2" becomes "/a.js".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  // Tested after the address, so a POST outside the origin gets 404 and one inside it 405, whether
  // or not the asset exists.
  if (method != "GET" && method != "HEAD") return plain(405, "Method Not Allowed", "method not allowed\n");

  const EmbeddedAsset* asset = assets.find(path);
  if (!asset) return plain(404, "Not Found", "not found\n");
  auto bytes = inflate_asset(*asset);
  if (!bytes) return plain(500, "Internal Server Error", bytes.error() + "\n");
  // Emptied only after inflating, so a HEAD meets the same 500 as a GET when the asset cannot be
  // inflated.
  if (method == "HEAD") bytes->clear();
  return finish(200, "OK", content_type_for(path), std::move(*bytes));
}

}  // namespace vantle::desktop
