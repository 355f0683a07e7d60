// Small helpers of the delivery tests: the log lines a test caused, a coroutine run to its
// end on the I/O pool, a loopback port nothing listens on, and stand-in replies.
//
//   tidewell::testing::CapturedLog log;           // from here to its end, lines go to it
//   auto r = tidewell::testing::Finish(SendSMSWithRetries("123", "Hi"));
//   log.Warnings()                                // "level=warning msg=..." lines
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/io_pool.hpp"
#include "support/gateway_stub.hpp"

namespace tidewell::testing {

// Every log line written while it lives, from "level=" on, without the line feed.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const;
  std::vector<std::string> Warnings() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs the work on a pool thread and waits for its result; a minute without one fails the
// test and ends the process, as nothing could stop the work.
template <class T>
T Finish(boost::asio::awaitable<T> work) {
  auto future =
      boost::asio::co_spawn(platform::NextIoContext(), std::move(work), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the delivery did not finish";
    std::abort();
  }
  return future.get();
}

// A port of 127.0.0.1 that nothing listens on (it was free a moment ago).
unsigned short ClosedPort();

StubReply Reply(unsigned status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {});

// The replies of an SMTP server that takes one message after AUTH PLAIN.
std::vector<std::string> AcceptingSmtpDialogue();

}  // namespace tidewell::testing
