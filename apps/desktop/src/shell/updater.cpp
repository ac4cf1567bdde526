// The manifest check, the verified download and the swap of the executable.
#include "updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/http/client.hpp>
#include <vantle/http/url.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>
#include "log.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A version as semantic versioning orders them: up to four dotted numbers
// (missing ones count as 0), then the dot-separated identifiers of a
// pre-release; build metadata after "+" plays no part.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (!all_digits(s) || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    for (;;) {
      const auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      const bool ok = !id.empty() &&
                      std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
      // A numeric identifier with a leading zero is not one: "01" and "1"
      // would be the same version under two names.
      if (!ok || (all_digits(id) && (id.size() > 1 && id[0] == '0'))) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  while (true) {
    auto dot = text.find('.');
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (v.numbers.size() > 4) return std::nullopt;
  return v;
}

// Numeric identifiers compare as numbers and below any other; the others
// in ASCII order.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number != b_number) return a_number ? -1 : 1;
  // Numbers have no leading zeros, so the longer is the larger, at any length.
  if (a_number && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// The trusted comment's "key=value" words.
std::optional<std::string> comment_value(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
      return std::string(word.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Removes the temporary file unless it was put in place.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

constexpr std::string_view kTempPrefix = ".vantle-update-";

// Removes the update downloads that a run which ended mid-download left
// beside the program. A download in progress holds a lock on its file, so
// only files no live process holds go.
void remove_stale_downloads(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kTempPrefix)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(path.c_str()) == 0)
        log().info("removed an update download an earlier run left behind", {{"path", path.string()}});
    }
    ::close(fd);
  }
}

std::string managed_text(const fs::path& dir) {
  return "vantle is installed in " + dir.string() +
         ", which this user cannot change: it is managed by the package manager that installed it; update it there";
}

bool is_permission(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  std::size_t n = std::max(x->numbers.size(), y->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = i < x->numbers.size() ? x->numbers[i] : 0;
    std::uint64_t q = i < y->numbers.size() ? y->numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  // A release is above its pre-releases.
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    if (int order = compare_identifiers(x->pre[i], y->pre[i]); order != 0) return order;
  }
  // More identifiers, all the others equal, is the later one.
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(asio::any_io_executor ex, UpdaterConfig config) {
  auto key = minisign::parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  http::ClientOptions options;
  options.extra_ca_pem = config.extra_ca_pem;
  options.accept_gzip = true;
  auto client = http::HttpClient::create(std::move(ex), options);
  if (!client) return std::unexpected("the updater cannot reach the network: " + client.error().message());
  return std::shared_ptr<Updater>(new Updater(std::move(config), *key, std::move(*client)));
}

std::expected<void, std::string> Updater::check_url(std::string_view url) const {
  auto parsed = http::Url::parse(url);
  if (!parsed) return std::unexpected("the update address is not a web address: " + std::string(url));
  if (parsed->is_https()) return {};
  if (config_.allow_loopback_http && parsed->is_loopback()) return {};
  return std::unexpected("updates are only fetched over https, not from " + std::string(url));
}

asio::awaitable<std::expected<std::optional<AvailableUpdate>, std::string>> Updater::check() {
  using Out = std::expected<std::optional<AvailableUpdate>, std::string>;
  if (!config_.executable.empty()) remove_stale_downloads(config_.executable.parent_path());
  if (auto ok = check_url(config_.endpoint); !ok) co_return Out(std::unexpect, ok.error());
  http::Request request;
  request.url = *http::Url::parse(config_.endpoint);
  request.headers.push_back({"Accept", "application/json"});
  request.timeout = config_.manifest_timeout;
  request.idle_timeout = config_.idle_timeout;
  request.max_body_bytes = config_.max_manifest_bytes;
  auto reply = co_await client_->send(std::move(request));
  if (!reply) co_return Out(std::unexpect, "the update manifest could not be fetched: " + reply.error().message());
  if (auto ok = check_url(reply->url.str()); !ok) co_return Out(std::unexpect, ok.error());
  if (reply->status == 204 || reply->status == 404) co_return Out(std::nullopt);
  if (!reply->ok())
    co_return Out(std::unexpect, fmt::format("the update manifest could not be fetched: HTTP {}", reply->status));

  auto manifest = json::parse(reply->body);
  if (!manifest || !manifest->is_object()) {
    co_return Out(std::unexpect, std::string("the update manifest is not JSON: ") +
                                     (manifest ? "not an object" : manifest.error().display()));
  }
  const std::string* version = string_at(*manifest, "version");
  if (!version) co_return Out(std::unexpect, std::string("the update manifest has no version"));
  auto order = compare_versions(*version, config_.current_version);
  if (!order) co_return Out(std::unexpect, "the update manifest's version " + *version + " is not a version");
  if (*order <= 0) co_return Out(std::nullopt);

  const json::Value* platforms = manifest->find("platforms");
  const json::Value* entry = platforms ? platforms->find(config_.platform) : nullptr;
  if (!entry) co_return Out(std::nullopt);  // nothing for this platform (yet)
  const std::string* url = string_at(*entry, "url");
  const std::string* signature_text = string_at(*entry, "signature");
  if (!url || !signature_text) {
    co_return Out(std::unexpect, "the update manifest lacks the address or the signature for " + config_.platform);
  }
  if (auto ok = check_url(*url); !ok) co_return Out(std::unexpect, ok.error());
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature) co_return Out(std::unexpect, signature.error());
  if (auto ok = minisign::verify_comment(key_, *signature); !ok) co_return Out(std::unexpect, ok.error());
  // What the release process signed, against what the manifest claims.
  auto signed_version = comment_value(signature->trusted_comment, "version");
  auto signed_platform = comment_value(signature->trusted_comment, "platform");
  if (!signed_version || *signed_version != *version || !signed_platform || *signed_platform != config_.platform) {
    co_return Out(std::unexpect, "the update signature is for " + signed_version.value_or("no version") + " on " +
                                     signed_platform.value_or("no platform") + ", not for " + *version + " on " +
                                     config_.platform);
  }
  AvailableUpdate update;
  update.version = *version;
  if (auto* notes = string_at(*manifest, "notes")) update.notes = *notes;
  if (auto* date = string_at(*manifest, "pub_date")) update.pub_date = *date;
  update.url = *url;
  update.signature = std::move(*signature);
  co_return Out(std::move(update));
}

