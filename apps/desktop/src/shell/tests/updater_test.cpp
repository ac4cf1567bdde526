// The updater against a loopback release host, with keys made here: what is
// offered, what is installed, and every refusal leaving the program as it was.
#include "updater.hpp"

#include "shell_commands.hpp"
#include "window_background.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <thread>

#include <vantle/testing/http_server.hpp>

namespace vantle::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vantle::testing::HttpServer;
using vantle::testing::RecordedRequest;
using vantle::testing::Reply;

// The length libsodium gives includes a terminating NUL, which the resize drops again: 3 bytes
// need 4 symbols, the buffer gets 5 characters, and the result has 4. Base64 text holds no NUL, so
// strlen finds its true end.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A release key in minisign's format, made for the test.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;
  // sodium_init returns 1 when the library is already initialised, as it is for a second Signer,
  // so anything from 0 up counts as success. Key pair and key id are both random, so two Signers
  // differ in both.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }
  std::string public_key() const {
    // The encoded block is 2 + 8 + 32 = 42 bytes: the mark "Ed", the key id and the raw key. 42
    // divides by 3, so its 56 symbols need no padding.
    return b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  // The file is hashed to 64 bytes with BLAKE2b and the hash is signed, not the file. A second
  // signature then covers the first one plus the trusted comment. The result is four lines:
  // untrusted comment, signature, trusted comment, global signature.
  std::string sign(const std::string& file, const std::string& trusted_comment) const {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
    // Signing the comment together with the signature ties the two: a comment taken from another
    // release would no longer fit the global signature.
    std::string global_msg = sig_bytes + trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk);
    // The mark "ED" says that the signature is over the hash, while the public key carries "Ed".
    // The key id sits between the mark and the signature, so a reader can tell which key was used
    // before verifying anything.
    return "untrusted comment: signature from a test key\n" + b64("ED" + key_id + sig_bytes) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Escapes just what the signatures made here can contain: a line break becomes \n, and quotes and
// backslashes get a backslash in front. Other control characters pass unchanged, so this is no
// general JSON encoder.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

// The io_context runs on its own thread while the test body blocks in await() until a coroutine
// finishes. The temporary folder starts with one file, the old program, and expect_untouched()
// counts on that.
class UpdaterTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::thread runner;
  // Keeps io.run() from returning while no coroutine is pending, as between two awaits; otherwise
  // the runner would end early and the next await would block forever.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  HttpServer server;
  Signer release;
  fs::path dir;
  fs::path program;
  const std::string old_build = "#!/bin/sh\necho old build\n";
  std::string new_build;

  void SetUp() override {
    work.emplace(io.get_executor());
    runner = std::thread([this] { io.run(); });
    char tmpl[] = "/tmp/vantle-updater-XXXXXX";
    dir = mkdtemp(tmpl);
    program = dir / "vantle";
    { std::ofstream(program, std::ios::binary) << old_build; }
    fs::permissions(program, fs::perms(0755));
    // The lines add up to 98890 bytes: 5000 times 16 fixed characters plus 18890 digits. That is
    // far above the 1000-byte limit one refusal case sets.
    for (int i = 0; i < 5000; ++i) new_build += "new build line " + std::to_string(i) + "\n";
  }
  void TearDown() override {
    // The guard has to go before the join, since run() returns only once no work is left. The
    // folder gets its write permission back before the removal, in case a test stopped while it
    // was read-only.
    work.reset();
    runner.join();
    fs::permissions(dir, fs::perms(0700));
    fs::remove_all(dir);
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server.base_url() + "/latest/latest.json";
    c.public_key = release.public_key();
    c.current_version = "0.1.0";
    c.executable = program;
    // The test server speaks plain http on this machine, which the updater refuses without this
    // switch; the "plain http manifest" case turns it off to show that.
    c.allow_loopback_http = true;
    return c;
  }

  // The release host serving a manifest for `version` whose signature names
  // `signed_comment`, and the file `body`.
  void publish(const std::string& version, const std::string& body, const std::string& signature,
               std::string url = "") {
    // By default the manifest points at the route registered below. A caller that passes its own
    // `url` changes only what the manifest says, while the download route stays the same.
    if (url.empty()) url = server.base_url() + "/download/vantle-" + version;
    std::string manifest = R"({"version":")" + version +
                           R"(","notes":"Faster sync.","pub_date":"2026-12-01T00:00:00Z",)"
                           R"("platforms":{"linux-x86_64":{"url":")" +
                           url + R"(","signature":)" + json_string(signature) + "}}}";
    // The handlers hold copies of the manifest and body, because requests arrive after this method
    // has returned. Tests that publish twice need the later manifest to be the one served.
    server.route("GET", "/latest/latest.json", [manifest](const RecordedRequest&) { return Reply::json(manifest); });
    server.route("GET", "/download/vantle-" + version,
                 [body](const RecordedRequest&) { return Reply::text(200, body); });
  }

  std::string comment(const std::string& version) const { return "version=" + version + " platform=linux-x86_64"; }

  template <class T>
  T await(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine has finished on the runner thread, and
    // rethrows what it threw. Calling it from the runner itself would deadlock, as nothing would
    // be left to run the coroutine.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  // Calls of the shell's commands through the command table, on `shell`.
  auto through_the_table(std::shared_ptr<ShellCommandState> shell) {
    auto app = std::make_shared<AppState>();
    app->shell = std::move(shell);
    // The returned callable owns `app`, so the state that dispatch gets by reference lives as long
    // as the callable does. It also holds `this` and must not outlive the fixture.
    return [this, app](std::string name, std::string args) {
      return await(dispatch(std::move(name), CommandArgs(std::move(args)), *app));
    };
  }

  std::expected<std::optional<AvailableUpdate>, std::string> check(const UpdaterConfig& c) {
    auto updater = Updater::create(io.get_executor(), c);
    EXPECT_TRUE(updater) << updater.error();
    return await((*updater)->check());
  }

  // Runs a whole update with a fresh Updater: check first, then download what was found. An error
  // from either step comes back in the same form, so a refusal case need not know which step
  // refuses. "no update offered" is this helper's own text, for a check that succeeds but finds
  // nothing.
  std::expected<void, std::string> install(const UpdaterConfig& c, std::vector<std::string>* events = nullptr) {
    auto updater = Updater::create(io.get_executor(), c);
    EXPECT_TRUE(updater) << updater.error();
    auto found = await((*updater)->check());
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("no update offered"));
    return await((*updater)->download_and_install(**found, [events](std::string e) {
      if (events) events->push_back(std::move(e));
    }));
  }

  // Besides the program's bytes it checks that the folder has exactly one entry, so a test that
  // puts other files there must have them gone before calling this.
  void expect_untouched() {
    EXPECT_EQ(read(program), old_build);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left beside the program";
  }
};

