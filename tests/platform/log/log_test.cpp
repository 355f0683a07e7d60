#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::log {
namespace {

TEST(LogFormat, FillsPlaceholdersInOrder) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {"Response %+v", {"map[a:SUCCESSFUL]"}, "Response map[a:SUCCESSFUL]"},
      {"smtp error: %s", {"535 bad"}, "smtp error: 535 bad"},
      {"Invalid notification contact %+v, %+v",
       {"{Message:<nil>}", "x"},
       "Invalid notification contact {Message:<nil>}, x"},
      {"100%% and %d", {"7"}, "100% and 7"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"missing %v", {}, "missing %!v(MISSING)"},
      {"%x and %s!", {"y"}, "%x and y!"},  // an unknown verb stays as written
      {"ends in %", {}, "ends in %"},
      {"a%+", {}, "a%+"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << c.format;
}

TEST(LogFormat, LogfmtQuotesOnlyWhenNeeded) {
  EXPECT_EQ(FormatLogfmtLine("2024-05-17T09:30:02+02:00", Level::Info, "SMS notifier disabled"),
            "time=\"2024-05-17T09:30:02+02:00\" level=info msg=\"SMS notifier disabled\"");
  // None of the punctuation in this message forces quotes, while the space in the message above
  // does. The colons in the time do too, which is why the bare "t" below stays unquoted.
  EXPECT_EQ(FormatLogfmtLine("2024-05-17T09:30:02Z", Level::Warning, "plain-text_1.2/@^+"),
            "time=\"2024-05-17T09:30:02Z\" level=warning msg=plain-text_1.2/@^+");
  // An empty message drops the msg field altogether.
  EXPECT_EQ(FormatLogfmtLine("t", Level::Error, ""), "time=t level=error");
  EXPECT_EQ(FormatLogfmtLine("t", Level::Error, "a\nb\t\"c\\"),
            "time=t level=error msg=\"a\\nb\\t\\\"c\\\\\"");
  // Controls and DEL as \xNN between runs of plain bytes; bytes from 0x80 up as they are.
  EXPECT_EQ(FormatLogfmtLine("t", Level::Info,
                             "ab\x01"
                             "cd\x7f\r\xc3\xa9 e"),
            "time=t level=info msg=\"ab\\x01cd\\x7f\\r\xc3\xa9 e\"");
}

TEST(LogFormat, TerminalLinePadsAndColours) {
  EXPECT_EQ(FormatTerminalLine(3, Level::Info, "hello"),
            "\x1b[36mINFO\x1b[0m[0003] hello" + std::string(39, ' ') + " ");
  EXPECT_EQ(FormatTerminalLine(12345, Level::Warning, "w").substr(0, 22),
            "\x1b[33mWARN\x1b[0m[12345] w");
  EXPECT_EQ(FormatTerminalLine(0, Level::Error, "e").substr(0, 9), "\x1b[31mERRO");
  // Padded to 44 characters, not bytes: "Grüße" is five characters in seven bytes, and a
  // byte that starts no UTF-8 sequence counts as one.
  struct Padded {
    std::string message;
    std::size_t blanks;
  };
  const Padded padded[] = {
      {"Gr\u00fc\u00dfe", 39},
      {"\xe2\x82\xac" + std::string(43, 'x'), 0},
      {std::string("\xff\xfe") + "ab", 40},
      {std::string(22, 'x') + "\xf0\x9f\x93\xa8", 21},
  };
  for (const auto& p : padded) {
    EXPECT_EQ(FormatTerminalLine(1, Level::Info, p.message),
              "\x1b[36mINFO\x1b[0m[0001] " + p.message + std::string(p.blanks, ' ') + " ")
        << p.message;
  }
  // Controls are escaped as in the file form, so a message forges no line and sends no
  // terminal control code; the padding counts the escaped text.
  struct Escaped {
    std::string message;
    std::string shown;
  };
  const Escaped escaped[] = {
      {"a\nlevel=info msg=forged", "a\\nlevel=info msg=forged"},
      {"x\r\x1b[2Jy\t\x7f\x01", "x\\r\\x1b[2Jy\\t\\x7f\\x01"},
      {"back\\slash \"quoted\" Gr\u00fc\u00dfe", "back\\slash \"quoted\" Gr\u00fc\u00dfe"},
  };
  for (const auto& e : escaped) {
    std::string line = FormatTerminalLine(1, Level::Info, e.message);
    EXPECT_EQ(line.substr(0, line.find_last_not_of(' ') + 1),
              "\x1b[36mINFO\x1b[0m[0001] " + e.shown)
        << e.message;
  }
  EXPECT_EQ(FormatTerminalLine(1, Level::Info, "\n").size(),
            FormatTerminalLine(1, Level::Info, "ab").size());
  std::string longMessage(50, 'x');
  EXPECT_EQ(FormatTerminalLine(0, Level::Debug, longMessage),
            "\x1b[37mDEBU\x1b[0m[0000] " + longMessage + " ");
}

TEST(LogOutput, ThresholdIsInfoAndLinesAreWhole) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  Infof("Successfully sent SMS %+v", "map[]");
  Debugf("SMS sent response %+v", "map[]");
  Errorf("Error in sending SMS %+v", "boom");
  // Removed before the first ASSERT, since a failing one returns at once and would leave a sink
  // pointing at the destroyed vector.
  SetSinkForTesting(nullptr);
  // Two lines from three calls: the Debugf line falls below the threshold.
  ASSERT_EQ(lines.size(), 2u);
  std::regex info(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="Successfully sent SMS map\[\]"\n$)re");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_NE(lines[1].find("level=error msg=\"Error in sending SMS boom\"\n"), std::string::npos);
}

