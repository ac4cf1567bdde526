// minisign's key and signature formats over libsodium.
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <vantle/base/base64.hpp>

namespace vantle::desktop::minisign {

namespace {

// Turns minisign key and signature text into fixed-size arrays and checks them with libsodium.
// Both parsers split the text into lines, decode strict base64 and cut the result at fixed
// offsets: two algorithm letters, eight bytes of key id, then the key or the signature. A file is
// checked by feeding its bytes to FileHash and giving the finished hash to verify_file, which has
// verify_comment compare the key ids and check the trusted comment first. Parsing and checking
// report failure as error text in the returned expected.
bool init() {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure; the static keeps the one result for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Keys and signatures are read strictly: whole groups of four with exactly
// the padding they need and nothing around them.
std::optional<std::string> base64(std::string_view text) {
  return base::base64_decode(text, base::Base64Rule::canonical);
}

// The lines of a file, without their line ends; blank lines dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    // A last line without a newline was taken whole by substr above. Going on would add 1 to npos,
    // which wraps to 0, removes nothing and loops forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!init()) return std::unexpected(std::string("libsodium cannot start"));
  auto ls = lines(text);
  if (ls.size() == 2 && ls[0].starts_with("untrusted comment:")) ls.erase(ls.begin());
  if (ls.size() != 1) return std::unexpected(std::string("the update key is not a minisign public key"));
  auto bytes = base64(ls[0]);
  // 2 letters + 8 id bytes + 32 key bytes = 42; the size is tested first so that the letters can
  // be indexed.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the update key is not a minisign Ed25519 public key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (!init()) return std::unexpected(std::string("libsodium cannot start"));
  auto ls = lines(text);
  constexpr std::string_view trusted = "trusted comment: ";
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(trusted)) {
    return std::unexpected(std::string("the update signature is not in minisign's format"));
  }
  auto sig = base64(ls[1]);
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("the update signature is not in minisign's format"));
  // The 74 bytes are 2 letters, 8 of key id and 64 of signature. The capital D marks the hashed
  // form, unlike the small d in the public key.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') {
    return std::unexpected(std::string("the update signature is not over the file's BLAKE2b-512 hash"));
  }
  auto global = base64(ls[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("the update signature's trusted comment is not signed"));
  }
  Signature s;
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Kept without its prefix, because the signed bytes that verify_comment rebuilds hold only the
  // text after it.
  s.trusted_comment = std::string(ls[2].substr(trusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return std::unexpected(std::string("the update is signed with another key than this build trusts"));
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // 10-byte comment makes a 74-byte message.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_part += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  }
  return {};
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::array<unsigned char, 64>& blake2b_512) {
  if (auto ok = verify_comment(key, signature); !ok) return ok;
  if (crypto_sign_verify_detached(signature.signature.data(), blake2b_512.data(), blake2b_512.size(), key.key.data()) !=
      0) {
    return std::unexpected(std::string("the downloaded update does not match its signature"));
  }
  return {};
}

FileHash::FileHash() {
  // The header holds the state as plain bytes; this stops the build if libsodium's own state would
  // not fit in them.
  static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
  init();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void FileHash::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<unsigned char, 64> FileHash::finish() {
  std::array<unsigned char, 64> out{};
  // The length must equal the 64 given at init. This ends the hash, so no update may follow.
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

}  // namespace vantle::desktop::minisign
