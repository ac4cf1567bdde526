// The fake mail service on a loopback port, for trying the client by hand
// and for the browser journeys: one fixed account signs in (password, an
// optional one-time code, or a listed single sign-on provider) and mail sent
// through the REST send is printed to stderr. With --with-jmap the same
// address also serves a fake JMAP server with generated mail, which accepts
// the receive key that sign-in mints, so a client can sign in and sync.
// Prints the server address to type into the sign-in form, then serves
// until SIGINT or SIGTERM.
//   fake_mail_serve [--port P] [--email E] [--password P | --password-file F]
//                   [--mfa-code C] [--oidc PROVIDER[=Display name]]...
//                   [--with-jmap] [--emails N] [--pim]
// --pim also fills an address book and a calendar (with events from today on).
#include <signal.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <vantle/testing/command_line.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/generated_mail.hpp>

namespace {

std::optional<std::string> read_line_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string random_key(std::string_view prefix) {
  std::random_device rd;
  std::string out(prefix);
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "fake_mail_serve: %s\n"
               "usage: fake_mail_serve [--port P] [--email E] [--password P | --password-file F]\n"
               "                       [--mfa-code C] [--oidc PROVIDER[=Display name]]... [--with-jmap] [--emails N] [--pim]\n",
               why);
  return 2;
}

// A small address book and a calendar with the coming weeks' events.
void put_pim(vantle::testing::FakeJmapServer& jmap) {
  static const char* const names[] = {"Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra",
                                      "Barbara Liskov", "Donald Knuth", "Frances Allen", "Ken Thompson",
                                      "Margaret Hamilton", "John McCarthy", "Radia Perlman", "Leslie Lamport"};
  jmap.put_address_book("AB1", "Contacts", true);
  int n = 0;
  for (const char* name : names) {
    std::string mail;
    for (const char* c = name; *c; ++c) mail += *c == ' ' ? '.' : static_cast<char>(std::tolower(*c));
    jmap.put_contact_card(fmt::format("C{}", ++n), name, {mail + "@example.test"}, std::string("AB1"));
  }
  jmap.put_calendar("CAL1", "Personal", std::string("#3b82f6"));
  static const char* const titles[] = {"Stand-up", "Design review", "Lunch with Ada", "Release planning",
                                       "Dentist", "Team retrospective", "1:1", "Conference call"};
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  for (int d = 0; d < 21; ++d) {
    const std::chrono::year_month_day ymd{today + std::chrono::days(d)};
    const int hour = 9 + (d * 3) % 8;
    jmap.put_calendar_event(fmt::format("E{}", d + 1), "CAL1", titles[d % 8],
                            fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:00:00", static_cast<int>(ymd.year()),
                                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hour),
                            d % 3 == 0 ? "PT30M" : "PT1H");
  }
}

}  // namespace

int main(int argc, char** argv) {
  using vantle::testing::FakeDelivery;
  vantle::testing::FakeMailServiceOptions options;
  options.email = "demo@example.test";
  options.password = "demo";
  std::uint16_t port = 0;
  bool with_jmap = false;
  bool pim = false;
  std::size_t emails = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--with-jmap") {
      with_jmap = true;
      continue;
    }
    if (arg == "--pim") {
      pim = true;
      continue;
    }
    if (i + 1 >= argc) return usage("this flag takes a value");
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      auto p = vantle::testing::number_argument<std::uint16_t>(value);
      if (!p) return usage("--port takes a port number");
      port = *p;
    } else if (arg == "--email") {
      options.email = std::string(value);
    } else if (arg == "--password") {
      options.password = std::string(value);
    } else if (arg == "--password-file") {
      auto p = read_line_file(std::string(value));
      if (!p) return usage("cannot read the password file");
      options.password = std::move(*p);
    } else if (arg == "--mfa-code") {
      options.mfa_code = std::string(value);
    } else if (arg == "--oidc") {
      vantle::testing::FakeOidcProvider p;
      auto eq = value.find('=');
      p.provider = std::string(value.substr(0, eq));
      p.display_name = eq == std::string_view::npos ? p.provider : std::string(value.substr(eq + 1));
      if (p.provider.empty()) return usage("--oidc takes a provider name");
      options.providers.push_back(std::move(p));
    } else if (arg == "--emails") {
      auto n = vantle::testing::number_argument<std::size_t>(value);
      if (!n) return usage("--emails takes a number");
      emails = *n;
    } else {
      return usage("unknown flag");
    }
  }
  if (options.email.empty()) return usage("--email must not be empty");
  options.on_delivery = [](const FakeDelivery& d) {
    std::fprintf(stderr, "fake_mail_serve: delivered #%llu from %s to %zu recipient(s): %s\n",
                 static_cast<unsigned long long>(d.queue_item_id), d.from.c_str(),
                 d.to.size() + d.cc.size() + d.bcc.size(), d.subject.c_str());
  };

  // Blocked before the server's thread starts, so that only sigwait below
  // takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    std::unique_ptr<vantle::testing::FakeJmapServer> jmap;
    std::unique_ptr<vantle::testing::FakeMailService> service;
    if (with_jmap) {
      options.receive_key = random_key("receive-");
      jmap = std::make_unique<vantle::testing::FakeJmapServer>(
          vantle::testing::FakeJmapOptions{
              .port = port, .account_id = options.email, .username = options.email, .contacts = pim, .calendars = pim});
      jmap->require_bearer(options.receive_key);
      vantle::testing::put_generated_mail(*jmap, emails);
      if (pim) put_pim(*jmap);
      service = std::make_unique<vantle::testing::FakeMailService>(jmap->http(), options);
    } else {
      options.port = port;
      service = std::make_unique<vantle::testing::FakeMailService>(options);
    }
    std::printf("%s\n", service->base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    // The shared server calls into the service: stop it first.
    if (jmap) jmap->http().stop();
    service.reset();
    jmap.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_mail_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
