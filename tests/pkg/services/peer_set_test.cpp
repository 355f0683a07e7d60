#include "pkg/services/peer_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/delivery_support.hpp"

namespace tidewell::services {
namespace {

using namespace std::chrono_literals;
using Admission = Peer::Admission;

class PeerTest : public ::testing::Test {
 protected:
  std::vector<std::string> takeLines() {
    std::vector<std::string> lines = log_.Lines();
    log_.Clear();
    return lines;
  }

  const PeerClock::time_point t0 = PeerClock::now();
  testing::CapturedLog log_;
};

// Closed until the count of consecutive passing failures; an answer in between starts the
// count again. Open: skipped until the cooldown ends, then one trial at a time, whose
// failure reopens and whose answer closes. Each change logged once.
TEST_F(PeerTest, BreakerOpensAfterConsecutiveFailuresAndTrialsAfterTheCooldown) {
  Peer peer(Channel::Sms, "gw:443");
  const BreakerSettings breaker{3, 30s};
  auto fail = [&](PeerClock::time_point at) {
    Admission a = peer.Admit(breaker, at);
    EXPECT_NE(a, Admission::Skipped);
    peer.Failed(a, breaker, at);
  };
  fail(t0);
  fail(t0);
  peer.Answered(peer.Admit(breaker, t0));  // the count starts again
  fail(t0);
  fail(t0);
  EXPECT_EQ(peer.Admit(breaker, t0), Admission::Closed);
  EXPECT_TRUE(takeLines().empty());
  peer.Failed(Admission::Closed, breaker, t0);  // the third in a row
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{
                "level=warning msg=\"SMS gateway gw:443 unavailable for 30s after 3 failures\""});

  EXPECT_EQ(peer.Admit(breaker, t0 + 29s), Admission::Skipped);
  Admission trial = peer.Admit(breaker, t0 + 30s);
  EXPECT_EQ(trial, Admission::Trial);
  EXPECT_EQ(peer.Admit(breaker, t0 + 31s), Admission::Skipped);  // one trial at a time
  peer.Failed(trial, breaker, t0 + 32s);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{
                "level=warning msg=\"SMS gateway gw:443 unavailable for 30s after 4 failures\""});
  EXPECT_EQ(peer.Admit(breaker, t0 + 61s), Admission::Skipped);  // reopened from the trial's end

  trial = peer.Admit(breaker, t0 + 62s);
  ASSERT_EQ(trial, Admission::Trial);
  peer.Abandoned(trial);  // the trial never reached the peer: another may try
  trial = peer.Admit(breaker, t0 + 62s);
  ASSERT_EQ(trial, Admission::Trial);
  peer.Answered(trial);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"level=info msg=\"SMS gateway gw:443 available again\""});
  EXPECT_EQ(peer.Admit(breaker, t0 + 62s), Admission::Closed);
}

TEST_F(PeerTest, BreakerOffNeverSkips) {
  Peer peer(Channel::Email, "mx:25");
  const BreakerSettings off{0, 30s};
  for (int i = 0; i < 10; ++i) {
    Admission a = peer.Admit(off, t0);
    ASSERT_EQ(a, Admission::Closed);
    peer.Failed(a, off, t0);
  }
  EXPECT_TRUE(takeLines().empty());
}

// One send per interval: the first at once, later ones queued behind it; a wait longer
// than the limit takes no turn; a pause moves every later turn behind it.
TEST_F(PeerTest, PacingTakesTurnsAtTheRate) {
  Peer peer(Channel::Sms, "gw:443");
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(peer.ReserveTurn(20, 120ms, t0).value_or(-1ns));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0ms, 50ms, 100ms, -1ns}));
  EXPECT_EQ(peer.ReserveTurn(20, 200ms, t0), 150ms);   // the refused one took no turn
  EXPECT_EQ(peer.ReserveTurn(20, 0ms, t0 + 1s), 0ms);  // idle: no credit saved up
  EXPECT_EQ(peer.ReserveTurn(20, 1s, t0 + 1s), 50ms);

  peer.Pause(2s, t0 + 1s);
  EXPECT_EQ(peer.ReserveTurn(20, 5s, t0 + 1s), 2s);
  EXPECT_EQ(peer.ReserveTurn(20, 1s, t0 + 1s), std::nullopt);
  peer.Pause(1s, t0 + 1s);  // a shorter pause does not shorten the longer one
  EXPECT_EQ(peer.ReserveTurn(20, 5s, t0 + 2s), 1050ms);
}

TEST(PeerName, HostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://gw.example.com/api/v2/sendsms", "gw.example.com:443"},
      {"http://gw.example.com/send", "gw.example.com:80"},
      {"http://user:pw@127.0.0.1:8080/send?authkey=s3cret#x", "127.0.0.1:8080"},
      {"http://[::1]:9000/", "[::1]:9000"},
      {"", "invalid URL"},
      {"gw.example.com/send", "invalid URL"},
  };
  for (auto [url, name] : cases) EXPECT_EQ(PeerNameOfUrl(url), name) << url;
  EXPECT_EQ(PeerNameOfServer("::1", "25"), "[::1]:25");
  EXPECT_EQ(PeerNameOfServer("mx.example.com", "587"), "mx.example.com:587");
}

}  // namespace
}  // namespace tidewell::services
