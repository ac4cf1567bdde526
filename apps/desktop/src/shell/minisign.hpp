// Signatures in minisign's format: Ed25519 keys with an 8-byte key id, a
// signature over the BLAKE2b-512 hash of the file ("ED"), and a trusted
// comment signed together with that signature. Only the hashed form is
// accepted; the legacy form over the raw file is refused. Pure functions
// over libsodium; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantle::desktop::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};  // over the file's BLAKE2b-512 hash
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

// A public key: the base64 line alone or a key file (an untrusted comment
// line, then the base64 line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature file: untrusted comment, signature, trusted comment, global
// signature, one per line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks that `signature` was made by `key` and that its trusted comment is
// the one signed with it; the file itself is checked by verify_file.
std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& signature);

// Checks the file's BLAKE2b-512 hash against the signature (the comment too).
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::array<unsigned char, 64>& blake2b_512);

// The BLAKE2b-512 hash a file is signed by, fed in pieces.
class FileHash {
 public:
  FileHash();
  void update(std::string_view bytes);
  std::array<unsigned char, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

}  // namespace vantle::desktop::minisign
