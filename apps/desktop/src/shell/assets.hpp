// The built web front end as the executable carries it: each file deflated
// (zlib) under its path from the site root, and the lookup the scheme handler
// serves from. Read-only data; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantle::desktop {

struct EmbeddedAsset {
  const char* path;           // "/index.html", "/assets/index-….js"
  const unsigned char* data;  // zlib stream
  std::size_t packed_size;
  std::size_t size;  // bytes once inflated
};

// The table the build generates (sorted by path).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

class AssetTable {
 public:
  // `assets` sorted by path, outliving the table.
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  // The front end built into this executable.
  static const AssetTable& embedded();

  // The asset at exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> all() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// The asset's bytes; an error text when the stream is damaged or its length
// is not the recorded one.
std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset);

}  // namespace vantle::desktop
