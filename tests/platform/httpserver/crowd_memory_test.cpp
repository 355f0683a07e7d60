// The service binary, with the allocator it ships with, gives back the memory a crowd of
// connections took once the crowd has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::int64_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// 150 connections holding 900 kB of header each (some 180 MB): 3 s after they have gone
// the process is back within 40 MB of where it started.
TEST(CrowdMemory, IsGivenBackAfterTheCrowdLeaves) {
  if (kSanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
  const fs::path dir = fs::temp_directory_path() / ("tw-crowd-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config/application-default.yml") << "kafka:\n  enable: no\n";
  fs::current_path(dir);
  ChildProcess service({TIDEWELL_EXE, "--scheme=http", "--host=127.0.0.1", "--port=0"});
  ASSERT_TRUE(service.WaitForStderr("Serving Tidewell at http://", 20s)) << service.Stderr();
  std::smatch m;
  const std::string err = service.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)"))) << err;
  const int port = std::stoi(m[1]);

  const std::int64_t before = residentBytes(service.Pid());
  const std::string partial = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(900000, 'x');
  {
    std::vector<RawClient> crowd;
    for (int i = 0; i < 150; ++i) {
      crowd.push_back(RawClient::Tcp(port));
      ASSERT_TRUE(crowd.back().Send(partial));
    }
    std::int64_t peak = 0;
    for (int i = 0; i < 200 && peak - before < (100 << 20); ++i) {
      std::this_thread::sleep_for(10ms);
      peak = residentBytes(service.Pid());
    }
    ASSERT_GT(peak - before, 100 << 20) << "the crowd took little: nothing to test";
  }
  std::this_thread::sleep_for(3s);
  const std::int64_t kept = residentBytes(service.Pid()) - before;
  EXPECT_LT(kept, 40 << 20) << "kept " << (kept >> 20) << " MiB after the crowd left";
  service.Signal(SIGTERM);
  EXPECT_TRUE(service.Wait(20s));
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tidewell::testing
