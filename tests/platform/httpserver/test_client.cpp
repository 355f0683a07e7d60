/*
 * Gives the HTTP server tests their peers: programs started with piped streams, and a socket
 * client that works on raw bytes. Both process paths go through spawn; RunProcess drains the pipes
 * in the calling thread and reaps the child itself, while ChildProcess leaves the draining to a
 * thread and shares its two output strings with callers under a mutex. The socket client keeps
 * bytes fetched beyond one response in pending_, and its next read begins with them. A timeout
 * becomes one steady-clock deadline, so repeated waits inside a call do not add up.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace tidewell::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Starts argv with pipes for stdin, stdout and stderr.
int spawn(const std::vector<std::string>& argv, int* in, int* out, int* err) {
  int pin[2], pout[2], perr[2];
  if (::pipe(pin) || ::pipe(pout) || ::pipe(perr)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added: first the pipe ends become
  // descriptors 0, 1 and 2, then the six originals are closed. If the child kept the write end of
  // its own stdin, it would never see end of input.
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  // The child starts with default signal handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec. Without this reset a child could inherit a
  // blocked or ignored SIGTERM and not react to Signal().
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two sets above have no effect unless their flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The pointers borrow the strings in argv, which outlive the call; exec needs the null at the
  // end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  *in = pin[1];
  *out = pout[0];
  *err = perr[0];
  return rc == 0 ? pid : -1;
}

// An exit code of 3 gives 3; a child ended by a signal has no exit code and gives -1.
int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

// Closes the child's stdin after the input so that it sees end of file, collects both outputs
// until they end or time runs out, then reaps the child. If the child could not be started, the
// result keeps its default status of -1 with timedOut false.
ProcessResult RunProcess(const std::vector<std::string>& argv, milliseconds timeout,
                         const std::string& input) {
  ProcessResult r;
  int in, out, err;
  int pid = spawn(argv, &in, &out, &err);
  if (pid < 0) return r;
  if (!input.empty()) [[maybe_unused]]
    auto n = ::write(in, input.data(), input.size());
  ::close(in);
  auto deadline = Clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && Clock::now() < deadline) {
    // poll skips entries with a negative descriptor. A stream that has ended is masked this way;
    // otherwise its hang-up would be reported at once on every round and the loop would spin.
    pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
    if (::poll(fds, 2, std::min(remainingMs(deadline), 100)) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // At end of stream poll may report POLLHUP without POLLIN. Reading in both cases collects
      // what is left and then gets the 0 that marks the stream closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int st = 0;
  // Closed outputs do not prove that the child has exited, so it is polled until the same
  // deadline. After SIGKILL the blocking waitpid returns soon and leaves no zombie.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    ::usleep(5000);
  }
  ::close(out);
  ::close(err);
  r.status = r.timedOut ? -1 : decodeStatus(st);
  return r;
}

// The child gets an empty stdin. The reader thread has no stop flag: it ends when both outputs
// have reached end of file.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in;
  pid_ = spawn(argv, &in, &outFd_, &errFd_);
  ::close(in);
  reader_ = std::thread([this] {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
      pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
          continue;
        }
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  });
}

// The order matters: killing the child closes its ends of the pipes, which lets the reader finish;
// only after the join may the descriptors be closed, since the reader still polls them until then.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(outFd_);
  ::close(errFd_);
}

void ChildProcess::Signal(int signo) {
  // Once the child is reaped, the system may give its pid to another process, so no signal is sent
  // after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

// A child can be reaped only once, so the status is kept for later calls. Joining the reader first
// means that Stdout() and Stderr() are complete once a status is returned. After a timeout the
// child keeps running and Wait may be called again.
std::optional<int> ChildProcess::Wait(milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decodeStatus(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // The lock ends with this inner block, so the reader can append during the sleep. The text
      // is checked before the deadline, so even a zero timeout looks once.
      std::lock_guard lock(mutex_);
      if (err_.find(text) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(mutex_);
  return out_;
}

// A colon in host selects IPv6, as in "::1". The host must be a numeric address, because inet_pton
// looks up no names. A failed connection yields a client whose Connected() is false.
RawClient RawClient::Tcp(int port, const std::string& host) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    fd = -1;
  }
  return RawClient(fd);
}

RawClient RawClient::Unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and its last byte is left alone, so the path stays terminated; a
  // longer path is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return RawClient(fd);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after it, do nothing; the number may by then belong to
  // another open file.
  fd_ = -1;
}

bool RawClient::Send(const std::string& data) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE could end the whole test program.
    auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns one response and keeps any bytes after it for the next call. If the peer closes or time
// runs out first, it hands back whatever has arrived, so the result can be partial or empty.
std::string RawClient::ReadResponse(milliseconds timeout, bool head) {
  auto deadline = Clock::now() + timeout;
  auto complete = [this, head]() -> std::size_t {
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t length = 0;
    std::string lower = pending_.substr(0, end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The searched text is 17 characters long, so the number starts right after the colon; stoul
    // skips the space. Without this field the length counts as 0, so a chunked body is not waited
    // for.
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos && !head)
      length = std::stoul(lower.substr(p + 17));
    // With the blank line found at 40 and a length of 5, the response is complete at 40 + 4 + 5 =
    // 49 bytes; 0 means more is needed.
    return pending_.size() >= end + 4 + length ? end + 4 + length : 0;
  };
  while (fd_ >= 0) {
    if (std::size_t n = complete()) {
      std::string r = pending_.substr(0, n);
      pending_.erase(0, n);
      return r;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char buf[8192];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string r;
  r.swap(pending_);
  return r;
}

// Starts with the bytes left over from ReadResponse. A reset counts as closed, just like an
// orderly end. On a timeout the bytes read so far are dropped.
std::optional<std::string> RawClient::ReadUntilClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string all;
  all.swap(pending_);
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buf[8192];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// A line counts once however often it holds the text, and a last line without a newline counts
// too: "a" in "a\nb\na" gives 2.
int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, needle) == 0 ||
        text.substr(start, end - start).find(needle) != std::string::npos)
      ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace tidewell::testing
