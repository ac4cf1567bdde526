// The profile lock and the activation socket (GIO, on the main context).
#include "single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vantle/base/log.hpp>
#include "log.hpp"

namespace vantle::desktop {

namespace {

// Lets one process own a profile and lets later starts reach it. `acquire` tries the file lock
// first: a process that finds it held becomes a client, sends one line over the socket and turns
// the answer into an outcome, while the holder gets an object that keeps the lock and, once
// `listen` is called, serves the same exchange from the main loop. Holding the lock is what
// entitles a process to remove and remake the socket file, so the lock is taken before the socket
// is touched and released after it is gone.
constexpr char kActivate[] = "activate\n";
// Both sides send and compare these texts without the closing NUL: `sizeof` minus one gives 9
// bytes for the request and 3 for this answer.
constexpr char kDone[] = "ok\n";

// Asks the owner of the profile to bring its window forward; true once it
// said it did. Bounded: the owner answers from its main loop at once.
bool ask_owner(const std::filesystem::path& socket_path) {
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GSocketClient* client = g_socket_client_new();
  // Seconds, for each blocking step rather than the whole exchange; an owner whose main loop is
  // stuck ends in a failed read and so in false.
  g_socket_client_set_timeout(client, 5);
  GError* error = nullptr;
  GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  bool done = false;
  if (conn) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    char reply[8] = {};
    gsize got = 0;
    if (g_output_stream_write_all(out, kActivate, sizeof kActivate - 1, nullptr, nullptr, nullptr) &&
        g_input_stream_read_all(in, reply, sizeof kDone - 1, &got, nullptr, nullptr)) {
      // A peer that hangs up early is no read error: `read_all` then succeeds with fewer bytes,
      // hence the length check before the comparison.
      done = got == sizeof kDone - 1 && std::memcmp(reply, kDone, got) == 0;
    }
    g_object_unref(conn);
  }
  if (error) g_error_free(error);
  g_object_unref(client);
  g_object_unref(address);
  return done;
}

}  // namespace

// Owns the service and the callback that its handler reaches through a raw pointer. The
// destructor's body runs before the members go, so the service is stopped while the callback still
// exists.
struct InstanceLock::Listener {
  GSocketService* service = nullptr;
  std::function<void()> activate;
  ~Listener() {
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
    }
  }
};

std::expected<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>, std::string> InstanceLock::acquire(
    const std::filesystem::path& profile_dir) {
  const auto lock_path = profile_dir / "vantle.lock";
  const auto socket_path = profile_dir / "vantle.sock";
  // Close-on-exec matters for the lock: flock belongs to the open file, so a child program that
  // inherited the descriptor would keep the profile locked after this process ended.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return std::pair{Outcome::acquired, std::unique_ptr<InstanceLock>(new InstanceLock(fd, socket_path))};
  }
  // Saved because `close` may overwrite errno. EWOULDBLOCK alone means that another process holds
  // the lock.
  int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_path.string() + ": " + std::strerror(err));
  return std::pair{ask_owner(socket_path) ? Outcome::forwarded : Outcome::running_elsewhere,
                   std::unique_ptr<InstanceLock>()};
}

InstanceLock::InstanceLock(int fd, std::filesystem::path socket_path) : fd_(fd), socket_path_(std::move(socket_path)) {}

// The socket file is removed while the lock is still held; once it is released, a new owner may
// have made its own at the same path.
InstanceLock::~InstanceLock() {
  if (listener_) {
    listener_.reset();
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
  ::close(fd_);  // releases the lock
}

void InstanceLock::listen(std::function<void()> activate) {
  // Only the lock holder gets here, so a socket file left by a crash is stale.
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);
  // A Unix socket address on Linux holds 108 bytes with its NUL. With the 12 bytes of
  // "/vantle.sock", a folder path of 87 bytes passes and one of 88 is refused.
  if (socket_path_.string().size() >= 100) {
    log().warn("profile path too long for the activation socket", {{"path", socket_path_.string()}});
    return;
  }
  auto l = std::make_unique<Listener>();
  l->activate = std::move(activate);
  l->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
  GError* error = nullptr;
  bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(l->service), address, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!ok) {
    log().warn("cannot listen for later starts", {{"error", error ? error->message : "unknown"}});
    if (error) g_error_free(error);
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  // Moving `l` into `listener_` below leaves the `Listener` at the same address, so the pointer
  // given here stays good.
  g_signal_connect(l->service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* conn, GObject*, gpointer data) -> gboolean {
                     auto* self = static_cast<Listener*>(data);
                     // The peer sends one short line and waits for the answer;
                     // the time-out keeps a silent peer from holding the window.
                     g_socket_set_timeout(g_socket_connection_get_socket(conn), 2);
                     GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
                     GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
                     char line[sizeof kActivate] = {};
                     gsize got = 0;
                     if (g_input_stream_read_all(in, line, sizeof kActivate - 1, &got, nullptr, nullptr) &&
                         got == sizeof kActivate - 1 && std::memcmp(line, kActivate, got) == 0) {
                       // Runs before the reply, so "ok" tells the peer that the callback has
                       // returned. A wrong or short request gets no reply, just the close.
                       if (self->activate) self->activate();
                       g_output_stream_write_all(out, kDone, sizeof kDone - 1, nullptr, nullptr, nullptr);
                     }
                     g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
                     return TRUE;
                   }),
                   l.get());
  g_socket_service_start(l->service);
  listener_ = std::move(l);
}

}  // namespace vantle::desktop