namespace {

// The permission bits of the program an update replaces, once it is known
// that this user may write beside it; or why not.
std::expected<mode_t, std::string> program_mode_if_writable(const fs::path& target) {
  const fs::path dir = target.parent_path();
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) {
    return std::unexpected("cannot find the program to update at " + target.string() + ": " + std::strerror(errno));
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    if (is_permission(errno)) return std::unexpected(managed_text(dir));
    return std::unexpected("cannot write beside " + target.string() + ": " + std::strerror(errno));
  }
  return current.st_mode & 0777;
}

// Makes `temp` a new file beside `target`, owner-only and not executable
// until it is verified, and locks it.
std::expected<void, std::string> create_locked_update_file(TempFile& temp, const fs::path& target) {
  const fs::path dir = target.parent_path();
  std::string pattern = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) {
    if (is_permission(errno)) return std::unexpected(managed_text(dir));
    return std::unexpected("cannot create the update file beside " + target.string() + ": " + std::strerror(errno));
  }
  temp.path = pattern;
  ::fchmod(temp.fd, 0600);
  // Held until the file is put in place or removed: a check of another run
  // beside this one leaves a file alone while it is locked. Should such a
  // check have taken it in the moment before the lock, the file is no
  // longer the one at the path, and this download gives up.
  struct stat mine {
  }, named{};
  if (::flock(temp.fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(temp.fd, &mine) != 0 ||
      ::stat(temp.path.c_str(), &named) != 0 || mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
    return std::unexpected("cannot create the update file beside " + target.string() + ": it was taken away");
  }
  return {};
}

// The Content-Length of a reply when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const http::Response& response) {
  const std::string* cl = response.header("Content-Length");
  if (!cl) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec == std::errc() && p == cl->data() + cl->size()) return n;
  return std::nullopt;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot write the update file: " + std::string(std::strerror(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// The download's events as the page reads them (updater://progress), each
// naming itself in "event".
struct DownloadStarted {
  std::string event = "Started";
  std::optional<std::uint64_t> content_length;  // null when the host did not say
};
constexpr auto json_record(std::type_identity<DownloadStarted>) {
  return json::record("DownloadStarted", json::field("event", &DownloadStarted::event),
                      json::field("contentLength", &DownloadStarted::content_length, json::always));
}

struct DownloadProgress {
  std::string event = "Progress";
  std::uint64_t chunk_length = 0;  // the bytes since the last event
};
constexpr auto json_record(std::type_identity<DownloadProgress>) {
  return json::record("DownloadProgress", json::field("event", &DownloadProgress::event),
                      json::field("chunkLength", &DownloadProgress::chunk_length));
}

struct DownloadFinished {
  std::string event = "Finished";
};
constexpr auto json_record(std::type_identity<DownloadFinished>) {
  return json::record("DownloadFinished", json::field("event", &DownloadFinished::event));
}

// The event's text: it holds no string but its name, so the write cannot fail.
template <class Event>
std::string event_text(const Event& event) {
  return json::serialize_record_to_text(event).value();
}

