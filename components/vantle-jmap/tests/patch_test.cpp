/*
 * Queues mail operations, has build_email_set_patch turn them into batches, and compares the op
 * ids, chunks and patches that come back. Queue is the shared fixture: its chained calls append
 * one operation each and own the id lists those operations view, and build() passes the list on
 * with a junk mailbox and a chunk size. The tests cover three things in turn: how neighbouring
 * operations fold into batches, which write survives when several hit the same path, and how a
 * batch is cut into chunks. A Queue must outlive the build() call, because the operations hold
 * only views.
 */
#include <vantle/jmap/patch.hpp>

#include <gtest/gtest.h>

namespace vantle::jmap {
namespace {

using Ids = std::vector<std::string>;

// Keeps the id lists alive while the views point at them.
struct Queue {
  // Each list sits behind its own pointer, so growing this vector or moving the whole Queue, as
  // happens when a Case enters a vector, relocates pointers only and the spans in ops stay valid.
  // It also makes Queue move-only, so no copy can hold spans into another one's lists.
  std::vector<std::unique_ptr<Ids>> lists;
  std::vector<PatchOp> ops;

  std::span<const std::string> keep(Ids ids) {
    lists.push_back(std::make_unique<Ids>(std::move(ids)));
    return *lists.back();
  }
  Queue& keywords(std::int64_t id, Ids emails, Ids add, Ids remove = {}) {
    ops.push_back({id, PatchOp::Keywords{keep(std::move(emails)), keep(std::move(add)), keep(std::move(remove))}});
    return *this;
  }
  // Only the id list is kept here. The mailbox names stay views into the caller's text, so pass
  // string literals or something that outlives build().
  Queue& move(std::int64_t id, Ids emails, std::string_view from, std::string_view to) {
    ops.push_back({id, PatchOp::Move{keep(std::move(emails)), from, to}});
    return *this;
  }
  Queue& destroy(std::int64_t id, Ids emails) {
    ops.push_back({id, PatchOp::Destroy{keep(std::move(emails))}});
    return *this;
  }
  Queue& spam(std::int64_t id, Ids emails, std::string_view from, bool spam) {
    ops.push_back({id, PatchOp::Spam{keep(std::move(emails)), from, spam}});
    return *this;
  }
  Queue& mailboxes(std::int64_t id, Ids emails, Ids add, Ids remove) {
    ops.push_back({id, PatchOp::Mailboxes{keep(std::move(emails)), keep(std::move(add)), keep(std::move(remove))}});
    return *this;
  }
  std::vector<PendingOpBatch> build(std::optional<std::string_view> junk = "J", std::size_t n = 500) const {
    return build_email_set_patch(ops, junk, n);
  }
};

PatchObject patch(std::initializer_list<std::pair<std::string, bool>> entries) {
  PatchObject p;
  // In a patch object true sets a path and null takes it out, so an entry written as false here is
  // expected as an explicit null and not as a missing path.
  for (const auto& [path, on] : entries) p[path] = on ? json::Value(true) : json::Value(nullptr);
  return p;
}

TEST(EmailSetPatch, FoldsRunsInQueueOrder) {
  Queue q;
  // Operations 1 and 2 both update and share a batch, 3 and 4 both destroy and share the next, and
  // 5 updates again but may not join the first batch across the destroys. That gives three batches
  // in queue order, with B patched in the first and again in the last.
  q.keywords(1, {"A", "B"}, {"$seen"})
      .move(2, {"A"}, "M1", "M2")
      .destroy(3, {"C"})
      .destroy(4, {"C", "D"})
      .spam(5, {"B"}, "M2", true);
  auto batches = q.build();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].op_ids, (std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(batches[0].chunks.size(), 1u);
  EXPECT_EQ(batches[0].chunks[0].update.at("A"),
            patch({{"keywords/$seen", true}, {"mailboxIds/M1", false}, {"mailboxIds/M2", true}}));
  EXPECT_EQ(batches[0].chunks[0].update.at("B"), patch({{"keywords/$seen", true}}));
  EXPECT_EQ(batches[1].op_ids, (std::vector<std::int64_t>{3, 4}));
  // Both destroy operations name C, yet it is listed once.
  EXPECT_EQ(batches[1].chunks.at(0).destroy, (Ids{"C", "D"}));
  EXPECT_TRUE(batches[1].chunks.at(0).update.empty());
  EXPECT_EQ(
      batches[2].chunks.at(0).update.at("B"),
      patch(
          {{"keywords/$junk", true}, {"keywords/$notjunk", false}, {"mailboxIds/J", true}, {"mailboxIds/M2", false}}));
}

TEST(EmailSetPatch, LastWriteToAPathWins) {
  struct Case {
    const char* name;
    Queue queue;
    std::optional<std::string_view> junk;
    PatchObject want;  // the patch of e-mail "E"
  };
  // Queue cannot be copied, so each case is pushed with an empty one that is then filled in place
  // through back().
  std::vector<Case> cases;
  cases.push_back({"added then removed", {}, "J", patch({{"keywords/$seen", false}})});
  cases.back().queue.keywords(1, {"E"}, {"$seen"}).keywords(2, {"E"}, {}, {"$seen"});
  cases.push_back({"removed then added", {}, "J", patch({{"keywords/$seen", true}})});
  cases.back().queue.keywords(1, {"E"}, {}, {"$seen"}).keywords(2, {"E"}, {"$seen"});
  cases.push_back({"in both lists of one op", {}, "J", patch({{"keywords/$flagged", true}})});
  cases.back().queue.keywords(1, {"E"}, {"$flagged"}, {"$flagged"});
  cases.push_back(
      {"two moves", {}, "J", patch({{"mailboxIds/M1", false}, {"mailboxIds/M2", false}, {"mailboxIds/M3", true}})});
  cases.back().queue.move(1, {"E"}, "M1", "M2").move(2, {"E"}, "M2", "M3");
  cases.push_back({"move onto itself", {}, "J", patch({{"mailboxIds/M1", true}})});
  // The source is cleared before the target is set. With both being M1, the later true wins and
  // the message stays where it is.
  cases.back().queue.move(1, {"E"}, "M1", "M1");
  cases.push_back({"spam without a junk mailbox",
                   {},
                   std::nullopt,
                   patch({{"keywords/$junk", true}, {"keywords/$notjunk", false}})});
  // With no junk mailbox to move to, only the keywords change. M1 must not appear as null, or the
  // message would lose a mailbox and gain none.
  cases.back().queue.spam(1, {"E"}, "M1", true);
  cases.push_back({"spam from the junk mailbox",
                   {},
                   "J",
                   patch({{"keywords/$junk", true}, {"keywords/$notjunk", false}, {"mailboxIds/J", true}})});
  cases.back().queue.spam(1, {"E"}, "J", true);
  cases.push_back(
      {"out of junk",
       {},
       "J",
       patch(
           {{"keywords/$notjunk", true}, {"keywords/$junk", false}, {"mailboxIds/M1", true}, {"mailboxIds/J", false}})});
  cases.back().queue.spam(1, {"E"}, "M1", false);
  // An undo: out of where the move put it, back into both it was in.
  cases.push_back(
      {"a move undone", {}, "J", patch({{"mailboxIds/A", false}, {"mailboxIds/I", true}, {"mailboxIds/T", true}})});
  // The move writes I=null and A=true; the second operation then writes A=null, I=true and T=true
  // over them.
  cases.back().queue.move(1, {"E"}, "I", "A").mailboxes(2, {"E"}, {"I", "T"}, {"A"});
  cases.push_back({"in both lists of one change", {}, "J", patch({{"mailboxIds/I", true}})});
  cases.back().queue.mailboxes(1, {"E"}, {"I"}, {"I"});
  cases.push_back({"escaped names", {}, "J", patch({{"keywords/a~1b~0c", true}, {"mailboxIds/x~1y", true}})});
  // Names become JSON Pointer segments, where ~ is written ~0 and / is written ~1, so a/b~c turns
  // into a~1b~0c.
  cases.back().queue.keywords(1, {"E"}, {"a/b~c"}).move(2, {"E"}, "x/y", "x/y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batches = c.queue.build(c.junk);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].chunks.size(), 1u);
    EXPECT_EQ(batches[0].chunks[0].update.at("E"), c.want);
  }
}

TEST(EmailSetPatch, CutsChunksAndDropsDuplicatesPerRun) {
  Ids many;
  // The ids run from e1000 to e2000, all of one width, so text order equals numeric order and the
  // chunks of 500, 500 and 1 end with e2000 alone.
  for (int i = 0; i < 1001; ++i) many.push_back("e" + std::to_string(1000 + i));
  Queue big;
  big.destroy(1, many);
  auto chunks = big.build("J", 500)[0].chunks;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].destroy.size(), 500u);
  EXPECT_EQ(chunks[2].destroy, Ids{"e2000"});

