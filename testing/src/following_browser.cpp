// The test browser: each visit runs its own io_context and HTTP client.
#include <vantle/testing/following_browser.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/http/client.hpp>

namespace vantle::testing {

namespace asio = boost::asio;

// Runs one request to its end on the calling thread. A failure comes back in page.error with the
// status left as it was; on success page.url is the URL in the client's result, which replaces the
// requested one.
VisitedPage fetch_page(const std::string& url, const std::string& method) {
  VisitedPage page;
  page.url = url;
  auto parsed = http::Url::parse(url);
  if (!parsed) {
    page.error = std::string(http::url_error_text(parsed.error()));
    return page;
  }
  asio::io_context io;
  auto client = http::HttpClient::create(io.get_executor());
  if (!client) {
    page.error = client.error().message();
    return page;
  }
  http::Request request;
  request.method = method;
  request.url = *parsed;
  request.timeout = std::chrono::seconds(30);
  auto future = asio::co_spawn(io, (*client)->send(std::move(request)), asio::use_future);
  // The coroutine runs inside run(), which returns once it has finished, so the get() below does
  // not wait.
  io.run();
  auto result = future.get();
  if (!result) {
    page.error = result.error().message();
    return page;
  }
  page.url = result->url.str();
  page.status = result->status;
  for (const auto& h : result->headers) {
    // Keys are lower case for lookup; of repeated headers the last value stays.
    page.headers[base::ascii_lower(h.name)] = h.value;
  }
  page.body = std::move(result->body);
  client->reset();
  return page;
}

FollowingBrowser::~FollowingBrowser() { wait_for_pages(); }

// A URL that fails the check is not recorded. In fail mode it is recorded, but neither a visit nor
// the hook runs.
std::expected<void, std::string> FollowingBrowser::open(std::string_view url) {
  if (auto ok = platform::check_browser_url(url); !ok) return ok;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (mode_ == Mode::fail) return std::unexpected(failure_);
    if (mode_ == Mode::follow) visits_.emplace_back([this, u = std::string(url)] { visit(u); });
    hook = on_open_;
  }
  // Runs without the lock, so the hook may call the browser's own methods.
  if (hook) hook(std::string(url));
  return {};
}

void FollowingBrowser::set_mode(Mode mode, std::string failure) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  failure_ = std::move(failure);
}

void FollowingBrowser::set_before_visit(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  before_visit_ = std::move(hook);
}

void FollowingBrowser::set_on_open(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(hook);
}

std::vector<std::string> FollowingBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<VisitedPage> FollowingBrowser::wait_for_pages() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(visits_);
  }
  // Joined without the lock, because visit() takes it to store its page and a join under the lock
  // would never end. pages_ is not emptied, so each call returns all pages so far, in the order
  // the visits finished.
  for (auto& t : running) t.join();
  std::lock_guard lock(mutex_);
  return pages_;
}

void FollowingBrowser::visit(std::string url) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_visit_;
  }
  if (hook) hook(url);
  VisitedPage page = fetch_page(url);
  std::lock_guard lock(mutex_);
  pages_.push_back(std::move(page));
}

}  // namespace vantle::testing