// The seconds of a terminal line count from the start of the process, not from its first
// line: a fresh process whose first line comes after a second shows [0001].
TEST(LogOutput, TerminalSecondsCountFromTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts the program afresh
  EXPECT_EXIT(
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        SetSinkForTesting([](std::string_view l) { ::write(2, l.data(), l.size()); }, true);
        Infof("first line");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), R"(INFO.*\[0001\] first line)");
}

TEST(LogOutput, StandardLogLineForm) {
  EXPECT_EQ(FormatStdLine("2024/05/17", "09:30:02", "Serving Tidewell at http://127.0.0.1:8080"),
            "2024/05/17 09:30:02 Serving Tidewell at http://127.0.0.1:8080\n");
  // A message that already ends in a newline does not get a second one.
  EXPECT_EQ(FormatStdLine("d", "t", "ends\n"), "d t ends\n");
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  StdPrintf("Stopped serving Tidewell at unix://%s", "/tmp/x.sock");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Stopped serving Tidewell at unix:///tmp/x.sock\n$)")))
      << lines[0];
}

// Runs `body` in a child process whose standard error is a regular file or a pipe and
// returns what reached it, with the child's exit status.
struct ChildOutput {
  std::string text;
  int status = -1;
};
ChildOutput runWithStandardError(bool pipeOut, const std::function<void()>& body) {
  ChildOutput out;
  char path[] = "/tmp/tw-log-test-XXXXXX";
  int file = ::mkstemp(path);
  if (file < 0) return out;
  ::unlink(path);
  int fds[2] = {-1, -1};
  if (pipeOut && ::pipe(fds) != 0) return out;
  pid_t child = ::fork();
  if (child < 0) return out;
  if (child == 0) {
    ::dup2(pipeOut ? fds[1] : file, 2);
    if (pipeOut) ::close(fds[0]);
    SetSinkForTesting(nullptr);  // looks at standard error again
    body();
    std::exit(0);  // the exit writes what gathering threads still hold
  }
  if (pipeOut) {
    ::close(fds[1]);
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, n);
    ::close(fds[0]);
  }
  ::waitpid(child, &out.status, 0);
  if (!pipeOut) {
    char buf[65536];
    for (ssize_t n; (n = ::pread(file, buf, sizeof buf, static_cast<off_t>(out.text.size()))) > 0;)
      out.text.append(buf, n);
  }
  ::close(file);
  return out;
}

