// The part every loopback server of this program and its tests shares: the
// listener on 127.0.0.1, the loop that accepts its connections, and the set
// of open connections a stop closes. What a server reads and answers, its
// limits and its stop policy stay with the server.
// The listener's calls run on the acceptor's executor; OpenConnections may
// be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vantle/base/mutex.hpp>

namespace vantle::base {

struct ListenOptions {
  // SO_REUSEADDR: a fixed port whose last connections still linger in
  // TIME_WAIT can be listened on again at once.
  bool reuse_address = true;
};

// Opens `acceptor` listening on 127.0.0.1:`port` (0: any free port). Returns
// none when it listens, or the error of the step that failed, with the
// acceptor closed again. An acceptor that was open is closed first.
boost::system::error_code listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port,
                                             ListenOptions options = {});

// Accepting failed for lack of file descriptors, in this process or the
// whole system.
bool descriptors_exhausted(const boost::system::error_code& ec);
// Accepting failed for a reason that passes: a client that left before it
// was accepted, or descriptors or memory that other connections will free.
bool transient_accept_error(const boost::system::error_code& ec);

struct AcceptOptions {
  // When set, each accepted socket runs on a strand of its own over this
  // executor (a pool's, so that connections run side by side, whatever
  // strand the listener is on); otherwise on the acceptor's executor.
  boost::asio::any_io_executor strands_over;
  // Told of each transient failure before the pause that follows it.
  std::function<void(const boost::system::error_code&)> on_transient_error;
  // How long to wait before accepting again after a transient failure (the
  // error would otherwise repeat at once, as fast as the loop can turn).
  std::chrono::milliseconds transient_pause{50};
};

// Accepts connections on the listening `acceptor` and hands each socket to
// `on_accept`, until the acceptor is closed or the task is cancelled (none
// is returned then; a socket accepted at that moment is dropped), or
// accepting fails for good (that error is returned). `on_accept` runs on
// the acceptor's executor and must not block.
// REQUIRES: `acceptor` outlives the loop, and is closed on its own executor.
boost::asio::awaitable<boost::system::error_code> accept_connections(
    boost::asio::ip::tcp::acceptor& acceptor, std::function<void(boost::asio::ip::tcp::socket)> on_accept,
    AcceptOptions options = {});

// The open connections of a server, so that a stop reaches all of them. A
// connection's own task tracks it for as long as it holds the returned
// entry; T is whatever the server closes (a socket, a stream, a connection
// record). Entries may outlive the set.
template <class T>
class OpenConnections {
  struct Shared {
    Mutex mutex;
    std::set<T*> open VANTLE_GUARDED_BY(mutex);
    bool closed VANTLE_GUARDED_BY(mutex) = false;
  };

 public:
  // Keeps one connection in the set until it is destroyed; an empty entry
  // (false) means the set was closed and the connection is to be ended.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept : shared_(std::move(other.shared_)), item_(std::exchange(other.item_, nullptr)) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        item_ = std::exchange(other.item_, nullptr);
      }
      return *this;
    }
    ~Entry() { release(); }
    explicit operator bool() const { return item_ != nullptr; }

   private:
    friend class OpenConnections;
    Entry(std::shared_ptr<Shared> shared, T* item) : shared_(std::move(shared)), item_(item) {}
    void release() {
      if (!item_) return;
      MutexLock lock(shared_->mutex);
      shared_->open.erase(item_);
      item_ = nullptr;
    }

    std::shared_ptr<Shared> shared_;
    T* item_ = nullptr;
  };

  // REQUIRES: `item` outlives the entry.
  [[nodiscard]] Entry track(T& item) {
    MutexLock lock(shared_->mutex);
    if (shared_->closed) return {};
    shared_->open.insert(&item);
    return Entry(shared_, &item);
  }

  // Calls `f` on each connection open now. `f` runs under the set's lock, so
  // that no connection leaves meanwhile: it may close a socket, whose task
  // then ends later, but must not end a task (drop an entry) itself.
  template <class F>
  void for_each(F&& f) {
    MutexLock lock(shared_->mutex);
    for (T* item : shared_->open) f(*item);
  }

  // As for_each, and from now on track() refuses.
  template <class F>
  void close_all(F&& f) {
    MutexLock lock(shared_->mutex);
    shared_->closed = true;
    for (T* item : shared_->open) f(*item);
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vantle::base