TEST_F(UpdaterTest, ANewerSignedVersionIsOfferedAndPutInPlaceOfTheProgram) {
  publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0")));
  auto found = check(config());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->notes, "Faster sync.");

  std::vector<std::string> events;
  // install() makes its own check, so the earlier result is not used here and the whole path from
  // manifest to replaced program runs again.
  auto installed = install(config(), &events);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(program), new_build);
  // The old file was given 0755 in SetUp; the new one must end up with the same mode, or the
  // program could no longer be started.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"event":"Started","contentLength":)" + std::to_string(new_build.size()) + "}");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  // Skips the first and last events, which are Started and Finished; whatever lies between must be
  // Progress.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with(R"({"event":"Progress","chunkLength":)")) << events[i];
    // In {"event":"Progress","chunkLength":N} the first colon is at index 8. Searching from 10
    // skips it and finds the one before the number, and stoull stops at the closing brace.
    sum += std::stoull(events[i].substr(events[i].find(':', 10) + 1));
  }
  EXPECT_EQ(sum, new_build.size());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, NothingIsOfferedUnlessItIsStrictlyNewer) {
  // The same version, an older one, a pre-release of the running one, and the same version with a
  // leading "v". Each must give a successful check with no update in it, not an error.
  for (std::string version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "v0.1.0"}) {
    publish(version, new_build, release.sign(new_build, comment(version)));
    auto found = check(config());
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // `order` is the sign expected for a against b. The pair around 18446744073709551616 is 2^64 and
  // one less, so a comparison that parses identifiers into 64 bits would overflow. Text after "+"
  // has no weight, and "1.0" equals "1.0.0".
  struct Case {
    std::string_view a, b;
    int order;
  } cases[] = {{"0.10.0", "0.9.9", 1},
               {"1.0.0", "1.0.0-rc.2", 1},
               {"1.0", "1.0.0", 0},
               {"0.1.1", "0.1.0", 1},
               {"1.0.0-rc.1", "1.0.0-rc.2", -1},
               {"2", "10", -1},
               // Pre-release identifiers one by one, numbers as numbers.
               {"1.0.0-rc.2", "1.0.0-rc.10", -1},
               {"1.0.0-rc.10", "1.0.0-rc.9", 1},
               {"1.0.0-beta.11", "1.0.0-beta.2", 1},
               {"1.0.0-99", "1.0.0-100", -1},
               {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615", 1},
               {"1.0.0-alpha", "1.0.0-alpha.1", -1},
               {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
               {"1.0.0-alpha.beta", "1.0.0-beta", -1},
               {"1.0.0-beta.11", "1.0.0-rc.1", -1},
               {"1.0.0-rc.1", "1.0.0", -1},
               {"1.0.0-rc.10", "1.0.0-rc.10", 0},
               {"1.0.0-x-y.7", "1.0.0-x-y.7", 0},
               {"1.0.0-RC.1", "1.0.0-rc.1", -1},
               {"1.0.0+build.9", "1.0.0", 0},
               {"1.0.0-rc.2+b.1", "1.0.0-rc.10", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), std::optional<int>(c.order)) << c.a << " " << c.b;
    // Each pair is also compared the other way round, where the sign must flip: "2" against "10"
    // gives -1 and "10" against "2" gives 1. A zero stays zero.
    EXPECT_EQ(compare_versions(c.b, c.a), std::optional<int>(-c.order)) << c.b << " " << c.a;
  }
  // Malformed versions must give no answer rather than an order: a word, an empty part, an empty
  // or dangling identifier, a leading zero as in "rc.01", or a space.
  for (const char* bad : {"one", "0..1", "1.0.0-", "1.0.0-rc..1", "1.0.0-rc.01", "1.0.0-r c", "1.0.0-rc.1."})
    EXPECT_EQ(compare_versions(bad, "0.1.0"), std::nullopt) << bad;
  expect_untouched();
}

TEST_F(UpdaterTest, AnOlderPreReleaseIsNeverOfferedAsNewer) {
  UpdaterConfig c = config();
  // Compared as text, "rc.2" would sort after "rc.10" because '2' is greater than '1'. Only a
  // numeric comparison keeps the older release from being offered here.
  c.current_version = "1.0.0-rc.10";
  publish("1.0.0-rc.2", new_build, release.sign(new_build, comment("1.0.0-rc.2")));
  auto older = check(c);
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->has_value()) << "a signed 1.0.0-rc.2 replayed over 1.0.0-rc.10";
  publish("1.0.0-rc.11", new_build, release.sign(new_build, comment("1.0.0-rc.11")));
  auto newer = check(c);
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "1.0.0-rc.11");
  expect_untouched();
}

