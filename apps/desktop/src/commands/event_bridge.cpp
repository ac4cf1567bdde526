// The event bridge: the core's broadcast read in order, with a full refresh
// for a receiver that lost events.
#include "commands/event_bridge.hpp"

#include <utility>

#include <vantle/base/log.hpp>
#include <vantle/store/outbox_records.hpp>

namespace vantle::desktop {

namespace asio = boost::asio;

namespace {

const base::Logger& log() {
  static const auto& l = base::logger("vantle_desktop_lib");
  return l;
}

// What the page needs to read everything again.
asio::awaitable<std::vector<InterfaceEvent>> resync(std::weak_ptr<core::Core> weak) {
  // The locked pointer keeps the core alive through both store reads. If it is already gone the
  // batch is empty, which does not end the bridge; only a closed channel does.
  auto core = weak.lock();
  if (!core) co_return std::vector<InterfaceEvent>{};
  std::vector<std::string> ids;
  if (auto accounts = co_await core->store().list_accounts(); accounts) {
    for (const auto& a : *accounts) ids.push_back(a.id);
  } else {
    // A failed read is logged and the rest still goes out: here `ids` stays empty, but the outbox
    // entries are sent all the same.
    log().warn("resync without the account list", {{"error", accounts.error().message()}});
  }
  std::vector<InterfaceEvent> events = resync_events(ids);
  if (auto rows = co_await core->store().list_outbox(std::nullopt); rows) {
    for (const auto& row : *rows) {
      // Each stored row is wrapped as an ordinary outbox event, so it takes the same conversion as
      // a live one.
      if (auto e = interface_event(core::CoreEvent::outbox(store::outbox::to_entry(row))))
        events.push_back(std::move(*e));
    }
  } else {
    log().warn("resync without the outbox", {{"error", rows.error().message()}});
  }
  co_return events;
}

}  // namespace

asio::awaitable<std::optional<std::vector<InterfaceEvent>>> next_interface_events(
    std::weak_ptr<core::Core> core, base::BroadcastReceiver<core::CoreEvent>& events) {
  auto next = co_await events.recv();
  if (next) {
    std::vector<InterfaceEvent> out;
    if (auto e = interface_event(*next)) out.push_back(std::move(*e));
    co_return out;
  }
  // Closed is tested first, because any other error is a lag that carries a count of skipped
  // events and calls for a resync.
  if (next.error().closed()) co_return std::nullopt;
  const std::uint64_t skipped = next.error().skipped;
  log().warn("event bridge lagged; UI may refetch", {{"skipped", skipped}});
  co_return co_await resync(std::move(core));
}

// Owns the receiver in its frame, so the reference lent to each call stays valid. Holding the core
// weakly keeps the bridge from prolonging its life.
asio::awaitable<void> event_bridge(std::weak_ptr<core::Core> core, base::BroadcastReceiver<core::CoreEvent> events,
                                   EventSink sink) {
  // Tests the optional, not the vector: an event without an interface form gives an empty batch
  // and the loop goes on.
  while (auto batch = co_await next_interface_events(core, events)) {
    for (auto& e : *batch) sink(std::move(e.name), std::move(e.payload));
  }
}

}  // namespace vantle::desktop
