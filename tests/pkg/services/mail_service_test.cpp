#include "pkg/services/mail_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "config/config.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"
#include "support/smtp_peers.hpp"
#include "support/test_certs.hpp"

namespace tidewell::services {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;
using testing::ScriptedSmtpServer;
using Lines = std::vector<std::string>;

const char kSender[] = "sender@example.com";
const char kPassword[] = "s3cret-pw";

class MailServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service trusts the system's roots; here the test CA stands in for them.
    ::setenv("SSL_CERT_FILE", testing::Certs().caPem.c_str(), 1);
    // The whole section is copied before any field changes, so TearDown can undo whatever a test
    // sets, including Host, Port and Enable.
    saved_ = config::Config.EmailSMTP;
    auto& mail = config::Config.EmailSMTP;
    mail.FromAddress = kSender;
    mail.Password = kPassword;
    mail.Enable = true;
    // The sink can be called from a pool thread while the test thread reads the lines, so both
    // sides take mutex_. The trailing newline goes so that lines can be matched by their ending.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      logged_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    log::SetSinkForTesting(nullptr);
    config::Config.EmailSMTP = saved_;
  }

  void useServer(const std::string& host, unsigned short port) {
    config::Config.EmailSMTP.Host = host;
    config::Config.EmailSMTP.Port = std::to_string(port);
  }

  Status send(std::string to, std::string subject, std::string body) {
    auto done = boost::asio::co_spawn(platform::NextIoContext(), SendEmail(to, subject, body),
                                      boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "SendEmail did not finish";
      return Fail("unfinished");
    }
    return done.get();
  }

  Lines logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

  // The logged line for `message` at `level`, without its time stamp.
  static std::string lineFor(log::Level level, const std::string& message) {
    // Formatting with the stamp "t" gives "time=t level=...", and cutting the six characters of
    // "time=t" leaves " level=...". Callers compare it with ends_with, so the real time in the
    // captured line does not matter.
    return log::FormatLogfmtLine("t", level, message).substr(std::string_view("time=t").size());
  }

 private:
  decltype(config::Config.EmailSMTP) saved_;
  std::mutex mutex_;
  Lines logged_;
};

TEST_F(MailServiceTest, DisabledSendsNothingAndSucceeds) {
  ScriptedSmtpServer server({"220 ready"});
  useServer(server.Host(), server.Port());
  config::Config.EmailSMTP.Enable = false;
  EXPECT_EQ(send("ann@example.com", "Hi", "Line 1"), Status{});
  Lines lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(lineFor(log::Level::Info, "EMAIL notifier disabled"))) << lines[0];
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(MailServiceTest, DeliversWithStartTlsAndLogin) {
  AiosmtpdServer server({.user = kSender, .password = kPassword});
  useServer("localhost", server.Port());
  EXPECT_EQ(send("ann@example.com", "Hi", "Line 1"), Status{});
  auto mails = server.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mailFrom, kSender);
  EXPECT_EQ(mails[0].rcptTo, Lines{"ann@example.com"});
  EXPECT_EQ(mails[0].data,
            "From: sender@example.com\r\nTo: ann@example.com\r\nSubject: Hi\r\n\r\nLine 1\r\n");
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].login, kSender);
  EXPECT_EQ(logged(), Lines{}) << "success is the caller's to log";
}

