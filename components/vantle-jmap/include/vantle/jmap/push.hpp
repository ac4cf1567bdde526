// The server's push channel: one background task keeps an event-stream
// connection open, reconnects with jittered exponential back-off, delivers
// each "state" event as a StateChange and publishes its connection status.
// The handle's parts may live on any threads; each is used by one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/task.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/http/client.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/sse.hpp>
#include <vantle/json/error.hpp>
#include <vantle/json/record.hpp>

namespace vantle::jmap {

// The push notice (RFC 8620 section 7.1): per account id, the changed type
// names with their new states. Both maps iterate in ascending key order.
struct StateChange {
  std::map<std::string, std::map<std::string, std::string>> changed;
  friend bool operator==(const StateChange&, const StateChange&) = default;
};

constexpr auto json_record(std::type_identity<StateChange>) {
  return json::record("StateChange", json::field("changed", &StateChange::changed, json::defaulted));
}

// Reads the data of a "state" event; only whitespace may follow the object.
std::expected<StateChange, json::JsonError> decode_state_change(std::string_view data);

enum class PushStatus : std::uint8_t { Connecting = 0, Open = 1, Disconnected = 2 };

struct PushOptions {
  // A stream silent this long is over (the server is asked to ping every
  // 30 s); a half-open connection must not stop sync for good.
  std::chrono::milliseconds idle_timeout{90'000};
  // One unit of the back-off table (tests shrink it).
  std::chrono::duration<double> backoff_unit{1.0};
  // The back-off starts again from the first step only after a stream that
  // stayed open this long: a server that opens and closes the stream at
  // once is asked less and less often, not every half second.
  std::chrono::milliseconds stable_after{60'000};
  // A server that answers 204 has push switched off; ask again this late.
  std::chrono::milliseconds disabled_retry{30 * 60 * 1000};
  SseLimits limits;
  // Uniform in [0, 1); jitters the back-off. Empty: a seeded generator.
  std::function<double()> random;
  // What the waits between attempts and the stream's stable time are
  // measured on. None: the system clock.
  std::shared_ptr<base::Clock> clock;
};

// The wait before attempt `attempt`, in back-off units: 2^(min(max(a,1)-1, 6))
// capped at 60, times a factor 0.5 + 0.5 * unit_random, kept within [0.5, 60].
double push_backoff(std::uint32_t attempt, double unit_random);

// "{types}", "{closeafter}" and "{ping}" replaced as plain text, in that order.
std::string expand_event_source_url(std::string_view tmpl, std::string_view types, std::string_view closeafter,
                                    std::string_view ping);

// The receiving end of the bounded (32) channel of state changes. Destroying
// it tells the task to stop.
class StateChangeReceiver {
 public:
  struct Shared;
  explicit StateChangeReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  StateChangeReceiver(StateChangeReceiver&&) noexcept = default;
  StateChangeReceiver& operator=(StateChangeReceiver&&) noexcept;
  ~StateChangeReceiver();

  // The next change in stream order; none once the task has ended and
  // everything sent was taken.
  boost::asio::awaitable<std::optional<StateChange>> recv();

 private:
  // Tells the task that this receiver is gone, and lets go of the channel.
  void close() noexcept;
  std::shared_ptr<Shared> shared_;
};

struct PushHandle {
  StateChangeReceiver events;
  base::WatchReceiver<PushStatus> status;  // starts at Connecting, counted as seen
  base::Task<void> task;                   // abort() stops the task at once
};

// Starts the push task on `ex` for the (already expanded) stream URL.
PushHandle spawn_push_task(boost::asio::any_io_executor ex, std::shared_ptr<http::HttpClient> http, http::Url url,
                           std::shared_ptr<const AuthProvider> auth, PushOptions options = {});

}  // namespace vantle::jmap
