// Folding pending operations into Email/set chunks.
#include <vantle/jmap/patch.hpp>

#include <algorithm>
#include <set>

namespace vantle::jmap {

namespace {

// Queued operations become batches of Email/set chunks: each run of destroys or of updates forms
// one batch, and updates to the same email fold into a single patch keyed by path. Setting a path
// writes true and clearing it writes null, so a later operation on the same path replaces the
// earlier one.
void set_keyword(PatchObject& p, std::string_view keyword, bool present) {
  p[keyword_patch_path(keyword)] = present ? json::Value(true) : json::Value(nullptr);
}

void set_mailbox(PatchObject& p, std::string_view mailbox, bool in) {
  p[mailbox_patch_path(mailbox)] = in ? json::Value(true) : json::Value(nullptr);
}

void write_change(PatchObject& p, const PatchOp& op, std::optional<std::string_view> junk) {
  if (auto* k = std::get_if<PatchOp::Keywords>(&op.change)) {
    for (const auto& kw : k->remove) set_keyword(p, kw, false);
    for (const auto& kw : k->add) set_keyword(p, kw, true);
  } else if (auto* m = std::get_if<PatchOp::Move>(&op.change)) {
    set_mailbox(p, m->to_mailbox_id, true);
    // Without this test, a move onto the same mailbox would null the path just set to true.
    if (m->from_mailbox_id != m->to_mailbox_id) set_mailbox(p, m->from_mailbox_id, false);
  } else if (auto* b = std::get_if<PatchOp::Mailboxes>(&op.change)) {
    // Removals go first, so an id in both lists ends up added.
    for (const auto& m : b->remove) set_mailbox(p, m, false);
    for (const auto& m : b->add) set_mailbox(p, m, true);
  } else if (auto* s = std::get_if<PatchOp::Spam>(&op.change)) {
    set_keyword(p, s->spam ? "$junk" : "$notjunk", true);
    set_keyword(p, s->spam ? "$notjunk" : "$junk", false);
    // With no junk mailbox known, only the keywords change and the email stays where it is.
    if (junk) {
      const std::string_view into = s->spam ? *junk : s->from_mailbox_id;
      const std::string_view out_of = s->spam ? s->from_mailbox_id : *junk;
      set_mailbox(p, into, true);
      if (s->from_mailbox_id != *junk) set_mailbox(p, out_of, false);
    }
  }
}

std::span<const std::string> email_ids_of(const PatchOp& op) {
  return std::visit([](const auto& c) { return c.email_ids; }, op.change);
}

bool is_destroy(const PatchOp& op) { return std::holds_alternative<PatchOp::Destroy>(op.change); }

}  // namespace

// An operation that changes nothing, such as empty keyword lists, leaves an empty patch, which is
// dropped here; its batch may then have op_ids but no chunks.
std::vector<std::pair<std::string, PatchObject>> into_patch_object(std::map<std::string, PatchObject> patches) {
  std::vector<std::pair<std::string, PatchObject>> out;
  for (auto& [id, patch] : patches)
    if (!patch.empty()) out.emplace_back(id, std::move(patch));
  return out;
}

std::vector<PendingOpBatch> build_email_set_patch(std::span<const PatchOp> ops,
                                                  std::optional<std::string_view> junk_mailbox_id,
                                                  std::size_t chunk_size) {
  // A chunk size of 0 would keep the loops below from advancing.
  const std::size_t n = std::max<std::size_t>(chunk_size, 1);
  std::vector<PendingOpBatch> batches;
  for (std::size_t i = 0; i < ops.size();) {
    // A maximal run of one family: destroys are never merged with updates,
    // so the server sees the operations in queue order.
    const bool destroy = is_destroy(ops[i]);
    std::size_t end = i;
    while (end < ops.size() && is_destroy(ops[end]) == destroy) ++end;
    PendingOpBatch batch;
    if (destroy) {
      std::vector<std::string> ids;
      std::set<std::string_view> seen;
      for (std::size_t k = i; k < end; ++k) {
        batch.op_ids.push_back(ops[k].id);
        for (const auto& id : email_ids_of(ops[k]))
          if (seen.insert(id).second) ids.push_back(id);
      }
      // Five ids with n = 2 give chunks of 2, 2 and 1.
      for (std::size_t at = 0; at < ids.size(); at += n) {
        EmailSetChunk chunk;
        chunk.destroy.assign(ids.begin() + at, ids.begin() + std::min(ids.size(), at + n));
        batch.chunks.push_back(std::move(chunk));
      }
    } else {
      // The map orders patches by email id, so chunks come out in id order, not queue order; the
      // queue order only decides which write to a path wins.
      std::map<std::string, PatchObject> patches;
      for (std::size_t k = i; k < end; ++k) {
        batch.op_ids.push_back(ops[k].id);
        for (const auto& id : email_ids_of(ops[k])) write_change(patches[id], ops[k], junk_mailbox_id);
      }
      auto ordered = into_patch_object(std::move(patches));
      for (std::size_t at = 0; at < ordered.size(); at += n) {
        EmailSetChunk chunk;
        for (std::size_t k = at; k < std::min(ordered.size(), at + n); ++k)
          chunk.update.emplace(std::move(ordered[k].first), std::move(ordered[k].second));
        batch.chunks.push_back(std::move(chunk));
      }
    }
    batches.push_back(std::move(batch));
    // Two updates, a destroy and an update thus give three batches.
    i = end;
  }
  return batches;
}

}  // namespace vantle::jmap