TEST_F(UpdaterTest, ACheckRemovesDownloadsAStoppedRunLeftButNotOneInProgress) {
  const fs::path left = dir / ".vantle-update-Ab12Cd";
  const fs::path live = dir / ".vantle-update-Ef34Gh";
  { std::ofstream(left, std::ios::binary) << "half a download"; }
  { std::ofstream(live, std::ios::binary) << "still coming"; }
  // Another run downloading holds its file locked.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, not to the process. The updater's own open of this
  // file is therefore kept out by the lock, although it runs in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The published version equals the running one, so nothing is downloaded and the removal must
  // come from the check itself.
  publish("0.1.0", new_build, release.sign(new_build, comment("0.1.0")));
  auto found = check(config());
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live));
  ::close(held);
  // Closing the only descriptor released the lock, so the same file now counts as left over and
  // the next check takes it away.
  ASSERT_TRUE(check(config()));
  EXPECT_FALSE(fs::exists(live));
  expect_untouched();
}

TEST_F(UpdaterTest, ALargeDownloadReportsProgressAFewTimesASecondAndAlwaysAtTheEnd) {
  // Whole copies of the 98890-byte build are added until 3 MiB is reached, which takes 32 of them,
  // or 3164480 bytes.
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += new_build;
  const std::string signature = release.sign(big, comment("0.2.0"));
  // Written by hand because publish() serves its body in one reply and this test needs many small
  // pieces. It also has no notes or date, so the updater has to accept a manifest without them.
  std::string manifest = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + server.base_url() +
                         R"(/download/big","signature":)" + json_string(signature) + "}}}";
  server.route("GET", "/latest/latest.json", [manifest](const RecordedRequest&) { return Reply::json(manifest); });
  server.route("GET", "/download/big", [big](const RecordedRequest&) {
    Reply r;
    // Cuts the 3164480 bytes into 6181 pieces; substr shortens the last one to the 320 bytes that
    // remain.
    for (std::size_t at = 0; at < big.size(); at += 512)
      r.pieces.push_back({std::chrono::milliseconds(0), big.substr(at, 512)});
    return r;
  });
  auto progress_events = [](const std::vector<std::string>& events) {
    std::vector<std::uint64_t> lengths;
    for (const auto& e : events)
      if (e.starts_with(R"({"event":"Progress","chunkLength":)"))
        lengths.push_back(std::stoull(e.substr(e.find(':', 10) + 1)));
    return lengths;
  };

  // No time passes: the one event is the last one, with every byte.
  UpdaterConfig frozen = config();
  const auto t0 = std::chrono::steady_clock::now();
  frozen.clock = [t0] { return t0; };
  std::vector<std::string> events;
  ASSERT_TRUE(install(frozen, &events));
  EXPECT_EQ(read(program), big);
  // The host streams it without a length, which the page is told as null.
  EXPECT_EQ(events.front(), R"({"event":"Started","contentLength":null})");
  // The braces make a vector with one element, the full size. Parentheses would make a vector of
  // that many zeros.
  EXPECT_EQ(progress_events(events), std::vector<std::uint64_t>{big.size()});
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");

  // A full interval between any two reads: an event for each, none lost.
  { std::ofstream(program, std::ios::binary | std::ios::trunc) << old_build; }
  // The frozen run has replaced the program, so the old build was put back above and this run
  // starts from the same state.
  UpdaterConfig ticking = config();
  auto at = std::make_shared<std::chrono::steady_clock::time_point>(t0);
  // Each reading moves the shared time on by one progress interval and returns the new value. The
  // time sits behind a shared_ptr because the config, and the clock with it, may be copied; all
  // copies must advance the same time.
  ticking.clock = [at, step = ticking.progress_interval] { return *at += step; };
  events.clear();
  ASSERT_TRUE(install(ticking, &events));
  const auto lengths = progress_events(events);
  // The number of events depends on how the network groups the bytes into reads, so only "more
  // than one" is certain. The sum is exact: every byte is reported once.
  EXPECT_GT(lengths.size(), 1u);
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}), big.size());
}

