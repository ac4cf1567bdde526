// The agent-access settings (`mcp.json`), the bearer token, and the discovery
// file (`mcp-server.json`) that tells local programs where the running server
// listens. Both files live in the profile folder, are owner-only (0600) and
// are replaced whole through a temporary file, so a crash mid-save leaves the
// old content or the new one.
// Plain values and free functions; any thread (callers serialise file access
// through the manager's lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <vantle/base/version.hpp>
#include <vantle/json/error.hpp>
#include <vantle/json/record.hpp>

namespace vantle::mcp {

inline constexpr std::string_view settings_file_name = "mcp.json";
inline constexpr std::string_view discovery_file_name = "mcp-server.json";
inline constexpr std::uint16_t default_port = 8737;
inline constexpr std::string_view app_version = base::kVersion;

// The switches of the three tool families.
struct McpScopes {
  bool read = true;
  bool modify = true;
  bool send = false;
  friend bool operator==(const McpScopes&, const McpScopes&) = default;
};

constexpr auto json_record(std::type_identity<McpScopes>) {
  return json::record("McpScopes", json::field("read", &McpScopes::read), json::field("modify", &McpScopes::modify),
                      json::field("send", &McpScopes::send));
}

// The error of every settings-file operation; its display text is what the
// settings commands show.
class ConfigError {
 public:
  static ConfigError io(std::error_code ec) { return ConfigError(ec); }
  static ConfigError json(json::JsonError e) { return ConfigError(std::move(e)); }

  bool is_io() const { return std::holds_alternative<std::error_code>(cause_); }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&cause_); }
  // "mcp config io: {}" or "mcp config parse: {}".
  std::string display() const;
  std::string message() const { return display(); }

 private:
  explicit ConfigError(std::variant<std::error_code, json::JsonError> cause) : cause_(std::move(cause)) {}
  std::variant<std::error_code, json::JsonError> cause_;
};

// A fresh token: two random version-4 UUIDs in their 32-digit lower-case
// form, joined (64 characters). Aborts the process when the system random
// source fails.
std::string new_token();

// Whether `token` has the form new_token() gives: 64 lower-case hex digits.
// Anything else (empty, short, upper case) would weaken the bearer check.
bool valid_token(std::string_view token);

struct McpConfig {
  bool enabled = false;
  std::uint16_t port = default_port;
  McpScopes scopes;
  bool require_token = true;
  std::string token;

  // The defaults with a fresh token.
  static McpConfig defaults();

  // Reads `mcp.json` in `folder`. A missing file is created with the
  // defaults. A file that cannot be parsed (a crash of an older version
  // mid-write, a bad hand edit) is renamed to "mcp.json.corrupt-<time>" and
  // the defaults (agent access off) are used and saved, with a warning. A
  // missing or malformed token is replaced by a fresh one and saved at once,
  // so the token stays the same from one start to the next.
  // Fails only when the file cannot be read for another reason than its
  // absence, or the defaults cannot be saved.
  static std::expected<McpConfig, ConfigError> load(const std::filesystem::path& folder);

  // Writes `mcp.json` (indented, keys in field order) as one atomic 0600
  // replacement; creates the folder when missing.
  std::expected<void, ConfigError> save(const std::filesystem::path& folder) const;

  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

constexpr auto json_record(std::type_identity<McpConfig>) {
  using json::default_to;
  using json::defaulted;
  using json::field;
  // Error texts never quote string values: the only string is the token.
  return json::record("McpConfig", field("enabled", &McpConfig::enabled, defaulted),
                      field("port", &McpConfig::port, default_to(default_port)),
                      field("scopes", &McpConfig::scopes, default_to(McpScopes{})),
                      field("requireToken", &McpConfig::require_token, default_to(true)),
                      field("token", &McpConfig::token, defaulted))
      .hide_strings();
}

// Parses the text of `mcp.json` by the file's reading rules (used by load).
std::expected<McpConfig, json::JsonError> parse_settings(std::string_view text);
// The exact bytes `save` writes.
std::string settings_text(const McpConfig& config);

// A partial update from the settings screen: an absent or null member leaves
// the setting as it is. The token cannot be set this way.
struct McpConfigUpdate {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<McpScopes> scopes;
  std::optional<bool> require_token;
};

constexpr auto json_record(std::type_identity<McpConfigUpdate>) {
  using json::field;
  using json::required_in_array;
  return json::record("McpConfigUpdate", field("enabled", &McpConfigUpdate::enabled, required_in_array),
                      field("port", &McpConfigUpdate::port, required_in_array),
                      field("scopes", &McpConfigUpdate::scopes, required_in_array),
                      field("requireToken", &McpConfigUpdate::require_token, required_in_array));
}

// Applies the present members in the order enabled, port, scopes, requireToken.
void apply_update(McpConfig& config, const McpConfigUpdate& update);

// The content of `mcp-server.json`.
struct DiscoveryInfo {
  std::string url;
  std::string token;
  std::uint32_t pid = 0;
  std::string app_version{mcp::app_version};
  friend bool operator==(const DiscoveryInfo&, const DiscoveryInfo&) = default;
};

constexpr auto json_record(std::type_identity<DiscoveryInfo>) {
  using json::field;
  return json::record("DiscoveryInfo", field("url", &DiscoveryInfo::url), field("token", &DiscoveryInfo::token),
                      field("pid", &DiscoveryInfo::pid), field("appVersion", &DiscoveryInfo::app_version))
      .hide_strings();
}

// The id of this process.
std::uint32_t current_pid();

// Writes `mcp-server.json` in `folder` (created when missing), replacing any
// earlier file in one step. Logs nothing.
std::expected<void, ConfigError> write_discovery_file(const DiscoveryInfo& info, const std::filesystem::path& folder);

// Reads `mcp-server.json`; nullopt when it is missing or unreadable.
std::optional<DiscoveryInfo> read_discovery_file(const std::filesystem::path& folder);

// Deletes `mcp-server.json` in `folder` when it is this process's (its pid
// is `owner`) or left behind by a process that no longer runs; a file of
// another running instance on the same profile stays. A missing file is
// fine; other failures are logged as a warning. Never fails.
void remove_discovery_file(const std::filesystem::path& folder, std::uint32_t owner = current_pid());

}  // namespace vantle::mcp