// The bytes after DATA, as the server receives them.
TEST_F(MailServiceTest, DataSection) {
  struct Case {
    const char* subject;
    const char* body;
    const char* block;
  };
  const Case cases[] = {
      {"Hi", "Line 1",
       "From: sender@example.com\r\nTo: ann@example.com\r\nSubject: Hi\r\n\r\nLine 1\r\n.\r\n"},
      {"Grüße", "Ünïcödé ✓",
       "From: sender@example.com\r\nTo: ann@example.com\r\nSubject: Grüße\r\n\r\n"
       "Ünïcödé ✓\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // On 127.0.0.1 the login may go without TLS.
    ScriptedSmtpServer server({"220 ready", "250-localhost\n250-8BITMIME\n250 AUTH PLAIN", "235 ok",
                               "250 ok", "250 ok", "354 go", "250 queued", "221 bye"});
    useServer(server.Host(), server.Port());
    EXPECT_EQ(send("ann@example.com", c.subject, c.body), Status{});
    EXPECT_TRUE(server.WaitForClose(10s));
    EXPECT_EQ(server.Lines(), (Lines{"EHLO localhost",
                                     // base64 of "\0sender@example.com\0s3cret-pw"
                                     "AUTH PLAIN AHNlbmRlckBleGFtcGxlLmNvbQBzM2NyZXQtcHc=",
                                     "MAIL FROM:<sender@example.com> BODY=8BITMIME",
                                     "RCPT TO:<ann@example.com>", "DATA", c.block, "QUIT"}));
  }
}

// The subject as the receiver reads it: folded lines joined again and encoded words (which
// the folding between them separates) decoded.
std::string readSubject(std::string_view block) {
  auto start = block.find("\r\nSubject: ");
  auto end = block.find("\r\n\r\n");
  if (start == std::string_view::npos || end == std::string_view::npos) return "<none>";
  std::string header(block.substr(start + 11, end - start - 11));
  std::string unfolded;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header.compare(i, 3, "\r\n ") == 0) {
      ++i;  // the line end goes, the blank stays
      continue;
    }
    unfolded += header[i];
  }
  static const std::regex encoded(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  static const std::regex between(R"((\?=) (=\?UTF-8))");
  unfolded = std::regex_replace(unfolded, between, "$1$2");
  std::string text;
  auto last = unfolded.cbegin();
  for (std::sregex_iterator it(unfolded.begin(), unfolded.end(), encoded), done; it != done;
       ++it) {
    text.append(last, (*it)[0].first);
    std::string in = (*it)[1];
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)) - std::count(in.begin(), in.end(), '='));
    text += out;
    last = (*it)[0].second;
  }
  text.append(last, unfolded.cend());
  return text;
}

