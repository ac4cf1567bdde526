// Asset lookup and inflation.
#include "assets.hpp"

#include <zlib.h>

#include <algorithm>

namespace vantle::desktop {

// The table is built on the first call and shared by later ones; initialising a function-local
// static is thread-safe.
const AssetTable& AssetTable::embedded() {
  static const AssetTable table(std::span<const EmbeddedAsset>(kEmbeddedAssets, kEmbeddedAssetCount));
  return table;
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // The binary search relies on the byte order of the paths. It yields the first path not less
  // than the one asked for, so with "/a" and "/c" stored, "/b" lands on "/c" and the equality test
  // below turns that into null.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == assets_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  uLongf got = static_cast<uLongf>(asset.size);
  // uncompress refuses a zero-length output buffer even for an empty file.
  unsigned char none = 0;
  Bytef* dest = asset.size ? reinterpret_cast<Bytef*>(out.data()) : &none;
  if (asset.size == 0) got = 1;
  int rc = uncompress(dest, &got, asset.data, static_cast<uLong>(asset.packed_size));
  // A stream longer than recorded fails in uncompress for lack of room; a shorter one succeeds but
  // leaves `got` below the size.
  if (rc != Z_OK || got != asset.size) {
    return std::unexpected("embedded asset " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace vantle::desktop
