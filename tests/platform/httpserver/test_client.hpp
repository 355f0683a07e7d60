// Peers for the HTTP server tests: child processes (curl, openssl, the test server) and a
// raw socket client, every wait bounded.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::testing {

using std::chrono::milliseconds;

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string out, err;
};

// Runs argv[0] (looked up in PATH) and waits at most timeout; then it is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, milliseconds timeout,
                         const std::string& input = "");

// A child with its standard output and error collected in the background.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signo);
  // The exit status, -1 when killed by a signal; nothing when it did not end in time.
  std::optional<int> Wait(milliseconds timeout);
  // Waits until standard error holds text (true) or the timeout passes (false).
  bool WaitForStderr(const std::string& text, milliseconds timeout);
  std::string Stderr();
  std::string Stdout();
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread reader_;
};

// A blocking socket client; every read is bounded by its timeout.
class RawClient {
 public:
  static RawClient Tcp(int port, const std::string& host = "127.0.0.1");
  static RawClient Unix(const std::string& path);
  RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~RawClient();

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads one response (header, then Content-Length bytes of body unless it answers HEAD).
  std::string ReadResponse(milliseconds timeout, bool head = false);
  // Reads until the server closes; nothing when it did not close in time.
  std::optional<std::string> ReadUntilClosed(milliseconds timeout);
  void Close();

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;
};

// Counts the lines that contain text.
int CountLines(const std::string& text, const std::string& needle);

}  // namespace tidewell::testing
