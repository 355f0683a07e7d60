// The real service binary (TIDEWELL_EXE, set by the test's build) run by a test: in a
// private working directory, with exactly the variables it is given (PATH aside); and the
// reply of a raw HTTP/1.1 exchange with it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_client.hpp"

#ifndef TIDEWELL_EXE
#error "service_process.hpp needs TIDEWELL_EXE, the path of the service binary"
#endif

namespace tidewell::testing {

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-svc-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name = "") const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The service in an empty working directory with exactly these variables and arguments.
class Service {
 public:
  Service(const TempDir& dir, std::vector<std::string> env, std::vector<std::string> args)
      : child_(argv(dir, std::move(env), std::move(args))) {}

  ChildProcess& Child() { return child_; }

  // The port of "Serving <what> at <scheme>://127.0.0.1:<port>", 0 when it did not show.
  int Port(const std::string& what, const std::string& scheme = "http") {
    const std::string prefix = "Serving " + what + " at " + scheme + "://127.0.0.1:";
    if (!child_.WaitForStderr(prefix, std::chrono::seconds(20))) return 0;
    std::smatch m;
    std::string err = child_.Stderr();
    std::regex re(prefix + "(\\d+)\n");
    return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
  }

 private:
  static std::vector<std::string> argv(const TempDir& dir, std::vector<std::string> env,
                                       std::vector<std::string> args) {
    std::vector<std::string> a{"/usr/bin/env", "-i", "-C", dir.Path(), "PATH=/usr/bin:/bin"};
    a.insert(a.end(), env.begin(), env.end());
    a.push_back(TIDEWELL_EXE);
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  ChildProcess child_;
};

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// One HTTP/1.1 reply as a raw client read it.
inline Reply ParseReply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace tidewell::testing
