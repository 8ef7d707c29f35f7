/*
 * Works out how many CPUs the process may use from two limits and takes the lower. The affinity
 * mask comes from the scheduler; the quota comes from the cgroup v2 files, found by way of the
 * process's own entry in /proc. Whatever cannot be read or understood counts as no quota.
 */
#include "internal/utils/cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/text/text.h"

namespace utils {
namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // Reached when the call fails, for instance when the kernel's mask is larger than cpu_set_t.
  // hardware_concurrency may return 0 for unknown, hence the minimum of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// The smallest quota on the way from the process's cgroup up to the root.
std::optional<size_t> quotaCpus() {
  const auto self = readFile("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<std::string> path = CgroupV2Path(*self);
  if (!path) return std::nullopt;
  std::optional<size_t> best;
  // "/a/b" is followed by "/a" and then by "", the root itself, where the loop ends. An ancestor
  // can be tighter than the group below it, so all levels are read; one without the file is
  // skipped.
  for (std::string dir = *path;;) {
    if (const auto text = readFile(std::string(kCgroupRoot) + dir + "/cpu.max")) {
      if (const auto cpus = CpusFromQuota(*text)) best = std::min(best.value_or(*cpus), *cpus);
    }
    const size_t slash = dir.find_last_of('/');
    if (dir.empty() || slash == std::string::npos) break;
    dir.erase(slash);
  }
  return best;
}

}  // namespace

std::optional<size_t> CpusFromQuota(std::string_view cpu_max) {
  // ParseDigits accepts digits only, so the line end of the file has to go first.
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  const std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  // The period may be left out; the kernel's default is 100 ms.
  const std::string_view period_text =
      space == std::string_view::npos ? std::string_view("100000") : cpu_max.substr(space + 1);
  const auto quota = text::ParseDigits(quota_text);
  const auto period = text::ParseDigits(period_text);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2, and 50000 gives 1 instead of 0.
  return static_cast<size_t>((*quota + *period - 1) / *period);
}

std::optional<std::string> CgroupV2Path(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const size_t eol = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, eol);
    if (line.starts_with("0::")) {
      std::string path(line.substr(3));
      // The root becomes "", so that appending "/cpu.max" gives one slash.
      if (path == "/") path.clear();
      return path;
    }
    if (eol == std::string_view::npos) break;
    proc_cgroup.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

size_t UsableCpus() {
  size_t n = affinityCpus();
  if (const auto quota = quotaCpus()) n = std::min(n, *quota);
  return std::max<size_t>(1, n);
}

}  // namespace utils
