/*
 * Computes a CPU count as the smaller of two limits, the scheduler's affinity mask and the
 * tightest cgroup v2 quota, and never less than one. UsableCpuCount passes the text of
 * /proc/self/cgroup to CgroupCpuQuota, which climbs the cgroup directories and lets CpusFromCpuMax
 * judge each level. An empty optional means "no limit" at every stage, so a missing file leaves
 * the affinity count in force.
 */
#include "platform/runtime/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tidewell::platform {
namespace {

std::optional<unsigned long long> parseNumber(std::string_view text) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters are a failure too, so "100000x" is no number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be opened yields an empty string, which CpusFromCpuMax reads as no limit.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

std::optional<unsigned> CpusFromCpuMax(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
    cpuMax.remove_suffix(1);
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parseNumber(cpuMax.substr(0, space));  // "max" does not parse: no limit
  auto period = parseNumber(cpuMax.substr(space + 1));
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2.
  return static_cast<unsigned>((*quota + *period - 1) / *period);
}

std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& cgroupRoot,
                                       std::string_view procSelfCgroup) {
  // The v2 entry is the line "0::/path".
  std::optional<std::string_view> relative;
  for (std::size_t start = 0; start < procSelfCgroup.size();) {
    auto end = procSelfCgroup.find('\n', start);
    if (end == std::string_view::npos) end = procSelfCgroup.size();
    auto line = procSelfCgroup.substr(start, end - start);
    if (line.starts_with("0::")) relative = line.substr(3);
    start = end + 1;
  }
  // A path with ".." could lead out of the mount point, so no quota is looked up.
  if (!relative || relative->find("..") != std::string_view::npos) return std::nullopt;

  // Every level from the process's own cgroup up to the root may set a quota.
  const auto root = cgroupRoot.lexically_normal();
  auto dir = root;
  for (const auto& part : std::filesystem::path(*relative).relative_path()) {
    if (!part.empty()) dir /= part;
  }
  std::optional<unsigned> tightest;
  for (;;) {
    if (auto cpus = CpusFromCpuMax(readFile(dir / "cpu.max")))
      tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
    // The second test ends the climb at the file system root, whose parent_path is itself.
    if (dir == root || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return tightest;
}

unsigned UsableCpuCount() {
  unsigned cpus = affinityCpuCount();
  if (auto quota = CgroupCpuQuota("/sys/fs/cgroup", readFile("/proc/self/cgroup")))
    cpus = std::min(cpus, *quota);
  // The floor matters because hardware_concurrency may return 0.
  return std::max(1u, cpus);
}

}  // namespace tidewell::platform
