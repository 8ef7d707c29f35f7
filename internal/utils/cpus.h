#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The number of CPUs this process may use: the CPUs of its affinity mask, lowered to the
// cgroup v2 quota (cpu.max of its cgroup and of every ancestor, rounded up) when one is set.
// At least 1. Reads the affinity mask and the cgroup files on every call, so those who size
// something by it call it once while they set up (TuneProcess, Engine::Serve, the pool).
size_t UsableCpus();

// The CPUs granted by the text of a cgroup v2 cpu.max file ("<quota> <period>", quota "max"
// for none), rounded up; nullopt when there is no quota or the text is not understood.
std::optional<size_t> CpusFromQuota(std::string_view cpu_max);

// The cgroup v2 path ("/a/b") from the text of /proc/self/cgroup (the "0::" line); nullopt
// when the process is in no v2 hierarchy.
std::optional<std::string> CgroupV2Path(std::string_view proc_cgroup);

}  // namespace utils
