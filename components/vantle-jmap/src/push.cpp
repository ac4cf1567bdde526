// The push task: connect, read the event stream, deliver state changes,
// back off, reconnect.
#include <vantle/jmap/push.hpp>

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vantle/base/log.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/errors.hpp>

#include "authenticated.hpp"
#include "log.hpp"

namespace vantle::jmap {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, StateChange)>;

namespace {
// A background task keeps one event stream open and passes decoded state changes to the receiver
// through a bounded channel, while a watch value reports whether it is connecting, open or
// disconnected. The receiver and the task share ownership of the channel, and closing the
// receiver's side is what tells the task to stop. Each failed or ended connection leads back to a
// wait and a new attempt, with the wait growing until a connection has stayed up long enough.
constexpr std::size_t kChannelCapacity = 32;
}  // namespace

struct StateChangeReceiver::Shared {
  explicit Shared(asio::any_io_executor ex) : channel(ex, kChannelCapacity) {}
  Channel channel;
};

// The old channel is closed before the new one is taken over, so the task feeding it ends instead
// of waiting on a receiver that is gone.
StateChangeReceiver& StateChangeReceiver::operator=(StateChangeReceiver&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

StateChangeReceiver::~StateChangeReceiver() { close(); }

void StateChangeReceiver::close() noexcept {
  if (!shared_) return;
  // A task waiting to send learns at once that nobody listens any more.
  shared_->channel.close();
  // Closing refuses further sends; cancelling also completes a send that is already suspended on a
  // full channel.
  shared_->channel.cancel();
  shared_.reset();
}

asio::awaitable<std::optional<StateChange>> StateChangeReceiver::recv() {
  // The local copy keeps the channel alive while this coroutine is suspended, even if the receiver
  // is closed or moved meanwhile.
  auto shared = shared_;
  auto [ec, change] = co_await shared->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // An aborted operation is rethrown so that it isn't taken for the end of the changes, which the
  // empty result below stands for.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(change);
}

std::expected<StateChange, json::JsonError> decode_state_change(std::string_view data) {
  return json::deserialize_record_from_text<StateChange>(data);
}

// Doubles a base from 1 up to a cap of 60, then picks a point in its upper half. Attempt 3 gives
// base 4 and a result from 2 to 4; attempt 7 gives 64, capped to 60, so 30 to 60. Attempt 0 counts
// as 1.
double push_backoff(std::uint32_t attempt, double unit_random) {
  const std::uint32_t e = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 6);
  const double base = std::min(std::ldexp(1.0, static_cast<int>(e)), 60.0);
  // std::clamp would let a NaN through, so a non-finite random value counts as 0.
  const double u = std::isfinite(unit_random) ? std::clamp(unit_random, 0.0, 1.0) : 0.0;
  return std::clamp(base * (0.5 + 0.5 * u), 0.5, 60.0);
}

std::string expand_event_source_url(std::string_view tmpl, std::string_view types, std::string_view closeafter,
                                    std::string_view ping) {
  std::string out(tmpl);
  auto replace_all = [&out](std::string_view var, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains its own variable can't
    // loop forever.
    for (std::size_t at = out.find(var); at != std::string::npos; at = out.find(var, at + value.size()))
      out.replace(at, var.size(), value);
  };
  replace_all("{types}", types);
  replace_all("{closeafter}", closeafter);
  replace_all("{ping}", ping);
  return out;
}

