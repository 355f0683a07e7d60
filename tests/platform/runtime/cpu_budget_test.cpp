/*
 * Checks the steps that decide how many CPUs the process should count on: reading one cpu.max
 * text, finding the tightest quota along a cgroup path, and sizing the I/O pool from the affinity
 * mask. The cgroup tests build their own small tree in a temporary directory and pass in the text
 * naming the process's cgroup, so the host's real limits play no part in them.
 */
#include "platform/runtime/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/runtime/io_pool.hpp"

namespace {

namespace fs = std::filesystem;
using tidewell::platform::CgroupCpuQuota;
using tidewell::platform::CpusFromCpuMax;

TEST(CpuBudget, CpuMaxTexts) {
  // The count is quota divided by period, rounded up: 150000 / 100000 gives 2 and 50000 / 100000
  // gives 1. "max", a zero period, a negative quota or a third field all mean no quota.
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},
      {"150000 100000", 2u},          {"50000 100000\n", 1u},
      {"100000 100000", 1u},          {"", std::nullopt},
      {"garbage", std::nullopt},      {"10 0", std::nullopt},
      {"-5 100000", std::nullopt},    {"100000 100000 7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusFromCpuMax(c.text), c.cpus) << c.text;
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs that overlap from sharing a tree.
    root_ = fs::temp_directory_path() / ("tw-cgroup-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "system.slice" / "tidewell.service");
  }
  void TearDown() override { fs::remove_all(root_); }
  void limit(const fs::path& dir, const char* text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next check. A second call for the same directory replaces the old text.
    std::ofstream(root_ / dir / "cpu.max") << text;
  }
  fs::path root_;
};

TEST_F(CgroupTree, TightestQuotaOnTheWayToTheRootWins) {
  const char* self = "0::/system.slice/tidewell.service\n";
  EXPECT_EQ(CgroupCpuQuota(root_, self), std::nullopt);

  limit("system.slice/tidewell.service", "max 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root_, self), std::nullopt);

  // The limit sits on the parent while the process's own group says "max", so the search has to go
  // upwards.
  limit("system.slice", "300000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root_, self), 3u);

  // Now 1.5 CPUs, rounded to 2, beats the parent's 3.
  limit("system.slice/tidewell.service", "150000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root_, self), 2u);

  // Only the v2 line counts; a process outside a v2 hierarchy has no quota.
  EXPECT_EQ(CgroupCpuQuota(root_, "1:cpu:/system.slice/tidewell.service\n"), std::nullopt);
  EXPECT_EQ(CgroupCpuQuota(root_, "12:cpu:/x\n0::/system.slice/tidewell.service\n"), 2u);
  // A path containing ".." yields no quota, although this one leads to the same limited directory.
  EXPECT_EQ(CgroupCpuQuota(root_, "0::/system.slice/../system.slice/tidewell.service\n"),
            std::nullopt);
}

TEST_F(CgroupTree, RootCgroupReadsTheRootLimit) {
  limit(".", "400000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root_, "0::/\n"), 4u);
}

// The pool follows the affinity mask it starts under (in a child, so that this process's
// pool is not fixed by the test).
unsigned poolThreadsUnderAffinity(int cpus) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
    // The mask has to be set before the pool is first asked for its size. A failure sends 0, which
    // neither expectation accepts.
    unsigned count =
        sched_setaffinity(0, sizeof set, &set) == 0 ? tidewell::platform::IoThreadCount() : 0;
    (void)!write(fds[1], &count, sizeof count);
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes read return 0 instead of
  // blocking forever.
  close(fds[1]);
  unsigned count = 0;
  if (read(fds[0], &count, sizeof count) != sizeof count) count = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return count;
}

TEST(CpuBudget, PoolSizeFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The helper picks CPUs from 0 upwards, so exactly these three must be available to the process.
  if (CPU_COUNT(&set) < 3 || !CPU_ISSET(0, &set) || !CPU_ISSET(1, &set) || !CPU_ISSET(2, &set))
    GTEST_SKIP() << "needs CPUs 0 to 2";
  EXPECT_EQ(poolThreadsUnderAffinity(1), 2u);  // never fewer than two
  EXPECT_EQ(poolThreadsUnderAffinity(3), 3u);
}

}  // namespace
