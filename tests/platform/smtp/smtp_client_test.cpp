/*
 * Drives SendMail over loopback connections, against a server that plays a fixed script and
 * against aiosmtpd, and checks the returned Status along with what the server saw. The dialogue
 * tests go through send(), which runs the coroutine on a pooled io context and blocks the test
 * thread until it ends. A scripted server gives its replies in order, so a script and the list of
 * lines expected from the client have to change together. EncodeData is checked on its own,
 * without a connection.
 */
#include "platform/smtp/smtp_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "platform/runtime/io_pool.hpp"
#include "support/smtp_peers.hpp"
#include "support/test_certs.hpp"

namespace tidewell::platform::smtp {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;
using testing::Certs;
using testing::ScriptedSmtpServer;
using Lines = std::vector<std::string>;

// Turns the coroutine into a blocking call: use_future makes co_spawn return a future, which the
// test thread waits on while a pool context runs the dialogue. An exception that escapes SendMail
// is rethrown by get() and fails the calling test.
Status send(std::string addr, std::optional<PlainAuth> auth, std::vector<std::string> to,
            std::string msg, Options options = {}, std::string from = "user@example.com") {
  auto done = boost::asio::co_spawn(platform::NextIoContext(),
                                    SendMail(std::move(addr), std::move(auth), std::move(from),
                                             std::move(to), std::move(msg), std::move(options)),
                                    boost::asio::use_future);
  // Bounds the wait so that a hung dialogue fails one test instead of blocking the whole binary.
  // The limits that tests set on a dialogue have to stay below these 60 s to be seen.
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "SendMail did not finish";
    return Fail("unfinished");
  }
  return done.get();
}

// The host given here is the one the login is bound to. It has to match the host part of the
// address dialled, or the client refuses to log in, as the "login bound to another host" row
// shows.
PlainAuth credentials(std::string host) { return {"", "user@example.com", "pw", std::move(host)}; }

// In these replies a hyphen after the code means that more lines follow, and a space marks the
// last line.
const char kGreeting[] = "220 localhost ESMTP ready";
const char kEhloAuth[] = "250-localhost\n250-8BITMIME\n250 AUTH PLAIN LOGIN";
// Lists no AUTH: the client must upgrade first and then learn the login methods from a second
// EHLO.
const char kEhloTls[] = "250-localhost\n250-STARTTLS\n250 8BITMIME";
const char kAuthLine[] = "AUTH PLAIN AHVzZXJAZXhhbXBsZS5jb20AcHc=";  // "\0user@example.com\0pw"
const char kMessage[] = "Subject: Hi\n\nLine 1";
// What kMessage becomes on the wire: bare LFs turn into CR LF, the unfinished last line is
// completed, and a line with a single dot ends the data.
const char kBlock[] = "Subject: Hi\r\n\r\nLine 1\r\n.\r\n";

// LF, CR LF and a lone CR each end a line, a dot that starts a line is doubled, and a missing
// final line end is added before the closing dot line. Take "a\n\r.\r\n": LF ends "a", the lone CR
// ends an empty line, and the dot now starts a line and becomes "..". A text that already ends in
// a line break gets no second one, and an empty text yields just the closing line.
TEST(SmtpEncodeData, LineEndsAndTransparency) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Line 1", "Line 1\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},          // a lone CR ends a line too
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},  // lone CR, then CR LF
      {"a\r.\rQUIT", "a\r\n..\r\nQUIT\r\n.\r\n"},  // no early end, no smuggled command
      {"a\n\r.\r\n", "a\r\n\r\n..\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
      {".x", "..x\r\n.\r\n"},
      {".", "..\r\n.\r\n"},  // cannot end the data early
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
      {"a\r.b", "a\r\n..b\r\n.\r\n"},
      {"a.\n b", "a.\r\n b\r\n.\r\n"},
      {"", ".\r\n"},
  };
  // PrintToString escapes control characters, so a failure message shows which CR or LF the row is
  // about.
  for (const auto& c : cases) EXPECT_EQ(EncodeData(c.in), c.want) << ::testing::PrintToString(c.in);
}

