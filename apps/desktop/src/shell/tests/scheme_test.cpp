// What vantle://app answers, over a small table of packed files.
#include "scheme.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

namespace vantle::desktop {
namespace {

std::string pack(const std::string& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                      static_cast<uLong>(raw.size()), 9),
            Z_OK);
  out.resize(n);
  return out;
}

struct Fixture {
  std::vector<std::string> packed;
  std::vector<EmbeddedAsset> assets;
  explicit Fixture(const std::map<std::string, std::string>& files) {
    packed.reserve(files.size());
    for (const auto& [path, raw] : files) {
      packed.push_back(pack(raw));
      assets.push_back({path.c_str(), reinterpret_cast<const unsigned char*>(packed.back().data()),
                        packed.back().size(), raw.size()});
    }
  }
};

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f{
      {"/assets/app-1.js", "export const x = 1;\n"},
      {"/assets/font.woff2", std::string("wOF2\0\1", 6)},
      {"/assets/app-1.js.map", "{\"version\":3}"},
      {"/assets/style.css", "body{}"},
      {"/assets/empty.txt", ""},
      {"/index.html", "<!doctype html><title>vantle</title>"},
  };
  return f;
}

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "(absent)";
}

TEST(Scheme, ServesEachFileInflatedWithItsTypeAndThePolicy) {
  Fixture fx(files());
  AssetTable table(fx.assets);
  struct Case {
    std::string_view uri;
    std::string_view file;
    std::string_view type;
  } cases[] = {
      {"vantle://app/index.html", "/index.html", "text/html; charset=utf-8"},
      {"vantle://app/", "/index.html", "text/html; charset=utf-8"},
      {"vantle://app", "/index.html", "text/html; charset=utf-8"},
      {"vantle://app/?fixture=x", "/index.html", "text/html; charset=utf-8"},
      {"vantle://app/assets/app-1.js?v=2#top", "/assets/app-1.js", "text/javascript; charset=utf-8"},
      {"vantle://app/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
      {"vantle://app/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"vantle://app/assets/app-1.js.map", "/assets/app-1.js.map", "application/json"},
      {"vantle://app/assets/empty.txt", "/assets/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SchemeResponse r = serve(table, "GET", c.uri);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.body, files().at(std::string(c.file))) << c.uri;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.uri;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.uri;
    EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy) << c.uri;
    EXPECT_EQ(header(r, "Content-Encoding"), "(absent)") << c.uri;
  }
}

TEST(Scheme, AnythingElseIsNotFoundWithTheSameHeaders) {
  Fixture fx(files());
  AssetTable table(fx.assets);
  for (std::string_view uri : {"vantle://app/missing.js", "vantle://app/assets/", "vantle://app/assets/../index.html",
                               "vantle://app//index.html", "vantle://application/index.html",
                               "vantle://other/index.html", "vantle://app/INDEX.HTML", "https://app/index.html"}) {
    SchemeResponse r = serve(table, "GET", uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy) << uri;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << uri;
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << uri;
  }
  EXPECT_EQ(serve(table, "POST", "vantle://app/index.html").status, 405);
  SchemeResponse head = serve(table, "HEAD", "vantle://app/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(Scheme, APolicyThatShutsOffPluginsBaseFormsAndFraming) {
  for (std::string_view directive :
       {"default-src 'self'", "img-src 'self' data:", "style-src 'self' 'unsafe-inline'", "font-src 'self'",
        "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(kContentSecurityPolicy.find(directive), std::string_view::npos) << directive;
  }
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe-eval"), std::string_view::npos);
}

TEST(Scheme, ADamagedAssetIsAnErrorNotGarbage) {
  std::string packed = pack("export default 1;");
  packed[packed.size() / 2] ^= 0x55;
  EmbeddedAsset bad{"/a.js", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 17};
  EXPECT_FALSE(inflate_asset(bad));
  std::string good = pack("export default 1;");
  EmbeddedAsset wrong_size{"/a.js", reinterpret_cast<const unsigned char*>(good.data()), good.size(), 99};
  EXPECT_FALSE(inflate_asset(wrong_size));
  AssetTable table(std::span<const EmbeddedAsset>(&bad, 1));
  EXPECT_EQ(serve(table, "GET", "vantle://app/a.js").status, 500);
}

TEST(Scheme, TheEmbeddedFrontEndIsWholeAndEveryFileHasAType) {
  const AssetTable& table = AssetTable::embedded();
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  std::size_t scripts = 0, fonts = 0, styles = 0;
  for (const auto& asset : table.all()) {
    auto bytes = inflate_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    EXPECT_NE(content_type_for(asset.path), "application/octet-stream") << asset.path;
    std::string_view type = content_type_for(asset.path);
    scripts += type.starts_with("text/javascript");
    fonts += type == "font/woff2";
    styles += type.starts_with("text/css");
  }
  EXPECT_GE(scripts, 4u);
  EXPECT_GE(fonts, 1u);
  EXPECT_EQ(styles, 1u);
  // The page names only files that are there.
  auto page = inflate_asset(*table.find("/index.html"));
  ASSERT_TRUE(page);
  for (std::size_t at = page->find("/assets/"); at != std::string::npos; at = page->find("/assets/", at + 1)) {
    std::string path = page->substr(at, page->find_first_of("\"' ", at) - at);
    EXPECT_NE(table.find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace vantle::desktop
