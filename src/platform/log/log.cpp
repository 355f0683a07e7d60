#include "platform/log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace tidewell::log {
namespace {

// Where standard error goes decides how a line is written. A regular file takes one write
// from any thread as a whole (the kernel holds the file position across it), so lines to a
// file need no lock. Pipes (longer lines than PIPE_BUF may split), terminals, sockets and
// the test sink are written under the mutex.
bool linesAreAtomic() {
  struct stat st{};
  // When the descriptor cannot be examined, for instance because it is closed, the answer is no
  // and lines take the mutex.
  if (::fstat(2, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

struct Output {
  std::mutex mutex;  // guards sink and serialises writes that are not atomic
  Sink sink;
  // Lets emit learn that a sink exists without reading sink itself, which needs the mutex.
  std::atomic<bool> sinkSet{false};
  std::atomic<bool> terminal{::isatty(2) == 1};
  std::atomic<bool> atomicLines{linesAreAtomic()};
  // Zero point of the seconds in terminal lines: the first use of the logger. A steady clock keeps
  // them from jumping when the system time is set.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Output& output() {
  // Built on first use, so code that logs during static initialisation finds it ready; the
  // language makes that first construction thread-safe.
  static Output out;
  return out;
}

// Made while the program starts, so that the seconds of terminal lines count from the start
// of the process rather than from its first line.
[[maybe_unused]] const Output& startNoted = output();

// Writes all of line to standard error, resuming after an interrupted or short write.
void writeAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // After a short write only the rest is sent: 60 of 100 bytes accepted leaves 40 for the next
    // pass.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emitNow(std::string_view line) {
  auto& out = output();
  if (!out.sinkSet.load(std::memory_order_acquire) &&
      out.atomicLines.load(std::memory_order_relaxed)) {
    writeAll(line);
    return;
  }
  std::lock_guard lock(out.mutex);
  if (out.sink) {
    out.sink(line);
    return;
  }
  writeAll(line);
}

// The lines one thread has gathered. Its own thread appends and flushes; a thread that does
// not gather, a fatal line and the exit flush it too, hence the mutex (taken by its owner
// almost always, so uncontended).
struct Gathered {
  std::mutex mutex;
  std::string lines;  // guarded by mutex
};

constexpr std::size_t kGatherLimit = 64 * 1024;

// Every gathering thread's buffer. Never destroyed: threads may still write at exit.
struct Gatherers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Gathered>> all;  // guarded by mutex
  std::atomic<bool> any{false};
};

Gatherers& gatherers() {
  static Gatherers* g = new Gatherers();
  return *g;
}

thread_local std::shared_ptr<Gathered> gatheredHere;

void flushLocked(Gathered& g) {
  if (g.lines.empty()) return;
  emitNow(g.lines);
  g.lines.clear();
}

void flushEveryThread() {
  auto& g = gatherers();
  if (!g.any.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g.mutex);
  for (const auto& each : g.all) {
    std::lock_guard own(each->mutex);
    flushLocked(*each);
  }
}

// A line of this thread: gathered when it gathers and no test sink is set; otherwise what
// other threads have gathered goes first, so that no line overtakes one written before it.
void emit(std::string_view line) {
  if (gatheredHere && !output().sinkSet.load(std::memory_order_acquire)) {
    std::lock_guard own(gatheredHere->mutex);
    gatheredHere->lines.append(line);
    if (gatheredHere->lines.size() >= kGatherLimit) flushLocked(*gatheredHere);
    return;
  }
  flushEveryThread();
  emitNow(line);
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

int levelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

// One byte outside the plain set is enough: a/b-1 stays bare, a=b is quoted. A colon is outside it
// too, so RFC 3339 times come out quoted, while an empty value stays bare.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Local time broken down, cached per thread for the current second: localtime_r takes a
// process-wide lock, and busy servers write many lines per second.
const std::tm& localNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    ::localtime_r(&now, &cached);
    cachedSecond = now;
  }
  return cached;
}

std::string localTime(const char* pattern) {
  char buf[64];
  // The pattern must expand to at most 63 bytes plus the terminator; strftime leaves the buffer
  // unspecified otherwise.
  std::strftime(buf, sizeof buf, pattern, &localNow());
  return buf;
}

// The current local time as RFC 3339, formatted once per second per thread.
const std::string& rfc3339Now() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cachedSecond) return cached;
  std::string s = localTime("%Y-%m-%dT%H:%M:%S%z");
  // %z gives +0100; RFC 3339 wants +01:00, and Z for UTC.
  if (s.size() >= 5) {
    // The zone is the last five characters, so +0530 is cut off and put back as +05:30.
    std::string zone = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  cached = std::move(s);
  cachedSecond = now;
  return cached;
}