// Reads the download's body into `fd` within the configured size, telling
// `progress` as it goes; the hash of what was read.
asio::awaitable<std::expected<std::array<unsigned char, 64>, std::string>> receive_into(
    int fd, http::Stream& stream, const UpdaterConfig& config, const std::function<void(std::string)>& progress) {
  using Out = std::expected<std::array<unsigned char, 64>, std::string>;
  const std::optional<std::uint64_t> length = content_length(stream.response());
  const std::string too_big = fmt::format("the update is larger than the {} bytes allowed", config.max_file_bytes);
  if (length && *length > config.max_file_bytes) co_return Out(std::unexpect, too_big);
  if (progress) {
    progress(event_text(DownloadStarted{.content_length = length}));
  }

  minisign::FileHash hash;
  std::uint64_t total = 0;
  // The page is told a few times a second at most, with the bytes since the
  // last event, and always once at the end: one event per chunk read is
  // thousands for a few megabytes.
  const auto now = [&config] { return config.clock ? config.clock() : std::chrono::steady_clock::now(); };
  auto last_progress = now();
  std::uint64_t unreported = 0;
  const auto report = [&] {
    if (progress && unreported > 0) progress(event_text(DownloadProgress{.chunk_length = unreported}));
    unreported = 0;
  };
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return Out(std::unexpect, "the update could not be downloaded: " + chunk.error().message());
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    total += bytes.size();
    if (total > config.max_file_bytes) co_return Out(std::unexpect, too_big);
    hash.update(bytes);
    if (auto written = write_all(fd, bytes); !written) co_return Out(std::unexpect, std::move(written.error()));
    unreported += bytes.size();
    if (const auto at = now(); at - last_progress >= config.progress_interval) {
      last_progress = at;
      report();
    }
  }
  report();
  if (length && total != *length) co_return Out(std::unexpect, std::string("the update download ended early"));
  co_return Out(hash.finish());
}

// Puts the verified file in place of `target` with the program's `mode`,
// durably.
std::expected<void, std::string> put_in_place(TempFile& temp, const fs::path& target, mode_t mode) {
  const fs::path dir = target.parent_path();
  if (::fsync(temp.fd) != 0 || ::fchmod(temp.fd, mode) != 0) {
    return std::unexpected("cannot finish the update file: " + std::string(std::strerror(errno)));
  }
  // Renamed while still locked, so no other run's clean-up can take it.
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    if (is_permission(errno)) return std::unexpected(managed_text(dir));
    return std::unexpected("cannot put the update in place: " + std::string(std::strerror(errno)));
  }
  temp.keep = true;
  ::close(temp.fd);
  temp.fd = -1;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<http::Stream, std::string>> Updater::open_download(const std::string& url) {
  using Out = std::expected<http::Stream, std::string>;
  http::Request request;
  request.url = *http::Url::parse(url);
  request.timeout = config_.download_timeout;
  request.idle_timeout = config_.idle_timeout;
  auto stream = co_await client_->open_stream(std::move(request));
  if (!stream) co_return Out(std::unexpect, "the update could not be downloaded: " + stream.error().message());
  if (auto ok = check_url(stream->response().url.str()); !ok) co_return Out(std::unexpect, ok.error());
  if (!stream->response().ok()) {
    co_return Out(std::unexpect, fmt::format("the update could not be downloaded: HTTP {}", stream->response().status));
  }
  co_return Out(std::move(*stream));
}

asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(
    AvailableUpdate update, std::function<void(std::string)> progress) {
  using Out = std::expected<void, std::string>;
  if (auto ok = check_url(update.url); !ok) co_return Out(std::unexpect, ok.error());
  const fs::path target = config_.executable;
  auto mode = program_mode_if_writable(target);
  if (!mode) co_return Out(std::unexpect, std::move(mode.error()));
  TempFile temp;
  if (auto made = create_locked_update_file(temp, target); !made) co_return Out(std::unexpect, std::move(made.error()));

  auto stream = co_await open_download(update.url);
  if (!stream) co_return Out(std::unexpect, std::move(stream.error()));
  auto digest = co_await receive_into(temp.fd, *stream, config_, progress);
  if (!digest) co_return Out(std::unexpect, std::move(digest.error()));
  if (auto ok = minisign::verify_file(key_, update.signature, *digest); !ok) co_return Out(std::unexpect, ok.error());

  if (auto placed = put_in_place(temp, target, *mode); !placed) co_return Out(std::unexpect, std::move(placed.error()));
  log().info("update installed", {{"version", update.version}, {"path", target.string()}});
  if (progress) progress(event_text(DownloadFinished{}));
  co_return Out();
}

std::string relaunch(const fs::path& executable, char** argv) {
  ::execv(executable.c_str(), argv);
  return "cannot start " + executable.string() + " again: " + std::strerror(errno);
}

}  // namespace vantle::desktop
