/*
 * Starts a program with posix_spawn, its output and errors joined in one pipe, and lets a test
 * wait for text, send signals and collect the exit status. A reader thread moves bytes from the
 * pipe into a Transcript guarded by a mutex, and the waiting methods sleep on its condition
 * variable until their text or the end of output shows up. The exit status takes a separate path:
 * Wait polls waitpid and keeps the result, which Signal and the destructor consult.
 * FreeLoopbackPort stands apart and picks ports for programs that need one in advance.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

extern char** environ;

namespace tidewell::testing {

namespace {

// Copies this process's environment without the names to be set or unset, then appends the set
// ones. A name in both lists therefore ends up set, and a replaced variable does not appear twice.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (options.setEnvironment.contains(name)) continue;
    if (std::ranges::find(options.unsetEnvironment, name) != options.unsetEnvironment.end())
      continue;
    env.emplace_back(text);
  }
  for (const auto& [name, value] : options.setEnvironment) env.push_back(name + "=" + value);
  return env;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn is done. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of spawned programs; the child only gets the copies
  // made by dup2 as 1 and 2. A stray write end in another child would delay the end of output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env = childEnvironment(options);
  auto argp = pointers(argv);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  // Default dispositions: a shell started with SIGINT ignored could not trap it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A signal mask is inherited too, so it is emptied; otherwise a signal blocked in the calling
  // thread would stay blocked in the child.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's own pid, which is what SignalGroup relies on
  // when it negates pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above is ignored unless its flag is given here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc = ::posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed right after this. Left open, it would keep readLoop from ever
  // seeing the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // From here the thread owns the read end and closes it; it also holds its own reference to the
  // transcript.
  reader_ = std::thread(readLoop, out[0], transcript_);
}

// A child whose status is known has been reaped and is not signalled again. In the worst case this
// blocks for 10 + 10 + 5 seconds.
ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGTERM);
    if (!Wait(std::chrono::seconds(10))) {
      Signal(SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  // The pipe ends when the last holder closes it; a grandchild that outlived the child
  // could hold it, so the reader is left to finish on its own then.
  std::unique_lock lock(transcript_->mutex);
  bool ended =
      transcript_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return transcript_->ended; });
  lock.unlock();
  if (ended) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

void ChildProcess::readLoop(int fd, std::shared_ptr<Transcript> transcript) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed. A read error ends the loop the same way, so
    // `ended` is still set and waiters wake before their time-out.
    if (n <= 0) break;
    std::lock_guard lock(transcript->mutex);
    transcript->output.append(buffer, static_cast<std::size_t>(n));
    transcript->changed.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(transcript->mutex);
  transcript->ended = true;
  transcript->changed.notify_all();
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(transcript_->mutex);
  return transcript_->output;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  auto& t = *transcript_;
  std::unique_lock lock(t.mutex);
  // The whole transcript is searched on each wake, because a read may split the text in two.
  // Output from before the call counts as well.
  t.changed.wait_for(lock, timeout,
                     [&] { return t.ended || t.output.find(text) != std::string::npos; });
  return t.output.find(text) != std::string::npos;
}

std::optional<std::string> ChildProcess::WaitForLineAfter(std::string_view prefix,
                                                          std::chrono::milliseconds timeout) const {
  auto& t = *transcript_;
  std::optional<std::string> rest;
  std::unique_lock lock(t.mutex);
  // With prefix "port=" and output "port=8080\n", at is 0 and end is 9, so 9 - 0 - 5 = 4
  // characters, "8080", are taken. Waiting for the newline avoids returning half a number.
  t.changed.wait_for(lock, timeout, [&] {
    auto at = t.output.find(prefix);
    if (at != std::string::npos) {
      auto end = t.output.find('\n', at);
      if (end != std::string::npos) {
        rest = t.output.substr(at + prefix.size(), end - at - prefix.size());
        return true;
      }
    }
    return t.ended;
  });
  return rest;
}

// After the child is reaped the kernel may give its pid to another process, so nothing is sent
// once status_ is set.
void ChildProcess::Signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

void ChildProcess::SignalGroup(int signo) const {
  if (pid_ > 0) ::kill(-pid_, signo);
}

// waitpid yields a child's status only once, so it is kept for later calls. The deadline is tested
// after the poll, so a zero time-out still checks once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

unsigned short FreeLoopbackPort() {
  static std::mutex mutex;
  // The kernel may offer a released port again, so the ones handed out are remembered and a repeat
  // costs another attempt.
  static std::set<unsigned short> given;
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    // The port in `address` is still zero here, which asks the kernel to choose; getsockname then
    // reads the choice back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    if (port != 0 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace tidewell::testing