// Quoting of logfmt values, appended to `out`: controls and DEL as \xNN. Runs of bytes
// that need no escape are copied at once.
void appendQuotedLogfmt(std::string& out, std::string_view v) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + v.size() + 2);
  out += '"';
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        // The continue belongs to the for loop: the byte stays in the open run and is copied
        // later. Bytes from 0x80 up take this way as well.
        if (c >= 0x20 && c != 0x7f) continue;
    }
    // Flushes the run before the escape. For a"b the quote at index 1 first releases a, the next
    // run starts at 2, and b follows after the loop.
    out.append(v.substr(plainFrom, i - plainFrom));
    plainFrom = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\x";
      // High half first, then low half: byte 0x1b gives \x1b.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(v.substr(plainFrom));
  out += '"';
}

// A logfmt value: bare when it may stand bare, else quoted.
void appendLogfmtValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    appendQuotedLogfmt(out, v);
  } else {
    out += v;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = platform::text::Utf8SequenceLength(text, i, &cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    if (auto escape = platform::text::SharedBackslashEscape(cp); !escape.empty()) {
      out += escape;
      i += n;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp >= 0x80 && cp < 0xA0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  auto take = [&]() -> std::string {
    if (next < args.size()) return args[next++];
    return "%!v(MISSING)";
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      // The text up to the next verb goes over at once.
      const std::size_t verb = format.find('%', i + 1);
      const std::size_t end = verb == std::string_view::npos ? format.size() : verb;
      out.append(format.substr(i, end - i));
      i = end - 1;
      continue;
    }
    char v = format[i + 1];
    if (v == '%') {
      out += '%';
      ++i;
    } else if (v == 's' || v == 'v' || v == 'd') {
      out += take();
      ++i;
    } else if (v == 'q') {
      out += Quote(take());
      ++i;
    } else if (v == '+' && i + 2 < format.size() && format[i + 2] == 'v') {
      out += take();
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Relies on the enum running from most to least severe; a new level must be placed in that order.
bool Enabled(Level level) { return level <= Level::Info; }

std::string FormatLogfmtLine(std::string_view time, Level level, std::string_view message) {
  std::string line;
  line.reserve(32 + time.size() + message.size() + message.size() / 8);
  line += "time=";
  appendLogfmtValue(line, time);
  line += " level=";
  line += levelName(level);
  // An empty message drops the msg key altogether.
  if (!message.empty()) {
    line += " msg=";
    appendLogfmtValue(line, message);
  }
  return line;
}

namespace {

// Characters of a message as the terminal line counts them: one per UTF-8 sequence, and one
// per byte that starts none.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    i += std::max<std::size_t>(platform::text::Utf8SequenceLength(text, i), 1);
  }
  return count;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormatTerminalLine(long seconds, Level level, std::string_view rawMessage) {
  std::string name = platform::text::ToUpper(levelName(level));
  if (name.size() > 4) name.resize(4);
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04ld] ", levelColour(level), name.c_str(),
                seconds);
  std::string line = head;
  // A message can neither start a line of its own nor drive the terminal.
  const std::string message = EscapeControls(rawMessage);
  line += message;
  // Padded to 44 characters, not bytes, so that non-ASCII messages line up too.
  const std::size_t characters = characterCount(message);
  if (characters < 44) line.append(44 - characters, ' ');
  line += ' ';
  return line;
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  auto& out = output();
  std::string line;
  if (out.terminal) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 out.start)
                    .count();
    line = FormatTerminalLine(static_cast<long>(secs), level, message);
  } else {
    line = FormatLogfmtLine(rfc3339Now(), level, message);
  }
  // Added before emit so that text and line end travel in the same write.
  line += '\n';
  emit(line);
}

void BufferThisThread() {
  if (gatheredHere) return;
  auto& g = gatherers();
  auto mine = std::make_shared<Gathered>();
  {
    std::lock_guard lock(g.mutex);
    g.all.push_back(mine);
  }
  gatheredHere = std::move(mine);
  static const bool flushAtExit = [] { return std::atexit(flushEveryThread) == 0; }();
  (void)flushAtExit;
  g.any.store(true, std::memory_order_release);
}

void FlushAllThreads() { flushEveryThread(); }

void FlushThisThread() {
  if (!gatheredHere) return;
  std::lock_guard own(gatheredHere->mutex);
  flushLocked(*gatheredHere);
}

void FatalMessage(std::string_view message) {
  Write(Level::Fatal, message);
  flushEveryThread();
  std::fflush(nullptr);
  ::_exit(1);
}

void SetSinkForTesting(Sink sink, bool terminal) {
  flushEveryThread();
  auto& out = output();
  std::lock_guard lock(out.mutex);
  out.terminal = sink ? terminal : (::isatty(2) == 1);
  out.atomicLines = linesAreAtomic();
  out.sinkSet = static_cast<bool>(sink);
  out.sink = std::move(sink);
}

std::string FormatStdLine(std::string_view date, std::string_view time, std::string_view message) {
  std::string line;
  line.reserve(date.size() + time.size() + message.size() + 3);
  line += date;
  line += ' ';
  line += time;
  line += ' ';
  line += message;
  // A message that brings its own newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void StdPrint(std::string_view message) {
  // No threshold applies here, and the terminal flag plays no part.
  emit(FormatStdLine(localTime("%Y/%m/%d"), localTime("%H:%M:%S"), message));
}

}  // namespace tidewell::log
