// The settings and discovery files over the profile folder's private-file
// helpers, and the token generator over OpenSSL's random source.
#include <vantle/mcp/config.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/json/writer.hpp>
#include <vantle/platform/profile.hpp>

namespace vantle::mcp {

namespace fs = std::filesystem;

namespace {

// Loads and saves the agent settings and the discovery file as indented JSON in a profile folder,
// and makes the access token. Loading always ends in an error or in settings whose token passes
// the format check: a missing or unparsable file gives way to saved defaults, and a bad token
// alone is replaced. Both files are written through one helper that creates the private folder
// first. The discovery file carries a process id, which decides at removal whether it still
// belongs to another live process.
const base::Logger& log() {
  static const auto& l = base::logger("vantle_mcp::config");
  return l;
}

// Reads the whole file; the error is the system's.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror below tells which. A file of exactly
    // 4096 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::error_code(err ? err : EIO, std::generic_category()));
  return out;
}

// The folder must exist before the file can be written into it; a failure of either step comes
// back as an io error.
std::expected<void, ConfigError> write_private(const fs::path& folder, std::string_view name, std::string_view bytes) {
  if (auto r = platform::create_private_folder(folder); !r) return std::unexpected(ConfigError::io(r.error()));
  if (auto r = platform::write_private_file(folder / name, bytes); !r)
    return std::unexpected(ConfigError::io(r.error()));
  return {};
}

bool process_alive(std::uint32_t pid) {
  // kill with pid 0 addresses the caller's own process group and would succeed, so 0 would look
  // alive.
  if (pid == 0) return false;
  // EPERM: it exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string ConfigError::display() const {
  if (auto* ec = std::get_if<std::error_code>(&cause_)) return "mcp config io: " + ec->message();
  return "mcp config parse: " + std::get<json::JsonError>(cause_).display();
}

// Makes 64 lowercase hex digits: two random version 4 UUIDs of 16 bytes each, written without
// dashes. This is the form valid_token accepts.
std::string new_token() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success. Anything else ends the process, since the buffer could
  // not serve as a secret.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("vantle: the system random source failed while making the agent-access token\n", stderr);
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (int u = 0; u < 2; ++u) {
    unsigned char* b = bytes + 16 * u;
    // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B, written "4b".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
    for (int i = 0; i < 16; ++i) {
      out.push_back(hex[b[i] >> 4]);
      out.push_back(hex[b[i] & 0x0F]);
    }
  }
  return out;
}

// Checks length and alphabet only, not the UUID version bits. Uppercase hex fails, so load
// replaces such a token.
bool valid_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

McpConfig McpConfig::defaults() {
  McpConfig c;
  c.token = new_token();
  return c;
}

std::expected<McpConfig, json::JsonError> parse_settings(std::string_view text) {
  return json::deserialize_record_from_text<McpConfig>(text);
}

std::string settings_text(const McpConfig& config) {
  // The record holds no string that could be invalid UTF-8 except a token
  // read from the file, which parsing already checked.
  auto compact = json::serialize_record_to_text(config);
  // Falls back to an empty object, where save reports the same failure as an error.
  return json::indent(compact ? *compact : std::string("{}"));
}

std::expected<McpConfig, ConfigError> McpConfig::load(const fs::path& folder) {
  fs::path path = folder / settings_file_name;
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a missing file leads to defaults. Any other read error is returned, so existing
    // settings are not overwritten because they could not be read.
    if (bytes.error() != std::errc::no_such_file_or_directory) return std::unexpected(ConfigError::io(bytes.error()));
    McpConfig fresh = defaults();
    if (auto r = fresh.save(folder); !r) return std::unexpected(r.error());
    return fresh;
  }
  auto parsed = parse_settings(*bytes);
  if (!parsed) {
    // The unparsable file is renamed before the defaults are saved, because save writes to the
    // same path. If the rename fails, load stops and the file stays where it is.
    fs::path aside = path;
    aside += ".corrupt-" + std::to_string(base::unix_now());
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected(ConfigError::io(ec));
    // It holds the old token: keep it owner-only as well.
    (void)platform::make_private_file(aside);
    std::string err = parsed.error().display();
    std::string moved = aside.string();
    log().warn("mcp settings unreadable; moved aside, agent access reset to the defaults",
               {{"err", err}, {"moved_to", moved}});
    McpConfig fresh = defaults();
    if (auto r = fresh.save(folder); !r) return std::unexpected(r.error());
    return fresh;
  }
  McpConfig config = std::move(*parsed);
  if (!valid_token(config.token)) {
    // Never log the token itself, not even a malformed one.
    log().warn("mcp token missing or malformed; a new one was generated and saved");
    // Only the token changes; the other parsed settings are kept. A failed save fails the load, so
    // the caller never gets a token that is not on disk.
    config.token = new_token();
    if (auto r = config.save(folder); !r) return std::unexpected(r.error());
  } else if (auto r = platform::make_private_file(path); !r) {
    // An older version may have left the file readable by others.
    return std::unexpected(ConfigError::io(r.error()));
  }
  return config;
}

std::expected<void, ConfigError> McpConfig::save(const fs::path& folder) const {
  auto compact = json::serialize_record_to_text(*this);
  if (!compact) return std::unexpected(ConfigError::json(compact.error()));
  return write_private(folder, settings_file_name, json::indent(*compact));
}

// Copies just the fields that are set, so an absent one keeps its value. The token is not touched,
// and nothing is written to disk until save.
void apply_update(McpConfig& config, const McpConfigUpdate& update) {
  if (update.enabled) config.enabled = *update.enabled;
  if (update.port) config.port = *update.port;
  if (update.scopes) config.scopes = *update.scopes;
  if (update.require_token) config.require_token = *update.require_token;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<void, ConfigError> write_discovery_file(const DiscoveryInfo& info, const fs::path& folder) {
  auto compact = json::serialize_record_to_text(info);
  if (!compact) return std::unexpected(ConfigError::json(compact.error()));
  return write_private(folder, discovery_file_name, json::indent(*compact));
}

// Gives none alike for a missing, unreadable or unparsable file.
std::optional<DiscoveryInfo> read_discovery_file(const fs::path& folder) {
  auto bytes = read_file(folder / discovery_file_name);
  if (!bytes) return std::nullopt;
  auto info = json::deserialize_record_from_text<DiscoveryInfo>(*bytes);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// Leaves the file alone only when it parses and names a live process other than owner. A file that
// is unreadable, unparsable, the owner's own or left by a dead process is removed.
void remove_discovery_file(const fs::path& folder, std::uint32_t owner) {
  fs::path path = folder / discovery_file_name;
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return;
  } else if (auto info = json::deserialize_record_from_text<DiscoveryInfo>(*bytes);
             info && info->pid != owner && process_alive(info->pid)) {
    // Another instance on this profile runs a server and announced it.
    return;
  }
  std::error_code ec;
  // remove also returns false without an error when the file is already gone, so ec is checked
  // too. A real failure is only logged.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    log().warn("failed to remove mcp discovery file", {{"err", ec}});
  }
}

}  // namespace vantle::mcp
