// The fake mail service on a loopback port, for trying the client by hand
// and for the browser journeys: one fixed account signs in (password, an
// optional one-time code, or a listed single sign-on provider) and mail sent
// through the REST send is printed to stderr. With --with-jmap the same
// address also serves a fake JMAP server with the demo's mail (3000 e-mails
// unless --emails says otherwise), which accepts the receive key that
// sign-in mints, so a client can sign in and sync; what is sent then lands
// in its Sent mailbox (and in the Inbox when sent to the account itself).
// Prints the server address to type into the sign-in form, then serves
// until SIGINT or SIGTERM.
//   fake_mail_serve [--port P] [--email E] [--password P | --password-file F]
//                   [--mfa-code C] [--oidc PROVIDER[=Display name]]...
//                   [--with-jmap] [--emails N] [--pim]
// --pim also fills the demo's address book and calendar (events from a week
// ago to four weeks ahead): with --with-jmap --pim the account is the demo's
// as the browser demo (vantle_test_host --demo) serves it.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <vantle/testing/command_line.hpp>
#include <vantle/testing/demo_mail.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/fake_service.hpp>

namespace {

std::optional<std::string> read_line_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int usage(const char* why) {
  std::fprintf(
      stderr,
      "fake_mail_serve: %s\n"
      "usage: fake_mail_serve [--port P] [--email E] [--password P | --password-file F]\n"
      "                       [--mfa-code C] [--oidc PROVIDER[=Display name]]... [--with-jmap] [--emails N] [--pim]\n",
      why);
  return 2;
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
  std::size_t emails = vantle::testing::kDemoEmails;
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
      auto p = vantle::testing::oidc_provider_argument(value);
      if (!p) return usage("--oidc takes a provider name");
      options.providers.push_back(std::move(*p));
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
    options.port = port;
    std::unique_ptr<vantle::testing::FakeService> fakes;
    std::unique_ptr<vantle::testing::FakeMailService> service;
    if (with_jmap) {
      fakes = std::make_unique<vantle::testing::FakeService>(options);
      const vantle::testing::DemoMailOptions mail{.emails = emails, .account_email = options.email};
      vantle::testing::put_demo_mail(fakes->jmap(), mail);
      if (pim) vantle::testing::put_demo_contacts_and_events(fakes->jmap());
    } else {
      service = std::make_unique<vantle::testing::FakeMailService>(options);
    }
    std::printf("%s\n", fakes ? fakes->base_url().c_str() : service->base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_mail_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
