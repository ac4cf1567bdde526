// The engine's account registry: account id -> the command sender of that
// account's task. Shared by the engine and the push loop. The lock is held
// only for map access and the non-blocking sends, never across a wait.
// Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/base/mutex.hpp>

#include "command_channel.hpp"

namespace vantle::sync::detail {

class AccountRegistry {
 public:
  // Under the write lock: when the id has no entry, `make()` builds the
  // sender, which is stored; false when the id has one.
  template <class Make>
  bool add_if_absent(std::string_view id, Make make) {
    base::WriterLock lock(mutex_);
    if (senders_.contains(id)) return false;
    senders_.emplace(std::string(id), make());
    return true;
  }

  // Takes the entry out; its sender goes with the returned value.
  std::optional<CommandSender> remove(std::string_view id) {
    base::WriterLock lock(mutex_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return std::nullopt;
    CommandSender sender = std::move(it->second);
    senders_.erase(it);
    return sender;
  }

  std::optional<CommandSender> find(std::string_view id) const {
    base::ReaderLock lock(mutex_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return std::nullopt;
    return it->second;
  }

  // False when the account has no entry. A task that has ended drops it.
  bool send(std::string_view id, TaskCommand command) const {
    base::ReaderLock lock(mutex_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return false;
    it->second.send(command);
    return true;
  }

  void send_all(TaskCommand command) const {
    base::ReaderLock lock(mutex_);
    for (const auto& [id, sender] : senders_) sender.send(command);
  }

  // Every sync of every kind, to every account (the poll tick).
  void broadcast_sync(SyncReason reason) const { send_all(TaskCommand::sync(reason, ObjectTypes::all())); }

 private:
  mutable base::SharedMutex mutex_;
  std::map<std::string, CommandSender, std::less<>> senders_ VANTLE_GUARDED_BY(mutex_);
};

}  // namespace vantle::sync::detail
