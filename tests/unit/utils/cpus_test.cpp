/*
 * Checks how the number of usable CPUs is derived: the text parsers for the cgroup quota and the
 * cgroup path run on literal strings, and the final count is taken from the machine that runs the
 * test.
 */
#include "internal/utils/cpus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Cpus, QuotaFromCpuMax) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<size_t> want;
  };
  // The quota is divided by the period and rounded up, so 150000 over 100000 is 1.5 and gives 2. A
  // missing period counts as 100000, which turns 300000 into 3.
  const Case cases[] = {
      {"no quota", "max 100000\n", std::nullopt},
      {"no quota, bare", "max", std::nullopt},
      {"two whole CPUs", "200000 100000\n", 2},
      {"a fraction rounds up", "150000 100000\n", 2},
      {"less than one CPU is one", "10000 100000", 1},
      {"other period", "50000 50000\n", 1},
      {"period left out", "300000", 3},
      {"zero quota", "0 100000", std::nullopt},
      {"zero period", "100000 0", std::nullopt},
      {"garbage", "lots 100000", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::CpusFromQuota(c.text), c.want);
  }
}

TEST(Cpus, CgroupPathFromProcSelfCgroup) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // The path comes from the line starting with 0::, wherever it stands. The root gives an empty
  // string, which differs from nullopt for text without such a line.
  const Case cases[] = {
      {"unified", "0::/system.slice/app.service\n", "/system.slice/app.service"},
      {"root", "0::/\n", ""},
      {"hybrid, v2 line last", "4:memory:/x\n1:cpu:/\n0::/user.slice\n", "/user.slice"},
      {"v1 only", "4:memory:/x\n1:cpu,cpuacct:/y\n", std::nullopt},
      {"no line feed", "0::/a", "/a"},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::CgroupV2Path(c.text), c.want);
  }
}

TEST(Cpus, UsableCpusIsAtLeastOneAndStable) {
  const size_t n = utils::UsableCpus();
  EXPECT_GE(n, 1u);
  EXPECT_EQ(utils::UsableCpus(), n);
}

}  // namespace
