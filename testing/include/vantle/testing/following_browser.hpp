// A stand-in for the system browser in sign-in tests: it records every
// address it is asked to open and, unless told otherwise, visits it the way a
// browser would (GET, following redirects), on a thread of its own, keeping
// the page it ends on. Any thread may use it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantle/platform/browser.hpp>

namespace vantle::testing {

struct VisitedPage {
  std::string url;  // where the visit ended, after redirects
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // the transport failure, when the visit got no page
};

class FollowingBrowser final : public platform::UrlOpener {
 public:
  enum class Mode { follow, record_only, fail };

  ~FollowingBrowser() override;

  // Checks the address like the system browser does, records it and starts
  // the visit (follow), only records it (record_only), or refuses it with
  // `failure` (fail).
  std::expected<void, std::string> open(std::string_view url) override;

  void set_mode(Mode mode, std::string failure = {});
  // Runs on the visit's thread before the address is fetched: a test sends
  // its own requests to the callback first.
  void set_before_visit(std::function<void(const std::string& url)> hook);
  // Runs inside open(), on the caller's thread, after the address is
  // recorded: a test learns of each open without polling.
  void set_on_open(std::function<void(const std::string& url)> hook);

  std::vector<std::string> opened() const;
  // Waits until every visit started so far has ended, then returns their pages.
  std::vector<VisitedPage> wait_for_pages();

 private:
  void visit(std::string url);

  mutable std::mutex mutex_;
  Mode mode_ = Mode::follow;
  std::string failure_;
  std::function<void(const std::string&)> before_visit_;
  std::function<void(const std::string&)> on_open_;
  std::vector<std::string> opened_;
  std::vector<VisitedPage> pages_;
  std::vector<std::thread> visits_;
};

// One GET on a fresh client, following redirects like a browser; for tests
// that play a browser or a stray local client by hand.
VisitedPage fetch_page(const std::string& url, const std::string& method = "GET");

}  // namespace vantle::testing
