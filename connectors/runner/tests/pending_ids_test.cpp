/*
 * Checks that a queue of distinct ids keeps its order while ids are appended, prepended, and taken
 * from the front in batches that may be put back.
 */
#include "connectors/runner/pending_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::runner {
namespace {

using Ids = std::vector<std::string>;

TEST(PendingIds, KeepsTheFirstOccurrenceOfEachIdInOrder) {
  struct Case {
    Ids start;
    enum { append, prepend } op;
    Ids given;
    Ids result;
  };
  // An id already queued stays where it is: prepending a, c, b to c, d puts just a and b in front
  // and gives a, b, c, d, not a, c, b, d.
  const std::vector<Case> cases = {
      {{}, Case::append, {"a", "b", "a", "c"}, {"a", "b", "c"}},
      {{"c", "d"}, Case::prepend, {"a", "c", "b"}, {"a", "b", "c", "d"}},
      {{"a", "b"}, Case::append, {"b", "c", "c"}, {"a", "b", "c"}},
      {{"c", "d"}, Case::prepend, {"a", "a", "b", "b"}, {"a", "b", "c", "d"}},
      {{"a", "b"}, Case::append, {}, {"a", "b"}},
      {{"a", "b"}, Case::prepend, {}, {"a", "b"}},
      {{"a", "b"}, Case::prepend, {"b", "a"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    PendingIds queue = PendingIds::from_ids(c.start);
    if (c.op == Case::append) {
      queue.append(c.given);
    } else {
      queue.prepend(c.given);
    }
    EXPECT_EQ(queue.to_vector(), c.result);
    EXPECT_EQ(queue.size(), c.result.size());
    for (const std::string& id : c.result) EXPECT_TRUE(queue.contains(id)) << id;
  }
}

TEST(PendingIds, IdsTakenFromTheFrontMayBeQueuedAgain) {
  PendingIds queue = PendingIds::from_ids({"a", "b", "c", "d"});
  EXPECT_EQ(queue.take_front(3), (Ids{"a", "b", "c"}));
  // Taking an id out must also end its membership, or the prepend below would skip a, b and c as
  // duplicates.
  EXPECT_FALSE(queue.contains("a"));
  EXPECT_TRUE(queue.contains("d"));
  // The batch was not read: its ids go back in front, in their order.
  queue.prepend({"a", "b", "c"});
  EXPECT_EQ(queue.to_vector(), (Ids{"a", "b", "c", "d"}));
  // Asking for more than the queue holds gives what is there, and an empty queue gives an empty
  // batch.
  EXPECT_EQ(queue.take_front(10), (Ids{"a", "b", "c", "d"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.take_front(1), Ids{});
  queue.append({"d"});
  EXPECT_EQ(queue.to_vector(), Ids{"d"});
}

}  // namespace
}  // namespace zelto::runner
