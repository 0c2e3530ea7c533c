#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::core {
namespace {

// The ids come from bytes drawn many at a time: no id may repeat across a draw, and each
// keeps the version-4 form.
TEST(RandomUuid, IdsAcrossManyDrawsAreDistinctVersion4Texts) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    if (i == 500) release_thread_crypto_state();
    const std::string id = random_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// A forked child holds a copy of its parent's bytes; it must not hand out the id the
// parent gives next.
TEST(RandomUuid, ForkedChildDoesNotRepeatItsParentsNextId) {
  random_uuid_v4();  // bytes are held ahead
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = random_uuid_v4();
    const ssize_t written = ::write(pipe_ends[1], id.data(), id.size());
    ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  char child_id[36];
  ASSERT_EQ(::read(pipe_ends[0], child_id, sizeof child_id), static_cast<ssize_t>(sizeof child_id));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(std::string(child_id, sizeof child_id), random_uuid_v4());
}

}  // namespace
}  // namespace ovik_kl::core