  Queue dup;
  dup.destroy(1, {"C", "C"}).destroy(2, {"C", "D"}).keywords(3, {"X"}, {"$seen"}).destroy(4, {"C"});
  auto batches = dup.build();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].chunks[0].destroy, (Ids{"C", "D"}));
  EXPECT_EQ(batches[2].chunks[0].destroy, Ids{"C"});  // a later run names it again

  // Chunks follow e-mail id order, not operation order; 0 counts as 1.
  Queue order;
  order.keywords(1, {"b"}, {"$seen"}).keywords(2, {"a"}, {"$seen"});
  auto one_each = order.build("J", 0)[0].chunks;
  ASSERT_EQ(one_each.size(), 2u);
  EXPECT_TRUE(one_each[0].update.contains("a"));

  Queue empty;
  // Operation 7 has no keyword to write and operation 8 has no e-mail. Both ids still come back in
  // a batch without chunks, so the caller learns of them although there is nothing to send. An
  // empty queue gives no batch at all.
  empty.keywords(7, {"E"}, {}, {}).keywords(8, {}, {"$seen"});
  auto nothing = empty.build();
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].op_ids, (std::vector<std::int64_t>{7, 8}));
  EXPECT_TRUE(nothing[0].chunks.empty());
  EXPECT_TRUE(Queue().build().empty());
}

}  // namespace
}  // namespace vantle::jmap