namespace {

// Copies of the returned function share one generator, hence the shared pointer and the lock.
std::function<double()> default_random() {
  struct Source {
    base::Mutex mutex;
    std::mt19937_64 gen VANTLE_GUARDED_BY(mutex){std::random_device{}()};
  };
  auto src = std::make_shared<Source>();
  return [src] {
    base::MutexLock lock(src->mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(src->gen);
  };
}

// One connection attempt: the request, one refresh after a 401, the status.
// 204 comes back as an empty optional: push is switched off on the server.
asio::awaitable<std::expected<std::optional<http::Stream>, JmapError>> connect(http::HttpClient& http,
                                                                               const http::Url& url,
                                                                               const AuthProvider& auth,
                                                                               const PushOptions& options) {
  // The request is built inside the lambda, so a second call applies the credentials again and has
  // a fresh request to move from.
  auto opened = co_await detail::with_one_refresh(auth, [&] {
    http::Request r;
    r.url = url;
    r.headers = {{"Accept", "text/event-stream"}};
    r.idle_timeout = options.idle_timeout;
    auth.apply(r);
    return http.open_stream(std::move(r));
  });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const unsigned status = opened->response().status;
  // This must come before the range test, which would take 204 for an open stream.
  if (status == 204) co_return std::optional<http::Stream>();
  if (status < 200 || status > 299)
    co_return std::unexpected(JmapError::protocol(http_status_line("eventsource connect", status)));
  co_return std::optional<http::Stream>(std::move(*opened));
}

// Reads the stream until it ends. Returns false when the receiver is gone
// and the task must end.
asio::awaitable<bool> follow_event_stream(http::Stream& stream, Channel& channel, const PushOptions& options) {
  // A new parser for each connection drops any half-received event of the previous one.
  SseParser parser(options.limits);
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) {
      push_log.debug("eventsource: stream ended", {{"error", chunk.error().message()}});
      co_return true;
    }
    if (!*chunk) co_return true;
    auto events = parser.feed(**chunk);
    if (!events) {
      push_log.warn("eventsource: event too large; reconnecting", {{"limit", events.error().limit}});
      co_return true;
    }
    for (auto& event : *events) {
      if (event.event != "state") continue;
      auto change = decode_state_change(event.data);
      if (!change) {
        push_log.warn("eventsource: undecodable state event", {{"error", change.error().display()}});
        continue;
      }
      // Waits while 32 changes are queued: a slow consumer holds back the
      // stream rather than losing changes.
      auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(*change),
                                              asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      // Any other send error means the receiver closed the channel.
      if (ec) co_return false;
    }
  }
}

// The parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> push_task(http::Url url, std::shared_ptr<http::HttpClient> http,
                                std::shared_ptr<const AuthProvider> auth,
                                std::shared_ptr<StateChangeReceiver::Shared> shared,
                                std::shared_ptr<base::WatchSender<PushStatus>> status, PushOptions options) {
  if (!options.random) options.random = default_random();
  if (!options.clock) options.clock = base::system_clock();
  std::uint32_t attempt = 0;
  for (;;) {
    // A receiver closed during the wait or a connect is noticed here at the latest, before another
    // connection is tried.
    if (!shared->channel.is_open()) co_return;
    status->send(PushStatus::Connecting);
    std::chrono::duration<double> wait{};
    auto connected = co_await connect(*http, url, *auth, options);
    if (!connected) {
      if (connected.error().kind() == JmapError::Kind::Auth)
        push_log.warn("eventsource: authentication failed, retrying with backoff");
      else
        push_log.debug("eventsource: connect failed", {{"error", connected.error().message()}});
    } else if (!*connected) {
      // Push is off on this server: the engine polls meanwhile; asking every
      // few seconds would only load the server.
      push_log.debug("eventsource: server has push disabled", {{"retry_in_ms", options.disabled_retry.count()}});
      wait = options.disabled_retry;
    } else {
      status->send(PushStatus::Open);
      const auto opened = options.clock->now();
      const bool go_on = co_await follow_event_stream(**connected, shared->channel, options);
      if (!go_on) co_return;
      // A connection that drops sooner keeps the count, so a server that accepts and then hangs up
      // still meets growing waits.
      if (options.clock->now() - opened >= options.stable_after) attempt = 0;
    }
    status->send(PushStatus::Disconnected);
    // Stopping at the maximum avoids a wrap to 0, which would restart the backoff.
    if (attempt < UINT32_MAX) ++attempt;
    // Zero means no wait was chosen above, so a disabled_retry of zero also falls back to the
    // backoff.
    if (wait == std::chrono::duration<double>{}) wait = options.backoff_unit * push_backoff(attempt, options.random());
    push_log.debug(
        "eventsource: reconnecting after a wait",
        {{"attempt", attempt}, {"retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
    co_await options.clock->sleep_until(options.clock->after(std::chrono::duration_cast<base::Clock::duration>(wait)));
  }
}

}  // namespace

PushHandle spawn_push_task(asio::any_io_executor ex, std::shared_ptr<http::HttpClient> http, http::Url url,
                           std::shared_ptr<const AuthProvider> auth, PushOptions options) {
  auto shared = std::make_shared<StateChangeReceiver::Shared>(ex);
  auto status = std::make_shared<base::WatchSender<PushStatus>>(PushStatus::Connecting);
  // Subscribing before the spawn means the receiver exists before the task sends its first status.
  auto receiver = status->subscribe();
  auto task = base::spawn(
      ex, push_task(std::move(url), std::move(http), std::move(auth), shared, status, std::move(options)));
  return PushHandle{StateChangeReceiver(std::move(shared)), std::move(receiver), std::move(task)};
}

}  // namespace vantle::jmap
