// A program run by a test as a child process, with its output collected as it comes.
//
//   tidewell::testing::ChildProcess gw({"path/to/program", "--flag", "0"});
//   ASSERT_TRUE(gw.WaitForOutput("listening on ", 10s));
//   ... talk to it ...
//   gw.Signal(SIGINT);
//   EXPECT_EQ(gw.Wait(10s), 0);
//
// Standard output and standard error go into one transcript (in the order the pipe
// receives them), so a test can check the order of lines from the program and from its
// own children. The child starts with default signal dispositions, in a process group of
// its own, as a shell job at a terminal does (SignalGroup then acts like Ctrl-C there).
// The destructor stops a child that is still running (SIGTERM, then SIGKILL after a few
// seconds).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tidewell::testing {

class ChildProcess {
 public:
  struct Options {
    // Variables set (or replaced) on top of this process's environment.
    std::map<std::string, std::string> setEnvironment;
    std::vector<std::string> unsetEnvironment;
    std::string workingDirectory;  // empty: this process's
  };

  // Starts argv[0] (a path, not looked up in PATH); throws std::runtime_error.
  explicit ChildProcess(std::vector<std::string> argv, Options options);
  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  // Waits until the transcript holds `text`; false on time-out or when the output ended
  // without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;
  // The rest of the line after the first occurrence of `prefix`, once it is complete.
  std::optional<std::string> WaitForLineAfter(std::string_view prefix,
                                              std::chrono::milliseconds timeout) const;

  void Signal(int signo) const;
  // To every process still in the child's process group.
  void SignalGroup(int signo) const;
  // The exit status, 128 + the signal number for a child killed by a signal, or nothing
  // when it still runs after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  // Shared with the reader thread, which may outlive this object when a grandchild keeps
  // the pipe open.
  struct Transcript {
    std::mutex mutex;  // guards output and ended
    std::condition_variable changed;
    std::string output;
    bool ended = false;
  };
  static void readLoop(int fd, std::shared_ptr<Transcript> transcript);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Transcript> transcript_ = std::make_shared<Transcript>();
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released), for programs
// that must be told their port in advance. Ports handed out in one process differ.
unsigned short FreeLoopbackPort();

}  // namespace tidewell::testing
