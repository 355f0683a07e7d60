// How many CPUs this process may keep busy: the affinity mask, narrowed by a cgroup v2
// CPU quota where one is set. std::thread::hardware_concurrency() counts every CPU of the
// machine, which under taskset, a container limit or a systemd CPUQuota starts far more
// threads than can run.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tidewell::platform {

// CPUs the process may use now: at least 1.
unsigned UsableCpuCount();

// The CPUs a cgroup v2 "cpu.max" text allows ("<quota> <period>", rounded up), or nothing
// for "max" and for text that does not parse.
std::optional<unsigned> CpusFromCpuMax(std::string_view cpuMax);

// The tightest "cpu.max" quota on the way from the process's cgroup up to the root, given
// the cgroup file system's mount point and the text of /proc/self/cgroup; nothing when no
// level sets one (or the process is not in a cgroup v2 hierarchy).
std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& cgroupRoot,
                                       std::string_view procSelfCgroup);

}  // namespace tidewell::platform