// What standard error (a regular file, fd 2) holds so far.
std::string standardErrorSoFar() {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::pread(2, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
    text.append(buf, n);
  return text;
}

// Lines written from many threads at once to standard error: a regular file (written without
// the lock) or a pipe; some threads write each line at once, others gather theirs and write
// them now and then, leaving the last ones for the exit. Every line arrives whole and once,
// and each thread's lines in the order it wrote them.
TEST(LogOutput, ConcurrentLinesStayWholeAndInOrderOnFilesAndPipes) {
  constexpr int kThreads = 8, kLines = 2000;
  for (bool pipeOut : {false, true}) {
    for (bool gather : {false, true}) {
      SCOPED_TRACE(std::string(pipeOut ? "pipe" : "file") + (gather ? ", half gathering" : ""));
      ChildOutput out = runWithStandardError(pipeOut, [gather] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([t, gather] {
            const bool gathers = gather && t % 2 == 0;
            if (gathers) BufferThisThread();
            for (int i = 0; i < kLines; ++i) {
              Infof("thread %d line %d %s", t, i, std::string(static_cast<std::size_t>(i % 300), 'x'));
              if (gathers && i % 7 == 6) FlushThisThread();
            }
          });
        for (auto& th : threads) th.join();
      });
      ASSERT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0);
      std::vector<int> next(kThreads, 0);
      std::regex line(R"re(^time="[^"]+" level=info msg="thread (\d) line (\d+) (x*)"$)re");
      std::istringstream in(out.text);
      int count = 0;
      for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ASSERT_EQ(m[3].length(), i % 300);
        ++next[t];
      }
      EXPECT_EQ(count, kThreads * kLines);
    }
  }
}

// A gathering thread's lines wait for its flush, but never behind a later line of a thread
// that writes at once, a fatal line, or 64 KiB of their own.
TEST(LogOutput, GatheredLinesLeaveBeforeAnyLaterLine) {
  ChildOutput out = runWithStandardError(false, [] {
    std::thread([] {
      BufferThisThread();
      Infof("gathered %d", 1);
      StdPrint("gathered 2");
      if (!standardErrorSoFar().empty()) std::_Exit(10);  // written before its flush
    }).join();
    Infof("direct %d", 3);  // this thread writes at once, after what was gathered
    const std::string afterDirect = standardErrorSoFar();
    if (afterDirect.find("gathered 1") == std::string::npos ||
        afterDirect.find("gathered 2") > afterDirect.find("direct 3"))
      std::_Exit(11);
    std::thread([] {
      BufferThisThread();
      const std::string before = standardErrorSoFar();
      std::size_t lines = 0;
      while (standardErrorSoFar() == before && lines < 10'000) Infof("filler %d", ++lines);
      // About 64 KiB of lines went out at once, and nothing sooner.
      if (lines < 64 * 1024 / 80 || lines >= 10'000) std::_Exit(12);
      Infof("before fatal");
      Fatalf("%v", "the end");
    }).join();
  });
  ASSERT_TRUE(WIFEXITED(out.status)) << out.text;
  EXPECT_EQ(WEXITSTATUS(out.status), 1) << "10: written before its flush, 11: a direct line "
                                           "went first, 12: not written at 64 KiB";
  EXPECT_LT(out.text.find("gathered 1"), out.text.find("gathered 2"));
  EXPECT_LT(out.text.find("gathered 2"), out.text.find("direct 3"));
  const std::size_t before = out.text.find("msg=\"before fatal\"");
  ASSERT_NE(before, std::string::npos);
  EXPECT_LT(before, out.text.find("level=fatal msg=\"the end\""));

  // Lines still gathered when the process ends are written by the exit, or, where the end
  // skips the exit's handlers, by FlushAllThreads.
  for (bool quick : {false, true}) {
    out = runWithStandardError(false, [quick] {
      std::thread([] {
        BufferThisThread();
        Infof("left for the end");
      }).join();
      if (quick) {
        FlushAllThreads();
        std::_Exit(0);
      }
    });
    EXPECT_NE(out.text.find("msg=\"left for the end\""), std::string::npos)
        << (quick ? "_Exit: " : "exit: ") << out.text;
  }
}

TEST(LogOutput, FatalExitsWithStatusOne) {
  // The call runs in a child process, because Fatalf ends the process it is called in. The pattern
  // is matched against that child's standard error.
  EXPECT_EXIT(Fatalf("%v", "listen tcp: address already in use"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"listen tcp: address already in use\"");
}

}  // namespace
}  // namespace tidewell::log
