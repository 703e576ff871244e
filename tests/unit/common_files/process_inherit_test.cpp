// A descriptor handed to a child: the child writes into the very file that
// was opened for it (named /dev/fd/N), and no other descriptor of ours
// reaches it.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

TEST(Process, AnInheritedDescriptorReachesTheChildAndNoOtherDoes) {
  support::TempDir d("common-inherit-");
  const std::string handed = (d / "handed").string(), kept = (d / "kept").string();
  uc::fs::Fd out(::open(handed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  uc::fs::Fd other(::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(out.valid() && other.valid());
  // The name is gone before the child runs: it can only write through the
  // descriptor.
  const std::string moved = (d / "moved").string();
  ASSERT_EQ(::rename(handed.c_str(), moved.c_str()), 0);

  uc::process::Options o;
  o.inherit_fds = {out.get()};
  const std::string a = std::to_string(out.get()), b = std::to_string(other.get());
  auto r = uc::process::run({"/bin/sh", "-c",
                             "printf written > /dev/fd/" + a + "; if [ -e /dev/fd/" + b + " ]; then echo leaked; fi"},
                            o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(support::read_file(moved), "written");
  EXPECT_FALSE(std::filesystem::exists(handed));
  // Ours stays close-on-exec for every other child.
  EXPECT_TRUE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC);

  // The standard streams are the child's own; they cannot be handed over.
  uc::process::Options std_out;
  std_out.inherit_fds = {1};
  auto refused = uc::process::run({"/bin/true"}, std_out);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "could not start /bin/true: Bad file descriptor (os error 9)");
}