TEST_F(UpdaterTest, EveryRefusalLeavesTheProgramAsItWas) {
  Signer stranger;
  std::string tampered = new_build;
  // Flips a single bit in the middle and keeps the length, so only the signature can reveal the
  // change.
  tampered[tampered.size() / 2] ^= 0x01;
  // `arrange` sets up the host, `configure` may alter the default config and is null when it does
  // not, and `error` is only the start of the expected message, since some messages go on with an
  // address whose port varies. Apart from what its name says, a case is a valid release, so the
  // refusal has one cause.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<UpdaterConfig(UpdaterConfig)> configure;
    std::string error;
  } cases[] = {
      {"a tampered byte", [&] { publish("0.2.0", tampered, release.sign(new_build, comment("0.2.0"))); }, nullptr,
       "the downloaded update does not match its signature"},
      {"another key", [&] { publish("0.2.0", new_build, stranger.sign(new_build, comment("0.2.0"))); }, nullptr,
       "the update is signed with another key than this build trusts"},
      {"an older signed file offered as newer",
       [&] { publish("0.3.0", new_build, release.sign(new_build, comment("0.1.5"))); }, nullptr,
       "the update signature is for 0.1.5 on linux-x86_64, not for 0.3.0 on linux-x86_64"},
      {"a file signed for another platform",
       [&] { publish("0.2.0", new_build, release.sign(new_build, "version=0.2.0 platform=windows-x86_64")); }, nullptr,
       "the update signature is for 0.2.0 on windows-x86_64, not for 0.2.0 on linux-x86_64"},
      {"a plain http download",
       [&] {
         // The host is not a loopback address, so allow_loopback_http, which is still on here,
         // must not let it through.
         publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0")), "http://example.test/vantle-0.2.0");
       },
       nullptr, "updates are only fetched over https, not from http://example.test/vantle-0.2.0"},
      {"a plain http manifest", [&] { publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0"))); },
       [](UpdaterConfig c) {
         c.allow_loopback_http = false;
         return c;
       },
       "updates are only fetched over https, not from "},
      {"an oversized file", [&] { publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0"))); },
       [](UpdaterConfig c) {
         c.max_file_bytes = 1000;
         return c;
       },
       "the update is larger than the 1000 bytes allowed"},
      {"a download that fails",
       [&] {
         publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0")));
         // Only the download route changes. The manifest stays valid, so the check succeeds and
         // the failure comes from fetching the file.
         server.route("GET", "/download/vantle-0.2.0", [](const RecordedRequest&) { return Reply::text(503, "busy"); });
       },
       nullptr, "the update could not be downloaded: HTTP 503"},
      {"a legacy signature over the raw file",
       [&] {
         std::string sig = release.sign(new_build, comment("0.2.0"));
         // "ED" → "Ed" in the decoded signature line: the first base64 chars.
         auto line = sig.find('\n') + 1;
         // Three bytes encode to exactly four symbols. Encoding "Ed" with the first byte of the
         // key id therefore gives a replacement for the first four symbols that changes the mark
         // and leaves the rest of the signature as it was.
         sig.replace(line, 4, b64("Ed" + release.key_id.substr(0, 1)).substr(0, 4));
         publish("0.2.0", new_build, sig);
       },
       nullptr, "the update signature is not over the file's BLAKE2b-512 hash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A null `configure` makes an empty std::function, which tests as false, so the default config
    // is used.
    UpdaterConfig cfg = c.configure ? c.configure(config()) : config();
    auto r = install(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    expect_untouched();
  }
}

// A signature's two base64 lines are read strictly: only the text an encoder
// writes, so one signature has one spelling.
TEST_F(UpdaterTest, ASignatureIsReadOnlyInItsOneBase64Spelling) {
  const std::string good = release.sign(new_build, comment("0.2.0"));
  // The unedited signature must parse first, otherwise the failures below could not be blamed on
  // the edits.
  ASSERT_TRUE(minisign::parse_signature(good));
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The signature line (74 bytes) ends in one "=", the global one (64) in "==".
  auto edit_line = [&](int index, const std::function<void(std::string&)>& edit) {
    std::vector<std::string> lines;
    // Each line of a signature made by sign() ends in a line break, so find always succeeds here.
    // Joining the lines again gives the same text apart from the edited line.
    for (std::size_t at = 0; at < good.size();) {
      auto end = good.find('\n', at);
      lines.push_back(good.substr(at, end - at));
      at = end + 1;
    }
    edit(lines[index]);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  // Sets the lowest bit of the last symbol, which carries no data.
  auto stray_bit = [&](std::string& l) {
    auto at = l.find_last_not_of('=');
    // Flips the lowest of the symbol's six bits, for example 'A' (0) to 'B' (1). 74 bytes leave
    // two unused bits in the last symbol and 64 bytes leave four; an encoder writes them as zero,
    // so a lenient decoder would read the same bytes from both spellings.
    l[at] = alphabet[alphabet.find(l[at]) ^ 1];
  };
  const std::string not_minisign = "the update signature is not in minisign's format";
  const std::string unsigned_comment = "the update signature's trusted comment is not signed";
  // `line` counts from 0: 1 is the signature and 3 the global signature. Which one is damaged
  // decides the message, as a global signature that cannot be read is reported as an unsigned
  // comment.
  struct Case {
    std::string name;
    int line;
    std::function<void(std::string&)> edit;
    std::string error;
  } cases[] = {
      {"signature without its padding", 1, [](std::string& l) { l.pop_back(); }, not_minisign},
      {"signature with one padding too many", 1, [](std::string& l) { l += "="; }, not_minisign},
      {"signature with a stray bit", 1, stray_bit, not_minisign},
      {"signature with a space inside", 1, [](std::string& l) { l.insert(8, " "); }, not_minisign},
      {"signature with a blank after it", 1, [](std::string& l) { l += " "; }, not_minisign},
      {"global signature without its padding", 3, [](std::string& l) { l.resize(l.size() - 2); }, unsigned_comment},
      {"global signature with a stray bit", 3, stray_bit, unsigned_comment},
      {"global signature with a URL-safe symbol", 3, [](std::string& l) { l[0] = '-'; }, unsigned_comment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = minisign::parse_signature(edit_line(c.line, c.edit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The page hands its theme's background over; the window starts in it next time.
TEST_F(UpdaterTest, ThePageKeepsItsBackgroundForTheWindowsNextStart) {
  auto state = std::make_shared<ShellCommandState>();
  state->profile_dir = dir;
  auto command = through_the_table(state);
  // Nothing has been stored in this folder yet, so the read falls back to the default instead of
  // failing.
  EXPECT_EQ(stored_window_background(dir), kDefaultWindowBackground);
  EXPECT_EQ(command("set_window_background", R"({"color":"#faf9f5"})"), CommandReply("null"));
  EXPECT_EQ(stored_window_background(dir), (Rgb{0xfa, 0xf9, 0xf5}));
  for (const char* bad : {R"({"color":"white"})", R"({"color":1})", "{}", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(command("set_window_background", bad));
  }
  // None of the refused calls may have overwritten the colour stored before them.
  EXPECT_EQ(stored_window_background(dir), (Rgb{0xfa, 0xf9, 0xf5}));
}

TEST_F(UpdaterTest, ThePageChecksInstallsWithProgressAndRestarts) {
  publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0")));
  auto state = std::make_shared<ShellCommandState>();
  // Events can arrive on the runner thread while the test thread reads the list, so both sides
  // take the lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  state->events = [&](std::string name, std::string payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(name), std::move(payload));
  };
  bool quit = false;
  state->quit = [&] { quit = true; };
  auto command = through_the_table(state);

  // A build without an update key offers nothing and installs nothing, and
  // says it cannot check, so the page never calls that "up to date".
  EXPECT_EQ(command("updater_available", "{}"), CommandReply("false"));
  EXPECT_EQ(command("updater_check", "{}"), CommandReply("null"));
  EXPECT_EQ(command("updater_download_and_install", "{}"),
            CommandReply(std::unexpect, "no update has been found to install"));

  state->updater = *Updater::create(io.get_executor(), config());
  EXPECT_EQ(command("updater_available", "{}"), CommandReply("true"));
  // The check has to come before the install: the install command takes no version and works on
  // what the last check found, as its refusal above shows.
  EXPECT_EQ(command("updater_check", "{}"), CommandReply(R"({"version":"0.2.0"})"));
  EXPECT_EQ(command("updater_download_and_install", "{}"), CommandReply("null"));
  EXPECT_EQ(read(program), new_build);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "updater://progress");
    EXPECT_EQ(events.back().second, R"({"event":"Finished"})");
  }
  // The command itself starts no new program. It sets a flag and asks the application to quit,
  // leaving the restart to whoever reads the flag afterwards.
  EXPECT_EQ(command("process_relaunch", "{}"), CommandReply("null"));
  EXPECT_TRUE(state->relaunch_requested);
  EXPECT_TRUE(quit);
}

TEST_F(UpdaterTest, AFolderThisUserCannotWriteBelongsToThePackageManager) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  publish("0.2.0", new_build, release.sign(new_build, comment("0.2.0")));
  // The program file itself stays writable; only the folder is closed. The refusal thus rests on
  // not being able to put a new file beside the program.
  fs::permissions(dir, fs::perms(0555));
  auto r = install(config());
  // Reopened before the assertions, so a failing one does not leave the folder read-only.
  fs::permissions(dir, fs::perms(0700));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("managed by the package manager"), std::string::npos) << r.error();
  expect_untouched();
}

TEST_F(UpdaterTest, SignaturesOfTheReferenceSignerAreUnderstood) {
  if (::access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed (scripts/setup adds it)";
  const fs::path pub = dir / "release.pub", sec = dir / "release.key", file = dir / "artifact";
  { std::ofstream(file, std::ios::binary) << new_build; }
  // Standard input is empty, so a tool that asks a question gets end of file instead of hanging
  // the test. A result of 0 means the command ran and succeeded.
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
  // The comment contains a space, so it is quoted to reach minisign as one argument.
  ASSERT_EQ(run("minisign -S -s " + sec.string() + " -m " + file.string() + " -t '" + comment("0.2.0") + "'"), 0);
  const std::string signature = read(fs::path(file.string() + ".minisig"));

  auto key = minisign::parse_public_key(read(pub));
  ASSERT_TRUE(key) << key.error();
  auto sig = minisign::parse_signature(signature);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, comment("0.2.0"));
  minisign::FileHash hash;
  hash.update(new_build);
  EXPECT_TRUE(minisign::verify_file(*key, *sig, hash.finish()));
  minisign::FileHash other;
  // One extra byte gives another hash, which shows that the check above passed because of the
  // content and not merely because the key and signature belong together.
  other.update(new_build + "x");
  EXPECT_FALSE(minisign::verify_file(*key, *sig, other.finish()));

  // And the other way round: what the test key writes, minisign accepts.
  { std::ofstream(dir / "ours.pub") << "untrusted comment: test key\n" << release.public_key() << "\n"; }
  { std::ofstream(fs::path(file.string() + ".minisig")) << release.sign(new_build, comment("0.2.0")); }
  // minisign looks for the signature beside the file, at the name with ".minisig" added. The
  // tool's own signature there has just been overwritten by the test key's, so this run judges
  // ours.
  EXPECT_EQ(run("minisign -V -p " + (dir / "ours.pub").string() + " -m " + file.string()), 0);
  for (const auto& f : {pub, sec, file, fs::path(file.string() + ".minisig"), dir / "ours.pub"}) fs::remove(f);
}

}  // namespace
}  // namespace vantle::desktop
