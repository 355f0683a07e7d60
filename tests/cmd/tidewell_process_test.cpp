// Runs the built service binary in a private working directory and checks what the user
// sees: output streams and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The default value is also what run returns when it cannot create its pipes; -1 cannot be
// mistaken for a real exit status, which lies between 0 and 255.
struct Outcome {
  int status = -1;  // exit status; -1 when killed
  std::string out, err;
};

// Starts the binary with exactly the given environment, collects both streams and waits
// for the exit, killing it after the deadline.
Outcome run(const fs::path& cwd, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec removes the original pipe ends from the new program, while the dup2 copies below
  // do not inherit the flag. The service thus holds each write end only as its stdout or stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // _exit keeps the forked copy from running the test program's exit handlers or flushing its
    // buffers a second time. 127 differs from every status the cases expect.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(TIDEWELL_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
#if defined(__SANITIZE_THREAD__)
    // librdkafka's threads (thrd_create) are invisible to ThreadSanitizer and crash its
    // runtime at random: under it the intake stays off unless a case configures Kafka.
    static char kafkaOff[] = "KAFKA_ENABLED=false";
    bool kafkaSet = false;
    for (const auto& e : env) kafkaSet = kafkaSet || e.find("KAFKA") != std::string::npos;
    if (!kafkaSet) envp.push_back(kafkaOff);
#endif
    envp.push_back(nullptr);
    execve(TIDEWELL_EXE, argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or read would never report the end of the stream and
  // the loop would run to its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both streams are watched together: reading them one after the other could block the child on a
  // full pipe that nobody empties.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms limit brings the loop back to its deadline check even when the child is silent.
    if (poll(fds, 2, 200) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores. POLLHUP is accepted too, as a closed pipe
      // with no data left may report it without POLLIN; the read then returns 0 and closes the
      // entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  // A stream still open means the deadline passed or poll failed; the kill makes sure that waitpid
  // below returns.
  if (open > 0) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

class WorkDir {
 public:
  WorkDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "tw-cmd-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~WorkDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path_, ec);
  }
  void config(const std::string& text) {
    // The path matches the one the service looks up relative to its working directory. A second
    // call replaces the file's content.
    fs::create_directories(path_ / "config");
    std::ofstream(path_ / "config/application-default.yml", std::ios::binary) << text;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string randomBytes(std::size_t size) {
  // The fixed seed yields the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

const std::string kPanic = "panic: Unable to read configurations\n";
const std::string kNoFile = "Failed to find configuration ./config/application-default.yml\n";

// Expected statuses are 0 for help, 1 for a refused command line and 2 for an unreadable
// configuration. The broken-file cases pass --help or --nosuch and still expect 2, which pins the
// order: configuration first, flags second.
TEST(TidewellProcess, ExitStatusesAndMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> configFile;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;          // exact standard error
    const char* outContains;  // part of standard output; "" for nothing in particular
    bool helpShown;
  };
  const Case cases[] = {
      {"help", std::nullopt, {"--help"}, {}, 0, "", "Usage:\n  tidewell [OPTIONS]\n", true},
      {"short help among plain words",
       "kafka: {enable: false}\n",
       {"x", "-h"},
       {},
       0,
       "",
       "\nHelp Options:\n  -h, --help",
       true},
      {"unknown flag", std::nullopt, {"--nosuch"}, {}, 1, "unknown flag `nosuch'\n", "", false},
      {"bad duration",
       std::nullopt,
       {"--cleanup-timeout=10"},
       {},
       1,
       "invalid argument for flag `--cleanup-timeout' (expected duration): missing unit in "
       "duration \"10\"\n",
       "",
       false},
      {"malformed file before help", "kafka: [\n", {"--help"}, {}, 2, kPanic, "", false},
      {"flag given as 1", "smsapi:\n  enable: 1\n", {"--help"}, {}, 2, kPanic, "", false},
      {"random bytes", randomBytes(4096), {"--help"}, {}, 2, kPanic, "", false},
      {"bad group variable", std::nullopt, {"--help"}, {"SETTINGS_KAFKA=[a"}, 2, kPanic, "", false},
      {"cause shown only in debug mode",
       "kafka: [\n",
       {"--nosuch"},
       {"SETTINGS_DEBUG_MODE=1"},
       2,
       kPanic,
       "Failed to load configuration from [./config/application-default.yml], got ",
       false},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    if (c.configFile) dir.config(*c.configFile);
    std::vector<std::string> env = c.env;
    env.push_back("PATH=/usr/bin:/bin");
    Outcome o = run(dir.path(), c.args, env);
    EXPECT_EQ(o.status, c.status) << c.name << "\nstdout: " << o.out << "\nstderr: " << o.err;
    EXPECT_EQ(o.err, c.err) << c.name;
    // An empty outContains is found at position 0, so those cases pass this check with any output.
    EXPECT_NE(o.out.find(c.outContains), std::string::npos) << c.name << ": " << o.out;
    EXPECT_EQ(o.out.find("Usage:") != std::string::npos, c.helpShown) << c.name;
    if (c.helpShown) {  // not a terminal: wrapped to 80 columns
      std::istringstream lines(o.out);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    if (!c.configFile) {
      // rfind with position 0 can match only at the start, so this requires the missing-file
      // notice to be the very first output.
      EXPECT_EQ(o.out.rfind(kNoFile, 0), 0u) << c.name << ": " << o.out;
    }
  }
}

// Covers the two ways to an empty standard output: silent mode without a file, then a valid file
// without silent mode. Both runs fail on a bad flag, so the service exits before serving.
TEST(TidewellProcess, SilentModeAndValidFileStayQuiet) {
  WorkDir dir;
  Outcome o = run(dir.path(), {"--nosuch"}, {"SETTINGS_SILENT_MODE=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  dir.config("kafka:\n  enable: no\ntracknotifications: true\n");
  o = run(dir.path(), {"--port=abc"}, {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "invalid argument for flag `--port' (expected int64): parsing \"abc\": invalid "
            "syntax\n");
}

// Threads of the running service once it serves, started under `taskset -c <cpus>`.
int servingThreads(const char* cpus) {
  WorkDir dir;
  dir.config("kafka:\n  enable: no\n");
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    // taskset sets the CPU mask and then executes the service in the same process, so pid is the
    // service's own and its /proc entry lists the right threads. Port 0 avoids clashes with ports
    // in use.
    execl("/usr/bin/taskset", "taskset", "-c", cpus, TIDEWELL_EXE, "--scheme=http",
          "--host=127.0.0.1", "--port=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errPipe[1]);
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fd{errPipe[0], POLLIN, 0};
  // Waits for the line Serve logs as it starts a server. A timeout or interrupted poll tries again
  // until the deadline, while the end of the stream leaves the loop early because the service has
  // exited.
  while (err.find("Serving ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[1024];
    ssize_t n = read(errPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  // -1 means the service never announced itself. If the task directory cannot be opened, the
  // error_code overload yields no entries and the count stays 0; the caller's ASSERT_GT rejects
  // both.
  int threads = -1;
  if (err.find("Serving ") != std::string::npos) {
    std::error_code ec;
    threads = 0;
    for ([[maybe_unused]] auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      ++threads;
  }
  kill(pid, SIGKILL);
  // Reaps the child before dir is destroyed, so its working directory is not removed while it
  // still runs.
  waitpid(pid, nullptr, 0);
  close(errPipe[0]);
  return threads;
}

TEST(TidewellProcess, PoolThreadsFollowTheCpusItMayUse) {
  // The mask 0-3 names four CPUs, so fewer than four online would make the comparison meaningless.
  if (sysconf(_SC_NPROCESSORS_ONLN) < 4 || access("/usr/bin/taskset", X_OK) != 0)
    GTEST_SKIP() << "needs four CPUs and taskset";
  // Comparing two runs cancels the threads that do not belong to the pool: with n of those, (n +
  // 4) - (n + 2) is 2 whatever n is.
  const int oneCpu = servingThreads("0");
  const int fourCpus = servingThreads("0-3");
  ASSERT_GT(oneCpu, 0);
  // One CPU still gets two pool threads; four get four. Nothing else depends on the CPUs.
  EXPECT_EQ(fourCpus - oneCpu, 2) << oneCpu << " threads on one CPU, " << fourCpus << " on four";
}

}  // namespace
