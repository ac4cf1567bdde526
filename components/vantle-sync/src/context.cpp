// The account context's own operations and the watched-drafts map.
#include <vantle/sync/context.hpp>

namespace vantle::sync {

// Tracks pushed drafts by server id and picks out those that a changes answer names. Lookups
// return copies or moved values made under the mutex, so no caller holds a reference into the map
// while another erases. Matches gather in the pass's own sets, and the draft hold check joins this
// map with the account's unsettled ids.
void WatchedDrafts::put(std::string server_id, PushedDraft draft) {
  base::MutexLock lock(mutex_);
  map_.insert_or_assign(std::move(server_id), std::move(draft));
}

std::optional<PushedDraft> WatchedDrafts::get(std::string_view server_id) const {
  base::MutexLock lock(mutex_);
  auto it = map_.find(server_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<PushedDraft> WatchedDrafts::take(std::string_view server_id) {
  base::MutexLock lock(mutex_);
  auto it = map_.find(server_id);
  if (it == map_.end()) return std::nullopt;
  // Moved out before the erase destroys the entry; find and erase share one lock, so of two
  // concurrent takers only one gets the draft.
  PushedDraft out = std::move(it->second);
  map_.erase(it);
  return out;
}

bool WatchedDrafts::set_content(std::string_view server_id, DraftContent content) {
  base::MutexLock lock(mutex_);
  auto it = map_.find(server_id);
  // An entry already taken is not created again; the caller learns of it from false.
  if (it == map_.end()) return false;
  it->second.content = std::move(content);
  return true;
}

std::vector<std::string> WatchedDrafts::server_ids_of(std::string_view local_id) const {
  base::MutexLock lock(mutex_);
  std::vector<std::string> out;
  // The map is keyed by server id, so finding a local draft means a full scan. One draft can have
  // several copies watched: entries A and B with the same local_id both come back.
  for (const auto& [id, draft] : map_)
    if (draft.local_id == local_id) out.push_back(id);
  return out;
}

std::size_t WatchedDrafts::size() const {
  base::MutexLock lock(mutex_);
  return map_.size();
}

void WatchedDrafts::match(std::span<const std::string> updated, std::span<const std::string> destroyed,
                          PassChanges& changes) const {
  base::MutexLock lock(mutex_);
  if (map_.empty()) return;
  for (const auto& id : updated)
    if (map_.contains(id)) changes.remote_updated_drafts.insert(id);
  for (const auto& id : destroyed)
    if (map_.contains(id)) changes.remote_destroyed_drafts.insert(id);
}

void match_watched_ids(const AccountCtx& ctx, std::span<const std::string> updated,
                       std::span<const std::string> destroyed, PassChanges& changes) {
  ctx.watched_drafts.match(updated, destroyed, changes);
}

bool AccountCtx::has_capability(std::string_view capability) const {
  const auto& accounts = client->session().accounts;
  auto it = accounts.find(account_id);
  // An account absent from the session counts as having no capabilities.
  if (it == accounts.end()) return false;
  return it->second.account_capabilities.find(std::string(capability)) != it->second.account_capabilities.end();
}

bool AccountCtx::draft_push_held(std::string_view local_id) const {
  for (const auto& server_id : watched_drafts.server_ids_of(local_id))
    if (unsettled_updated_drafts.contains(server_id)) return true;
  return false;
}

DraftContent draft_content(const store::DraftPayload& payload) {
  // The values are positional, so their order must follow DraftContent's; swapping two of the same
  // type would still compile.
  return DraftContent{payload.from, payload.to, payload.cc, payload.bcc, payload.subject, payload.text_body};
}

}  // namespace vantle::sync
