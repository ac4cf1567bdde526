// Sealing an undo: AES-256-GCM under a key drawn once per process, with the
// account id as associated data, so that an undo opens only for the account
// whose move made it.
#include "undo_seal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

#include <vantle/base/base64.hpp>
#include <vantle/json/record.hpp>

namespace vantle::mcp::tools {

namespace {

// Put in front of the base64 by seal_undo; open_undo turns away a text that lacks it before
// decoding anything.
constexpr std::string_view kPrefix = "undo1.";
// The decoded text is nonce, then ciphertext, then tag. An undo that serializes to 100 bytes
// becomes 12 + 100 + 16 = 128 bytes before base64.
constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

// Drawn at the first use; absent when the random source failed then (every
// seal fails, and no undo opens).
const std::optional<Key>& process_key() {
  // A local static is initialised once even when threads race here, so all callers share one key.
  // A failed draw is kept as well: later calls do not try again.
  static const std::optional<Key> key = [] {
    Key k;
    return RAND_bytes(k.data(), static_cast<int>(k.size())) == 1 ? std::optional<Key>(k) : std::nullopt;
  }();
  return key;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sets up `c` for one message under the process key and `nonce`, with the
// account as associated data.
bool begin(EVP_CIPHER_CTX* c, bool encrypt, std::string_view nonce, std::string_view account) {
  const auto& key = process_key();
  if (!key) return false;
  const int enc = encrypt ? 1 : 0;
  int n = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The last call has no output buffer, which is how GCM takes associated data,
  // and it must come before the message itself.
  return EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
         EVP_CipherInit_ex(c, nullptr, nullptr, key->data(), bytes(nonce), enc) == 1 &&
         EVP_CipherUpdate(c, nullptr, &n, bytes(account), static_cast<int>(account.size())) == 1;
}

}  // namespace

std::expected<std::string, std::string> seal_undo(std::string_view account_id, const core::MoveUndo& undo) {
  auto plain = json::serialize_record_to_text(undo);
  if (!plain) return std::unexpected("undo: " + plain.error().message());
  std::string nonce(kNonceBytes, '\0');
  // GCM breaks down if a nonce repeats under one key, so each seal draws a new one. Sealing the
  // same undo twice therefore gives two different texts.
  if (RAND_bytes(bytes(nonce), static_cast<int>(nonce.size())) != 1)
    return std::unexpected(std::string("undo: the system random source failed"));
  Cipher c(EVP_CIPHER_CTX_new());
  std::string sealed(plain->size() + kTagBytes, '\0');
  int n = 0, last = 0;
  if (!c || !begin(c.get(), true, nonce, account_id) ||
      EVP_EncryptUpdate(c.get(), bytes(sealed), &n, bytes(*plain), static_cast<int>(plain->size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), bytes(sealed) + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), bytes(sealed) + n + last) != 1)
    return std::unexpected(std::string("undo: sealing failed"));
  // GCM ciphertext is as long as its plaintext, and the tag, which exists only after the final
  // step, was written right behind it.
  sealed.resize(static_cast<std::size_t>(n + last) + kTagBytes);
  return std::string(kPrefix) + base::base64_encode(nonce + sealed);
}

std::optional<core::MoveUndo> open_undo(std::string_view account_id, std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto raw = base::base64_decode(text.substr(kPrefix.size()), base::Base64Rule::canonical);
  // Under 28 bytes there is no room for both nonce and tag, and the subtraction for `body` below
  // would wrap around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::string_view all(*raw);
  const std::string_view nonce = all.substr(0, kNonceBytes);
  const std::string_view body = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  std::string tag(all.substr(all.size() - kTagBytes));
  Cipher c(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  int n = 0, last = 0;
  // The final step compares the tag, so the tag has to be set before it. Another account, a
  // changed byte or another process's key fails there, and `plain` is not parsed until it has
  // passed.
  if (!c || !begin(c.get(), false, nonce, account_id) ||
      EVP_DecryptUpdate(c.get(), bytes(plain), &n, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), bytes(plain) + n, &last) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(n + last));
  auto undo = json::deserialize_record_from_text<core::MoveUndo>(plain);
  if (!undo) return std::nullopt;
  return std::move(*undo);
}

}  // namespace vantle::mcp::tools
