// The mail service as a client meets it, for the programs that run the real
// core against fakes (the test host, the agent server's seeded server): the
// fake JMAP server and the fake mail service's account and send routes on
// one loopback address, the JMAP side accepting only the receive key that
// sign-in mints. Owns both and stops their server before they go.
#pragma once

#include <string>
#include <string_view>

#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>

namespace vantle::testing {

// `prefix` followed by 32 random hexadecimal digits.
std::string random_key(std::string_view prefix);

// A message the mail service delivered, filed in the account's JMAP data as
// the service files it: a read copy in the mailbox with the "sent" role and,
// when the account itself is among the recipients, an unread copy in the one
// with the "inbox" role (either skipped when there is no such mailbox). A
// reply ("Re: …" to someone the account wrote with) joins that conversation's
// thread. The copies go through the change log, so push and sync see them.
void file_delivery(FakeJmapServer& jmap, const FakeDelivery& delivery, std::string_view account_email);

class FakeService {
 public:
  // The JMAP account is named after the service's sign-in address and offers
  // contacts and calendars; the JMAP server listens on `options.port`. An
  // empty receive key is replaced by a fresh one. Delivered mail is filed in
  // the account (file_delivery) before `options.on_delivery` is told.
  explicit FakeService(FakeMailServiceOptions options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  FakeJmapServer& jmap() { return jmap_; }
  FakeMailService& mail() { return mail_; }
  // What the client signs in with: "http://127.0.0.1:<port>".
  std::string base_url() const { return mail_.base_url(); }

  // Test controls on the service's own address (never on a page's):
  //   GET  /__fake/object?type=Email&id=M1   the server's copy, or null
  //   POST /__fake/refuse-updates            body ["M1", …]: Email/set refuses them
  //   POST /__fake/clear-refusals
  //   GET  /__fake/calls?method=Email/get    the arguments of every call of that
  //                                          method the API received, in order
  //   GET  /__fake/sends                     every REST send request in order:
  //                                          {"idempotencyKey": text or null, "body": …}
  //   POST /__fake/refuse-next-send?status=400   the next REST send gets that
  //                                          status, with the body as its error text
  void add_controls();

 private:
  FakeMailServiceOptions with_filing(FakeMailServiceOptions options);

  FakeMailServiceOptions options_;
  FakeJmapServer jmap_;
  FakeMailService mail_;  // its routes are on jmap_'s server
};

}  // namespace vantle::testing