// The dialogue against a server that plays a script, one row per branch: what the client
// returns and every line it sent.
TEST(SmtpDialogue, ScriptedBranches) {
  struct Case {
    const char* name;
    Lines replies;
    Status want;
    Lines sent;
    std::string host = "127.0.0.1";
    // Generous by default, so that a slow machine does not fail rows about other branches. The
    // silent rows lower it to 300 ms because they have to wait it out.
    std::chrono::milliseconds replyTimeout = 20s;
  };
  // The BODY parameter is expected because the EHLO reply lists 8BITMIME. After a fallback to HELO
  // no extensions are known, so that row spells out a MAIL line without it.
  const std::string mailLine = "MAIL FROM:<user@example.com> BODY=8BITMIME";
  const std::string rcptLine = "RCPT TO:<ann@example.com>";
  // The first reply is the greeting. Each later one answers one line from the client, with the
  // data block counting as a single line. A refused login is cancelled with "*" and followed by
  // QUIT, while a refusal from MAIL onwards ends the dialogue without QUIT. A multi-line refusal
  // keeps the code of its first line and drops the later ones, so "550-5.7.1 first line" and "550
  // 5.7.1 second line" become "550 5.7.1 first line\n5.7.1 second line". A reply whose code
  // changes midway counts as a failed EHLO, hence the HELO after it.
  const Case cases[] = {
      {"local host may log in without TLS; 251 is a recipient accepted",
       {kGreeting, kEhloAuth, "235 2.7.0 ok", "250 ok", "251 will forward", "354 go", "250 queued",
        "221 bye"},
       Status{},
       {"EHLO localhost", kAuthLine, mailLine, rcptLine, "DATA", kBlock, "QUIT"}},
      {"EHLO refused: HELO, then no TLS, no login, no BODY parameter",
       {kGreeting, "502 5.5.1 no EHLO here", "250 hello", "250 ok", "250 ok", "354 go",
        "250 queued", "221 bye"},
       Status{},
       {"EHLO localhost", "HELO localhost", "MAIL FROM:<user@example.com>", rcptLine, "DATA",
        kBlock, "QUIT"}},
      {"EHLO and HELO refused",
       {kGreeting, "502 no", "502 5.5.1 no HELO either"},
       Fail("502 5.5.1 no HELO either"),
       {"EHLO localhost", "HELO localhost"}},
      {"no STARTTLS on a remote host: QUIT, credentials kept",
       {kGreeting, kEhloAuth, "221 bye"},
       Fail("unencrypted connection"),
       {"EHLO localhost", "QUIT"},
       "127.0.0.2"},
      {"EHLO refused by a remote host: HELO, then QUIT, nothing sent in clear",
       {kGreeting, "502 5.5.1 no EHLO here", "250 hello", "221 bye"},
       Fail("unencrypted connection"),
       {"EHLO localhost", "HELO localhost", "QUIT"},
       "127.0.0.2"},
      {"no AUTH offered",
       {kGreeting, "250-localhost\n250 8BITMIME"},
       Fail("smtp: server doesn't support AUTH"),
       {"EHLO localhost"}},
      {"credentials refused: cancel and QUIT",
       {kGreeting, kEhloAuth, "535 5.7.8 bad credentials", "501 5.5.2 cancelled", "221 bye"},
       Fail("535 5.7.8 bad credentials"),
       {"EHLO localhost", kAuthLine, "*", "QUIT"}},
      {"challenge after PLAIN: cancel and QUIT",
       {kGreeting, kEhloAuth, "334 ", "501 5.5.2 cancelled", "221 bye"},
       Fail("unexpected server challenge"),
       {"EHLO localhost", kAuthLine, "*", "QUIT"}},
      {"multi-line refusal of the sender",
       {kGreeting, kEhloAuth, "235 ok", "550-5.7.1 first line\n550 5.7.1 second line"},
       Fail("550 5.7.1 first line\n5.7.1 second line"),
       {"EHLO localhost", kAuthLine, mailLine}},
      {"recipient refused",
       {kGreeting, kEhloAuth, "235 ok", "250 ok", "550 5.1.1 no such user"},
       Fail("550 5.1.1 no such user"),
       {"EHLO localhost", kAuthLine, mailLine, rcptLine}},
      {"DATA refused",
       {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "554 5.5.1 no valid recipients"},
       Fail("554 5.5.1 no valid recipients"),
       {"EHLO localhost", kAuthLine, mailLine, rcptLine, "DATA"}},
      {"message refused",
       {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go", "552 5.3.4 too big"},
       Fail("552 5.3.4 too big"),
       {"EHLO localhost", kAuthLine, mailLine, rcptLine, "DATA", kBlock}},
      {"QUIT not answered with 221",
       {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go", "250 queued",
        "500 5.5.2 what?"},
       Fail("500 5.5.2 what?"),
       {"EHLO localhost", kAuthLine, mailLine, rcptLine, "DATA", kBlock, "QUIT"}},
      {"STARTTLS refused",
       {kGreeting, kEhloTls, "454 4.7.0 TLS not available"},
       Fail("454 4.7.0 TLS not available"),
       {"EHLO localhost", "STARTTLS"}},
      {"greeting refused", {"554 5.3.2 no service"}, Fail("554 5.3.2 no service"), {}},
      {"malformed greeting", {"hello"}, Fail("smtp: malformed server reply \"hello\""), {}},
      {"code changes inside a multi-line reply",
       {kGreeting, "250-localhost\n251 AUTH PLAIN", "502 no"},
       Fail("502 no"),
       {"EHLO localhost", "HELO localhost"}},
      {"overlong reply line",
       {"220 " + std::string(5000, 'x')},
       Fail("smtp: server reply line too long"),
       {}},
      {"silent server",
       {ScriptedSmtpServer::kSilent},
       Fail("smtp: timeout waiting for server reply"),
       {},
       "127.0.0.1",
       300ms},
      {"server falls silent after MAIL",
       {kGreeting, kEhloAuth, "235 ok", ScriptedSmtpServer::kSilent},
       Fail("smtp: timeout waiting for server reply"),
       {"EHLO localhost", kAuthLine, mailLine},
       "127.0.0.1",
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.replies, c.host);
    Options options;
    options.replyTimeout = c.replyTimeout;
    auto err = send(server.Address(), credentials(c.host), {"ann@example.com"}, kMessage, options);
    EXPECT_EQ(err, c.want);
    // Several rows end without QUIT, so the close itself has to be checked. Waiting for it before
    // reading the lines also gives the server time to record what was still in transit when send()
    // returned.
    EXPECT_TRUE(server.WaitForClose(10s)) << "connection left open";
    EXPECT_EQ(server.Lines(), c.sent);
    // The fallback from EHLO to HELO and the failure paths must stay on the one connection; a
    // silent reconnect would show up here.
    EXPECT_EQ(server.Connections(), 1);
  }
}

// What each failure shows about the message: nothing taken before the data's end went out
// (or after a 4xx reply), unknown once it went out without a reply, known taken after 250.
TEST(SmtpDialogue, FailuresTellWhetherTheMessageCanHaveBeenTaken) {
  struct Case {
    const char* name;
    Lines replies;
    Outcome want;
  };
  // Script entries that take the place of a reply: the server closes the connection or stops
  // answering at that point.
  const char* kClose = ScriptedSmtpServer::kClose;
  const char* kSilent = ScriptedSmtpServer::kSilent;
  // The last entry of each script decides the outcome. The two recipient rows differ in the reply
  // code alone: 451 gives notDelivered, 550 gives unjudged. Once "354 go" has let the data out,
  // silence or a close gives unknown, yet a 451 in the same place is an answer and gives
  // notDelivered again.
  const Case cases[] = {
      {"greeting 421", {"421 4.3.2 shutting down"}, Outcome::notDelivered},
      {"recipient 451", {kGreeting, kEhloAuth, "235 ok", "250 ok", "451 4.3.0 later"},
       Outcome::notDelivered},
      {"closed after MAIL", {kGreeting, kEhloAuth, "235 ok", kClose}, Outcome::notDelivered},
      {"silent after MAIL", {kGreeting, kEhloAuth, "235 ok", kSilent}, Outcome::notDelivered},
      {"message 451", {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go", "451 later"},
       Outcome::notDelivered},
      {"recipient 550", {kGreeting, kEhloAuth, "235 ok", "250 ok", "550 5.1.1 no such user"},
       Outcome::unjudged},
      {"silent after the data", {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go",
                                 kSilent},
       Outcome::unknown},
      {"closed after the data", {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go",
                                 kClose},
       Outcome::unknown},
      {"closed after the message was taken",
       {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go", "250 queued", kClose},
       Outcome::unjudged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.replies);
    Options options;
    options.replyTimeout = 300ms;
    auto err = send(server.Address(), credentials("127.0.0.1"), {"ann@example.com"}, kMessage,
                    options);
    // Stops the test if the send succeeded, because error() may be read only on a failed Status.
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().outcome, c.want) << err.error();
  }
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read before the acceptor
  // closes; after that nothing listens there and a connect is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto refused = send(closed, credentials("127.0.0.1"), {"ann@example.com"}, kMessage);
  ASSERT_FALSE(refused);
  // With no connection there was no dialogue, so the message cannot have been taken.
  EXPECT_EQ(refused.error().outcome, Outcome::notDelivered);
}

// A server that answers every line, slowly: each reply within the per-reply limit, the whole
// dialogue past the overall one, which ends it.
TEST(SmtpDialogue, TheWholeDialogueHasALimit) {
  const Lines script = {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go",
                        "250 queued", "221 bye"};
  ScriptedSmtpServer slow(script);
  // Eight replies at 150 ms each add up to about 1200 ms, over the limit of 500 ms but far below
  // the 5 s allowed per reply. The cut falls around the fourth reply, the one to MAIL, before any
  // data is sent, which is why the outcome is notDelivered.
  slow.SetReplyDelay(150ms);
  Options options;
  options.replyTimeout = 5s;
  options.totalTimeout = 500ms;
  auto cut = send(slow.Address(), credentials("127.0.0.1"), {"ann@example.com"}, kMessage, options);
  EXPECT_EQ(cut, Fail("smtp: timeout, the dialogue took longer than 500 ms"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().outcome, Outcome::notDelivered);
  EXPECT_TRUE(slow.WaitForClose(10s));

  options.totalTimeout = 5s;  // the same server within a larger limit delivers
  EXPECT_EQ(send(slow.Address(), credentials("127.0.0.1"), {"ann@example.com"}, kMessage, options),
            Status{});
  // Pins the default by value. It could not be observed through send(), which gives up after 60 s.
  EXPECT_EQ(Options{}.totalTimeout, 120s);
}

// A CR or LF inside an address would end the MAIL or RCPT line early and turn the rest into a
// command of its own; the second row would add eve as a recipient. The third row puts the bad
// address last, so checking the first recipient is not enough.
TEST(SmtpDialogue, LineBreaksInAddressesFailBeforeConnecting) {
  ScriptedSmtpServer server({kGreeting});
  const std::pair<std::string, Lines> cases[] = {
      {"user@example.com\r", {"ann@example.com"}},
      {"user@example.com", {"ann@example.com\nRCPT TO:<eve@example.com>"}},
      {"user@example.com", {"ann@example.com", "bob@example.com\r\n"}},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(send(server.Address(), credentials("127.0.0.1"), to, kMessage, {}, from),
              Fail("smtp: A line must not contain CR or LF"));
  }
  EXPECT_EQ(server.Connections(), 0);
}

// A port number beyond 65535 names no port; taken modulo 65536 it would reach the server
// below, which must see no connection.
TEST(SmtpDialogue, PortsOutOfRangeFailBeforeConnecting) {
  // Holds a complete delivery, which the rejected addresses must leave untouched for the valid
  // send at the end.
  ScriptedSmtpServer server(
      {kGreeting, kEhloAuth, "235 ok", "250 ok", "250 ok", "354 go", "250 ok", "221 bye"});
  const unsigned port = server.Port();
  // With port 2525 the first row dials 68061, which a cut to 16 bits would turn back into 2525.
  // The other rows cover a larger multiple, the bracketed form, the first number out of range, and
  // leading zeros in front of a number that is too big.
  const std::string cases[] = {
      "127.0.0.1:" + std::to_string(port + 65536),
      "127.0.0.1:" + std::to_string(port + 4 * 65536),
      "[127.0.0.1]:" + std::to_string(port + 65536),
      "127.0.0.1:65536",
      "127.0.0.1:0000" + std::to_string(port + 65536),
  };
  for (const auto& addr : cases) {
    EXPECT_EQ(send(addr, credentials("127.0.0.1"), {"ann@example.com"}, kMessage),
              Fail("smtp: invalid port in address \"" + addr + "\""));
  }
  // Has to come before the valid send below, which raises the count to 1.
  EXPECT_EQ(server.Connections(), 0);
  // Leading zeros still name the port itself.
  EXPECT_EQ(send("127.0.0.1:00" + std::to_string(port), credentials("127.0.0.1"),
                 {"ann@example.com"}, kMessage),
            Status{});
  EXPECT_EQ(server.Connections(), 1);
}

TEST(SmtpDialogue, ConnectionRefused) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto err = send(addr, credentials("127.0.0.1"), {"ann@example.com"}, kMessage);
  ASSERT_FALSE(err);
  // The text holds the address as the caller wrote it, followed by the system's message for the
  // error.
  EXPECT_EQ(err.error().message, "dial " + addr + ": Connection refused");
}

// STARTTLS against the scripted server: the certificate must chain to a trusted root and
// name the host; the login is bound to the host the client connected to.
TEST(SmtpDialogue, StartTlsChecksServerAndLoginHost) {
  struct Case {
    const char* name;
    // bind is where the server listens and connect is the host the client dials, which the
    // certificate must name. authHost is the host the login is bound to.
    std::string bind, connect, caFile, authHost;
    std::string error;  // contained in the returned text
    // Empty marks a row whose TLS handshake is expected to fail; the check at the end of the loop
    // branches on it.
    Lines sent;
  };
  // EHLO is repeated after the upgrade because what the server announced in clear no longer
  // counts. There is no AUTH line: the client compares the login's host itself and quits without
  // sending the password.
  const Lines upgradedThenQuit = {"EHLO localhost", "STARTTLS", "EHLO localhost", "QUIT"};
  const Case cases[] = {
      {"login bound to another host", "127.0.0.1", "localhost", Certs().caPem, "smtp.example.com",
       "wrong host name", upgradedThenQuit},
      {"untrusted issuer",
       "127.0.0.1",
       "127.0.0.1",
       Certs().otherCaPem,
       "127.0.0.1",
       "unable to get local issuer certificate",
       {}},
      {"certificate for another address",
       "127.0.0.2",
       "127.0.0.2",
       Certs().caPem,
       "127.0.0.2",
       "IP address mismatch",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One script serves every row; the entries after the 220 reply to STARTTLS are reached only
    // when the handshake succeeds.
    ScriptedSmtpServer server({kGreeting, kEhloTls, "220 2.0.0 go ahead", kEhloAuth, "221 bye"},
                              c.bind);
    Options options;
    options.caFile = c.caFile;
    // Built from c.connect instead of server.Address(), since the first row dials "localhost"
    // while the server is bound to 127.0.0.1.
    auto err = send(c.connect + ":" + std::to_string(server.Port()), credentials(c.authHost),
                    {"ann@example.com"}, kMessage, options);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message.find(c.error), std::string::npos) << err.error();
    EXPECT_TRUE(server.WaitForClose(10s));
    Lines sent = server.Lines();
    if (c.sent.empty()) {  // the handshake failed: nothing after STARTTLS
      EXPECT_TRUE(err.error().message.starts_with("tls: ")) << err.error();
      // EHLO, STARTTLS and the note the scripted server records for the failed handshake. A fourth
      // entry would mean the client went on talking.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[1], "STARTTLS");
      EXPECT_TRUE(sent[2].starts_with("<tls handshake failed")) << sent[2];
    } else {
      EXPECT_EQ(sent, c.sent);
    }
  }
}

// Full delivery to a real SMTP server with STARTTLS and AUTH PLAIN.
TEST(SmtpDelivery, StartTlsAndPlainLoginThroughAiosmtpd) {
  AiosmtpdServer server({.user = "user@example.com", .password = "pw"});
  // A name and an IP address are matched against different entries of a certificate, so both forms
  // are delivered to.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Options options;
    options.caFile = Certs().caPem;
    auto err =
        send(host + ":" + std::to_string(server.Port()), credentials(host),
             {"ann@example.com", "bob@example.com"}, "Subject: Dots\n\n.\n..x\r\nlast", options);
    EXPECT_EQ(err, Status{});
  }
  auto mails = server.Messages();
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& m : mails) {
    EXPECT_EQ(m.mailFrom, "user@example.com");
    EXPECT_EQ(m.mailOptions, Lines{"BODY=8BITMIME"});
    EXPECT_EQ(m.rcptTo, (Lines{"ann@example.com", "bob@example.com"}));
    // The lines "." and "..x" arrive as they were written, which shows that the dots added for
    // transport were removed again by the server. The bare LFs became CR LF and "last" got its
    // line end.
    EXPECT_EQ(m.data, "Subject: Dots\r\n\r\n.\r\n..x\r\nlast\r\n");
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.login, "user@example.com");
  }
}

