// Process-wide levelled logger and the plain standard log.
//
// Levelled lines: "time=... level=... msg=..." when standard error is not a terminal,
// a coloured short form when it is. The threshold is info, so debug and trace lines
// are never written. Fatal writes its line and ends the process with status 1.
//
// A thread that opts in (BufferThisThread: the I/O pool's threads) gathers its lines and
// writes them together: at the end of its turn (FlushThisThread), before a reply leaves, when
// 64 KiB have gathered, before any line of a thread that does not gather, at a fatal line
// and at exit. Lines stay whole and, per thread, in order; the bytes are those written one
// at a time. A test sink gets every line at once.
//
// Formats take the placeholders %s, %v and %+v (and %d, %q); every argument is first
// turned into its plain text (Text below), so records are rendered by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tidewell::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// Plain text of one log argument.
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string Text(bool b) { return b ? "true" : "false"; }
template <class T>
  requires std::is_integral_v<T>
std::string Text(T v) {
  return std::to_string(v);
}

// The text in double quotes: \" \\ \a \b \f \n \r \t \v, other controls and DEL as \xNN,
// C1 controls as \u00NN, each byte that is not UTF-8 as \xNN, the rest as it is.
std::string Quote(std::string_view text);

// The text with each control character (below 0x20, and DEL) escaped as the file form of
// the log escapes it: \n, \r, \t, the others as \xNN; everything else as it is.
std::string EscapeControls(std::string_view text);

// Fills %s, %v, %+v, %d with the given texts in order and %q with the text as Quote gives it;
// "%%" is a literal percent. Missing arguments render as "%!v(MISSING)".
std::string Format(std::string_view format, const std::vector<std::string>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, std::vector<std::string>{Text(args)...});
}

// Writes one levelled line (nothing when the level is below the threshold).
void Write(Level level, std::string_view message);
bool Enabled(Level level);

template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Write(Level::Error, Sprintf(f, a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Write(Level::Warning, Sprintf(f, a...));
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Write(Level::Info, Sprintf(f, a...));
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (Enabled(Level::Debug)) Write(Level::Debug, Sprintf(f, a...));
}
[[noreturn]] void FatalMessage(std::string_view message);
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  FatalMessage(Sprintf(f, a...));
}
inline void Error(std::string_view m) { Write(Level::Error, m); }
inline void Info(std::string_view m) { Write(Level::Info, m); }

// From now on this thread's lines are gathered (see above). For threads that live as long as
// the process.
void BufferThisThread();
// Writes the lines this thread has gathered; nothing when it gathers none.
void FlushThisThread();
// Writes what every thread has gathered: for an end of the process that skips the exit's
// handlers (_exit, _Exit).
void FlushAllThreads();

// The line as written to a non-terminal, without the trailing newline; for tests.
std::string FormatLogfmtLine(std::string_view time, Level level, std::string_view message);
// The line as written to a terminal; seconds since start, without the trailing newline.
std::string FormatTerminalLine(long seconds, Level level, std::string_view message);

// Redirects all log output (levelled and standard) to a sink; a null sink restores
// standard error. For tests.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTesting(Sink sink, bool terminal = false);

// The plain standard log: "YYYY/MM/DD HH:MM:SS message\n" on standard error.
void StdPrint(std::string_view message);
template <class... A>
void StdPrintf(std::string_view f, const A&... a) {
  StdPrint(Sprintf(f, a...));
}
std::string FormatStdLine(std::string_view date, std::string_view time, std::string_view message);

}  // namespace tidewell::log