// A subject too long for one header line (998 octets) is folded: every line within the
// limit, and the receiver reads the subject given, blanks, a word too long for any line and
// characters of several bytes included. One that fits stays one line.
TEST_F(MailServiceTest, LongSubjectsAreFolded) {
  std::string words;
  for (int i = 0; words.size() < 20'000; ++i) words += (i % 7 ? " " : "  ") + std::to_string(i);
  std::string greek;
  while (greek.size() < 3000) greek += "αβγ";
  const std::string cases[] = {
      words.substr(1),
      std::string(20'000, 'x'),
      "Hi " + greek + " end",
      std::string(989, 'y'),  // "Subject: " and this are 998 long
  };
  for (const auto& subject : cases) {
    SCOPED_TRACE(subject.substr(0, 40));
    ScriptedSmtpServer server({"220 ready", "250-localhost\n250-8BITMIME\n250 AUTH PLAIN", "235 ok",
                               "250 ok", "250 ok", "354 go", "250 queued", "221 bye"});
    useServer(server.Host(), server.Port());
    EXPECT_EQ(send("ann@example.com", subject, "Line 1"), Status{});
    EXPECT_TRUE(server.WaitForClose(10s));
    Lines sent = server.Lines();
    ASSERT_EQ(sent.size(), 7u);
    const std::string& block = sent[5];
    EXPECT_EQ(readSubject(block), subject);
    std::size_t longest = 0;
    for (std::size_t at = 0, end; (end = block.find("\r\n", at)) != std::string::npos;
         at = end + 2) {
      longest = std::max(longest, end - at);
    }
    EXPECT_LE(longest, 998u);
    const bool fits = subject.size() + 9 <= 998;
    EXPECT_EQ(block.find("Subject: " + subject + "\r\n") != std::string::npos, fits);
  }
}

// "::1" goes into brackets in the server address and counts as a local host.
TEST_F(MailServiceTest, Ipv6LoopbackHost) {
  std::optional<ScriptedSmtpServer> server;
  try {
    server.emplace(Lines{"220 ready", "250-localhost\n250 AUTH PLAIN", "235 ok", "250 ok", "250 ok",
                         "354 go", "250 queued", "221 bye"},
                   "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  useServer("::1", server->Port());
  EXPECT_EQ(send("ann@example.com", "Hi", "Line 1"), Status{});
  EXPECT_TRUE(server->WaitForClose(10s));
  Lines sent = server->Lines();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_TRUE(sent[1].starts_with("AUTH PLAIN ")) << sent[1];
}

// Every failure is returned and logged once at error level; the password never shows.
TEST_F(MailServiceTest, FailuresAreLoggedAndReturned) {
  const std::string crLf = "smtp: A line must not contain CR or LF";
  const std::string auth = "AUTH PLAIN AHNlbmRlckBleGFtcGxlLmNvbQBzM2NyZXQtcHc=";
  const Lines ehloAuth = {"220 ready", "250-localhost\n250 AUTH PLAIN"};
  auto then = [&](Lines more) {
    Lines all = ehloAuth;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::string from, to, subject;
    Lines replies;
    std::string error;
    Lines sent;  // what reached the server; none when the call fails before connecting
  };
  const Case cases[] = {
      {"line break in the subject",
       kSender,
       "ann@example.com",
       "Hi\r\nBcc: eve@example.com",
       ehloAuth,
       crLf,
       {}},
      {"credentials refused",
       kSender,
       "ann@example.com",
       "Hi",
       then({"535 5.7.8 bad credentials", "501 ok", "221 bye"}),
       "535 5.7.8 bad credentials",
       {"EHLO localhost", auth, "*", "QUIT"}},
      {"recipient with a blank",
       kSender,
       "ann tel:1",
       "Hi",
       ehloAuth,
       "smtp: invalid address \"ann tel:1\"",
       {}},
      {"recipient with envelope parameters",
       kSender,
       "person@example.org> NOTIFY=SUCCESS ORCPT=rfc822;evil@example.com",
       "Hi",
       ehloAuth,
       "smtp: invalid address \"person@example.org> NOTIFY=SUCCESS "
       "ORCPT=rfc822;evil@example.com\"",
       {}},
      {"recipient list",
       kSender,
       "ann@example.org,eve@example.com",
       "Hi",
       ehloAuth,
       "smtp: invalid address \"ann@example.org,eve@example.com\"",
       {}},
      {"recipient in brackets",
       kSender,
       "<ann@example.org>",
       "Hi",
       ehloAuth,
       "smtp: invalid address \"<ann@example.org>\"",
       {}},
      {"recipient with a control character",
       kSender,
       "ann\x1b@example.org",
       "Hi",
       ehloAuth,
       "smtp: invalid address \"ann\x1b@example.org\"",
       {}},
      {"line break in the recipient keeps its own error",
       kSender,
       "ann@example.org\r\nRCPT TO:<eve@example.com>",
       "Hi",
       ehloAuth,
       crLf,
       {}},
      {"password echoed by the server",
       kSender,
       "ann@example.com",
       "Hi",
       then({"535 5.7.8 bad credentials for " + std::string(kPassword), "501 ok", "221 bye"}),
       "535 5.7.8 bad credentials for xxxxx",
       {"EHLO localhost", auth, "*", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.replies);
    useServer(server.Host(), server.Port());
    config::Config.EmailSMTP.FromAddress = c.from;
    Lines before = logged();
    EXPECT_EQ(send(c.to, c.subject, "Line 1"), Fail(c.error));
    EXPECT_TRUE(server.WaitForClose(10s));
    EXPECT_EQ(server.Connections(), c.sent.empty() ? 0 : 1);
    EXPECT_EQ(server.Lines(), c.sent);
    Lines lines = logged();
    ASSERT_EQ(lines.size(), before.size() + 1);
    EXPECT_TRUE(lines.back().ends_with(lineFor(log::Level::Error, "smtp error: " + c.error)))
        << lines.back();
  }
  for (const auto& line : logged()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace tidewell::services