// Without STARTTLS a local server still gets the login.
TEST(SmtpDelivery, PlainLoginWithoutTlsOnLocalAiosmtpd) {
  // With STARTTLS off the client meets a plain connection, which it accepts for a login because
  // the host is 127.0.0.1.
  AiosmtpdServer server({.starttls = false, .user = "user@example.com", .password = "pw"});
  EXPECT_EQ(send(server.Address(), credentials("127.0.0.1"), {"ann@example.com"}, kMessage),
            Status{});
  auto mails = server.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].tls);
  EXPECT_EQ(mails[0].login, "user@example.com");
  EXPECT_EQ(mails[0].data, "Subject: Hi\r\n\r\nLine 1\r\n");
}

// The server expects "other" while credentials() sends "pw". The trusted CA file is still needed,
// or the failure would come from TLS before the login. Only the code is compared, as the rest of
// the text is the server's own wording.
TEST(SmtpDelivery, AiosmtpdRefusesWrongPassword) {
  AiosmtpdServer server({.user = "user@example.com", .password = "other"});
  Options options;
  options.caFile = Certs().caPem;
  auto err =
      send(server.Address(), credentials("127.0.0.1"), {"ann@example.com"}, kMessage, options);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message.starts_with("535 ")) << err.error();
  EXPECT_TRUE(server.Messages().empty());
}

}  // namespace
}  // namespace tidewell::platform::smtp
