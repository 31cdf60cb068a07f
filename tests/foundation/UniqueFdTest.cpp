#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

using namespace velmo;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose read end the test owns through UniqueFd; the write end is
// kept apart so that the read end's number is known and checkable.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
  }
};

TEST(UniqueFd, ClosesOnceWhenItsOwnerEnds) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  {
    UniqueFd fd(p.r);
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(bool(fd));
    EXPECT_EQ(fd.get(), p.r);
  }
  EXPECT_FALSE(isOpen(p.r));
  UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, MovesHandOwnershipOn) {
  Pipe p;
  UniqueFd a(p.r);
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), p.r);
  UniqueFd c;
  c = std::move(b);
  EXPECT_EQ(b.get(), -1);
  EXPECT_TRUE(isOpen(p.r));
  // Self-assignment through a reference keeps the descriptor open.
  UniqueFd& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.get(), p.r);
  EXPECT_TRUE(isOpen(p.r));
  // Assigning over an owner closes what it held.
  Pipe q;
  c = UniqueFd(q.r);
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_EQ(c.get(), q.r);
  // In a growing vector every descriptor survives the moves.
  std::vector<UniqueFd> many;
  for (int i = 0; i < 20; ++i) many.push_back(UniqueFd::duplicate(q.w));
  for (const auto& fd : many) EXPECT_TRUE(isOpen(fd.get()));
}

TEST(UniqueFd, ReleaseAndResetAndDuplicate) {
  Pipe p;
  UniqueFd a(p.r);
  int raw = a.release();
  EXPECT_EQ(raw, p.r);
  EXPECT_FALSE(a.valid());
  a.reset();  // nothing held: nothing closed
  EXPECT_TRUE(isOpen(raw));

  a.reset(raw);
  a.reset(raw);  // the same descriptor again is not closed under it
  EXPECT_TRUE(isOpen(raw));

  UniqueFd dup = UniqueFd::duplicate(raw);
  ASSERT_TRUE(dup.valid());
  EXPECT_NE(dup.get(), raw);
  EXPECT_TRUE(::fcntl(dup.get(), F_GETFD) & FD_CLOEXEC);
  a.reset();
  EXPECT_FALSE(isOpen(raw));
  EXPECT_TRUE(isOpen(dup.get()));
  EXPECT_FALSE(UniqueFd::duplicate(-1).valid());
}

}  // namespace
