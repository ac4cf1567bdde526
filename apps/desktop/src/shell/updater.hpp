// Updates of the executable itself. A manifest at the release host names
// the newest version and, for this platform, the file's address and its
// minisign signature, whose trusted comment names the version and the
// platform again: the manifest must agree with it, so an older signed file
// cannot be offered as a newer one. Only a strictly greater version is
// offered; every address is https (plain http only to loopback, for tests);
// sizes are capped and every exchange is timed. The file streams into a
// 0600 temporary file beside the executable and replaces it only once its
// signature holds; a folder this user cannot write belongs to a package
// manager, which is then named as the way to update.
// Shared handle; one check or installation at a time is the caller's to keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "minisign.hpp"

namespace vantle::http {
class HttpClient;
class Stream;
}  // namespace vantle::http

namespace vantle::desktop {

struct UpdaterConfig {
  std::string endpoint;    // the manifest's address
  std::string public_key;  // minisign public key (the base64 line)
  std::string current_version;
  std::string platform = "linux-x86_64";
  std::filesystem::path executable;  // the file an update replaces
  bool allow_loopback_http = false;  // tests only
  std::string extra_ca_pem;          // tests only
  std::size_t max_manifest_bytes = 256 * 1024;
  std::uint64_t max_file_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{20 * 60'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // The least time between two progress events of a download.
  std::chrono::milliseconds progress_interval{250};
  std::function<std::chrono::steady_clock::time_point()> clock;  // tests only; empty: the steady clock
};

struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  minisign::Signature signature;
};

// -1, 0 or 1 as semantic versions order them: dotted numbers ("0.10.2" >
// "0.9.9"), a pre-release before its release, pre-release identifiers one
// by one with numbers as numbers ("1.0.0-rc.10" > "1.0.0-rc.2") and below
// words; build metadata ignored. None when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  // Errors: the public key is not one, the HTTP client cannot be made.
  static std::expected<std::shared_ptr<Updater>, std::string> create(boost::asio::any_io_executor ex,
                                                                     UpdaterConfig config);

  // The newer version the release host offers, or none. First removes the
  // downloads that earlier runs left beside the program. Errors: the host
  // cannot be reached, the manifest is not one, it disagrees with its
  // signature, an address is not https.
  boost::asio::awaitable<std::expected<std::optional<AvailableUpdate>, std::string>> check();

  // Downloads, verifies and puts the update in place of the executable.
  // `progress` gets {"event":"Started","contentLength":N or null},
  // {"event":"Progress","chunkLength":N} (the bytes since the last one, at
  // most one per progress_interval and one at the end) and
  // {"event":"Finished"} as JSON.
  // On any error the executable is left as it was.
  boost::asio::awaitable<std::expected<void, std::string>> download_and_install(
      AvailableUpdate update, std::function<void(std::string)> progress);

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, minisign::PublicKey key, std::shared_ptr<http::HttpClient> client)
      : config_(std::move(config)), key_(key), client_(std::move(client)) {}
  std::expected<void, std::string> check_url(std::string_view url) const;
  // The reply to a download of `url`, its head read and checked (a
  // successful status, no redirect away from https).
  boost::asio::awaitable<std::expected<http::Stream, std::string>> open_download(const std::string& url);

  UpdaterConfig config_;
  minisign::PublicKey key_;
  std::shared_ptr<http::HttpClient> client_;
};

// Replaces this process with a fresh start of `executable` (the same
// arguments); returns only when that fails, with why.
std::string relaunch(const std::filesystem::path& executable, char** argv);

}  // namespace vantle::desktop
