// The HTTP/1.1 server against real clients on loopback: curl and raw sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_fixture.hpp"
#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Nothing is put between the port and `path`, so `path` has to bring its own leading slash, as in
// "/echo".
std::string url(const RunningServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

// The folder name carries the process id, so test processes running side by side don't meet in it.
// The folder is created on each call but the file is not, which lets a test ask for a path that
// must not exist yet. TempCleanup deletes the folder by the same "tw-h5-" name, so the two have to
// change together.
std::string tempPath(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("tw-h5-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

TEST(Http1, CurlRequestsGetWholeBodiesAndNormalHeaders) {
  // Port 0 style listeners differ per test, so the URL is built from the port the running server
  // reports and never from a fixed one.
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  auto plain =
      RunProcess({"curl", "-sS", "-i", "--max-time", "10", "-d", "payload", url(*s, "/echo")}, 15s);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("HTTP/1.1 200 OK"), std::string::npos) << plain.out;
  // The echo handler answers with the method, a space and the body: "POST " is 5 bytes and
  // "payload" 7, which makes 12. The declared length checked below is the request's own 7.
  EXPECT_NE(plain.out.find("Content-Length: 12\r\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\r\nDate: "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("X-Declared-Length: 7"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("X-Remote: 127.0.0.1:"), std::string::npos) << plain.out;
  // The blank line is part of the match, so the body has to start right after the header: a stray
  // chunk size or extra byte before "POST" would fail here.
  EXPECT_TRUE(plain.out.ends_with("\r\n\r\nPOST payload")) << plain.out;

  // A chunked upload of 6 MB arrives decoded and whole; the reply outgrows the send buffer.
  std::string big(6000000, 'x');
  // The explicit header makes curl send chunks instead of a Content-Length, and "@-" makes it read
  // the body from standard input, which is where `big` goes. A body of 6 MB would not fit on a
  // command line.
  auto chunked = RunProcess({"curl", "-sS", "--max-time", "10", "-H", "Transfer-Encoding: chunked",
                             "--data-binary", "@-", url(*s, "/echo")},
                            15s, big);
  ASSERT_EQ(chunked.status, 0) << chunked.err;
  EXPECT_EQ(chunked.out, "POST " + big);
}

TEST(Http1, HeadAndPipelinedRequestsShareOneConnection) {
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  auto c = RawClient::Tcp(s->Port());
  // Both requests leave in one write, so the second may already be in the server's hands while it
  // answers the first. It must be kept for the next round, not dropped with the first request's
  // buffer.
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string head = c.ReadResponse(5s, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // A HEAD reply declares the length GET would have had, the 5 bytes of "hello", but sends none of
  // them. A reader going by Content-Length alone would wait for them and eat the start of the next
  // reply.
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "HEAD answered with a body: " << head;
  std::string get = c.ReadResponse(5s);
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  // The trailing space matters: with an empty body the echo is just the method and the space.
  EXPECT_TRUE(get.ends_with("GET ")) << get;

  // Back from idle: a request that arrives in pieces, then two in one segment.
  std::this_thread::sleep_for(50ms);
  // The cut falls inside the field name "Content-Length". The next piece ends the header and
  // brings "ab", half of the 4 body bytes, and the last piece brings "cd". The pauses make it
  // likely that the server reads the pieces separately, so the parser has to resume in the middle
  // of a name and in the middle of a body.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("cd"));
  std::string pieces = c.ReadResponse(5s);
  EXPECT_TRUE(pieces.ends_with("POST abcd")) << pieces;
  std::this_thread::sleep_for(50ms);
  // Two requests in one write again, but this time they reach a connection that was waiting idle,
  // so the read that ends the wait can bring more than one request.
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    std::string r = c.ReadResponse(5s);
    EXPECT_TRUE(r.ends_with("GET ")) << i << ": " << r;
  }
}

// Empty lines before a request line are skipped: a client that ends a body with CRLF
// keeps its next pipelined request, and one that sends only CRLF has sent no request.
TEST(Http1, EmptyLinesBeforeARequestAreSkipped) {
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  auto c = RawClient::Tcp(s->Port());
  // Content-Length 2 covers only "ab". The CRLF behind it belongs to neither request, and taking
  // it for the GET's request line would turn a valid request into a malformed one.
  ASSERT_TRUE(c.Send("\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab\r\n"
                     "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string post = c.ReadResponse(5s);
  EXPECT_TRUE(post.starts_with("HTTP/1.1 200 OK\r\n") && post.ends_with("POST ab")) << post;
  std::string get = c.ReadResponse(5s);
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n") && get.ends_with("GET ")) << get;
  // The CRLF alone, after a pause: no reply, and the connection still serves.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("\r\n"));
  // An empty string after the full 300 ms means that no reply came. The GET that follows tells
  // this apart from a connection the server has closed.
  EXPECT_EQ(c.ReadResponse(300ms), "");
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  get = c.ReadResponse(5s);
  EXPECT_TRUE(get.ends_with("GET ")) << get;
}

// A connection that keeps making requests: one larger than what its wait for the next
// request reads at once, and a reply far larger than the socket takes at once.
TEST(Http1, BusyConnectionTakesLongRequestsAndLongReplies) {
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  auto c = RawClient::Tcp(s->Port());
  // Three plain rounds first, so that the long request below meets a connection that has already
  // gone from one request to the next several times.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(c.ReadResponse(5s).ends_with("hello")) << i;
  }
  const std::string field(6000, 'f');
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: a\r\nX-Long: " + field + "\r\n\r\n"));
  std::string longRequest = c.ReadResponse(5s);
  // The handler adds up the lengths of the header values: 1 for Host's "a" and 6000 for X-Long. A
  // field cut short or read twice would change the sum of 6001.
  EXPECT_NE(longRequest.find("X-Header-Value-Bytes: 6001\r\n"), std::string::npos)
      << longRequest.substr(0, 300);

  std::string body(8 << 20, 'b');
  // One byte in each 4096 is a marker that depends on its offset: 'a' at 0, 'o' at 4096 (4096 % 26
  // is 14), 'c' at 8192. The markers are never 'b', since their distance from 'a' is even. A block
  // lost, repeated or swapped with its neighbour therefore shows up in the comparison, which it
  // would not in a body of equal bytes.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string big = c.ReadResponse(20s);
  // The 5 extra bytes are the echo's "POST " prefix: 8,388,608 bytes in give 8,388,613 out.
  std::string expectedHead = "Content-Length: " + std::to_string(body.size() + 5) + "\r\n";
  auto headEnd = big.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << big.substr(0, 300);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 200 OK\r\n")) << big.substr(0, 300);
  // The slice runs 2 bytes past `headEnd` to keep the line end of the last header field. Without
  // it the expected line, which ends in CRLF, could not match if Content-Length came last.
  EXPECT_NE(big.substr(0, headEnd + 2).find(expectedHead), std::string::npos)
      << big.substr(0, headEnd);
  // The strings are compared inside EXPECT_TRUE, so a mismatch prints the short message and not
  // two bodies of 8 MiB.
  EXPECT_TRUE(big.substr(headEnd + 4) == "POST " + body) << "reply body differs";

  // The long reply must be finished exactly at its last byte. Anything left over in either
  // direction would spoil this next exchange on the same connection.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse(5s).ends_with("hello")) << "connection unusable after a long reply";
}

TEST(Http1, UnixSocketServesAndNamesTheClient) {
  std::string path = tempPath("unix-serve.sock");
  // Listening on a path that already exists is refused, as AddressesAndErrors shows, so a leftover
  // from an earlier process with the same id has to go first.
  fs::remove(path);
  auto l = hs::Listener::ListenUnix(path);
  ASSERT_TRUE(l) << l.error();
  auto s = StartServer(*l, {}, TestHandler{}.Get());
  // curl connects to the socket file. The host in the URL only fills the Host field and is not
  // looked up.
  auto r = RunProcess(
      {"curl", "-sS", "-i", "--max-time", "10", "--unix-socket", path, "http://localhost/echo"},
      15s);
  ASSERT_EQ(r.status, 0) << r.err;
  // The client's end of a Unix socket has no name of its own, so there is no address to report and
  // "@" stands in its place.
  EXPECT_NE(r.out.find("X-Remote: @"), std::string::npos) << r.out;
  // The check below is only valid once Stop has returned, because the socket file goes away as
  // part of the shutdown.
  s->Stop(2s);
  EXPECT_FALSE(fs::exists(path)) << "socket file left behind after shutdown";
}

TEST(Http1, RefusedRequestsGetTheirStatusAndAClosedConnection) {
  phttp::ServerSettings settings;
  // Both caps are small so that short requests can pass them: 20,000 header bytes against 1000,
  // and a declared body of 1000 against 100.
  settings.maxHeaderSize = 1000;
  settings.maxBodySize = 100;
  auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
  // Some requests carry numbers that have to stay in step. The chunk size "200" is hexadecimal, so
  // it matches the 512 bytes behind it. The folded Content-Length of 31 is exactly the size of the
  // GET that follows: 20 bytes of request line, 9 of Host and 2 for the blank line. If one of
  // these texts changes, its number has to change too, or the case tests something else.
  struct Case {
    const char* name;
    std::string request;
    // Compared as a prefix of the reply, so a case may give the code alone, as the 413 ones do,
    // and leave the reason phrase open.
    std::string status;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header flood",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the cap", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked body over the cap",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
           std::string(512, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      // What follows a header with unusable framing is never served as a request of its own.
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Chunk lines and trailers that never end are cut off, not buffered.
      {"chunk extension that never ends",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" +
           std::string(60000, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"trailer that never ends",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n"
       "X-Trailer: " + std::string(60000, 't'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"no Host", "GET /echo HTTP/1.1\r\nX: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // A folded Content-Length would frame a body and let the request behind it through.
      {"folded Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 31\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the connection, so the cases cannot share one.
    auto client = RawClient::Tcp(s->Port());
    // The result is ignored on purpose: the server may refuse and close before a long request is
    // fully written, and a failed send is then part of the expected outcome.
    client.Send(c.request);
    auto reply = client.ReadUntilClosed(5s);
    ASSERT_TRUE(reply) << "connection not closed";
    EXPECT_TRUE(reply->starts_with(c.status)) << *reply;
    // The search starts at position 1 to step over the first reply's own status line. Another
    // match would mean that the bytes behind the refused request were answered as a second one.
    EXPECT_EQ(reply->find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << *reply;
  }
  // A request just under the header limit is fine, and the server still serves.
  auto ok = RawClient::Tcp(s->Port());
  // The header comes to 937 bytes: 16 for the request line, 9 for Host, 910 for X-Fill with its
  // name and line end, and 2 for the blank line. That leaves 63 bytes to the limit of 1000.
  ok.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(900, 'a') + "\r\n\r\n");
  EXPECT_TRUE(ok.ReadResponse(5s).starts_with("HTTP/1.1 200 OK"));
}

TEST(Http1, LongHeaderFieldsAreServedUpToTheHeaderLimit) {
  phttp::ServerSettings settings;
  // The limit applies to the header as a whole. Two fields of 450,000 bytes pass because together
  // with the other lines they stay below 1,000,000, while a single one of 1,100,000 does not.
  settings.maxHeaderSize = 1000000;
  auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
  struct Case {
    const char* name;
    std::size_t fieldBytes;
    int fields;
    std::string status;
  } cases[] = {
      {"65,534 bytes", 65534, 1, "HTTP/1.1 200 OK"},
      {"200 kB", 200000, 1, "HTTP/1.1 200 OK"},
      {"900 kB over two fields", 450000, 2, "HTTP/1.1 200 OK"},
      {"1.1 MB, over the limit", 1100000, 1, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RawClient::Tcp(s->Port());
    std::string fields;
    // When there are two fields they share the name "X", so the server also has to keep repeated
    // fields apart or joined without losing bytes.
    for (int i = 0; i < c.fields; ++i) fields += "X: " + std::string(c.fieldBytes, 'x') + "\r\n";
    client.Send("GET /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
    std::string reply = client.ReadResponse(10s);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    if (c.status.ends_with("OK")) {  // Host's "x" and the long values arrived whole
      // For the case with two fields this is 1 + 450,000 * 2 = 900,001. The count shows that the
      // values arrived whole, which the status alone would not.
      std::size_t values = 1 + c.fieldBytes * static_cast<std::size_t>(c.fields);
      EXPECT_NE(reply.find("X-Header-Value-Bytes: " + std::to_string(values) + "\r\n"),
                std::string::npos)
          << reply.substr(0, 400);
    }
  }
}

TEST(Http1, KeepAliveSwitch) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep-alive on" : "keep-alive off");
    phttp::ServerSettings settings;
    settings.keepAlive = keep;
    auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
    auto c = RawClient::Tcp(s->Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string first = c.ReadResponse(5s);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
    // Both sides are booleans, so this checks two things: the header is there when keep-alive is
    // off, and absent when it is on. HTTP/1.1 connections persist by default, so the server has to
    // announce the close.
    EXPECT_EQ(first.find("Connection: close") != std::string::npos, !keep) << first;
    if (keep) {
      c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_TRUE(c.ReadResponse(5s).starts_with("HTTP/1.1 200 OK"));
    } else {
      EXPECT_TRUE(c.ReadUntilClosed(5s)) << "connection stayed open";
    }
  }
}

TEST(Http1, TimeoutsCloseConnections) {
  // Slow client: one byte every 200 ms never completes its header within the read timeout.
  {
    phttp::ServerSettings settings;
    // The bytes come 200 ms apart, well within 600 ms. A limit that started again with each byte
    // would never fire, so this passes only if the time is measured over the header as a whole.
    settings.readTimeout = 600ms;
    auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
    auto c = RawClient::Tcp(s->Port());
    // The text has no closing blank line, so the header would stay incomplete even if all of it
    // were sent.
    std::string request = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 'z');
    bool cut = false;
    for (std::size_t i = 0; i < request.size() && !cut; ++i) {
      // A failed send means the server has already hung up, which ends the trickle early. A send
      // can still succeed just after the close, so the verdict is left to ReadUntilClosed below.
      if (!c.Send(std::string(1, request[i]))) cut = true;
      std::this_thread::sleep_for(200ms);
      if (i > 25) break;  // 5 s of trickling: far beyond the limit
    }
    EXPECT_TRUE(c.ReadUntilClosed(3s)) << "slow client not cut off";
    // Others are still served.
    auto other = RunProcess({"curl", "-sS", "--max-time", "10", url(*s, "/")}, 15s);
    EXPECT_EQ(other.out, "hello");
  }
  // Idle limit between requests: the idle timeout, or the read timeout when there is none.
  struct IdleCase {
    // Zero means no limit of that kind. The second pair thus has only a read timeout, which then
    // has to bound the idle time as well.
    std::chrono::milliseconds idle, read;
  } idleCases[] = {{300ms, 0ms}, {0ms, 300ms}};
  for (auto ic : idleCases) {
    phttp::ServerSettings settings;
    settings.idleTimeout = ic.idle;
    settings.readTimeout = ic.read;
    auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
    auto silent = RawClient::Tcp(s->Port());  // never sends a byte
    // Idle after one request, and after a second one (which waits in another way).
    auto c = RawClient::Tcp(s->Port());
    // All three connections are open before the first request is sent, and they go quiet after
    // zero, one and two exchanges. Each of these states needs its own running timer.
    auto busy = RawClient::Tcp(s->Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse(5s).starts_with("HTTP/1.1 200"));
    for (int i = 0; i < 2; ++i) {
      busy.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_TRUE(busy.ReadResponse(5s).starts_with("HTTP/1.1 200"));
    }
    EXPECT_TRUE(c.ReadUntilClosed(5s)) << "idle connection kept open";
    EXPECT_TRUE(busy.ReadUntilClosed(5s)) << "idle connection kept open after two requests";
    EXPECT_TRUE(silent.ReadUntilClosed(5s)) << "silent connection kept open";
  }
  // Write limit: a handler slower than the write timeout gets its connection cut.
  {
    phttp::ServerSettings settings;
    settings.writeTimeout = 300ms;
    auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
    auto c = RawClient::Tcp(s->Port());
    // The handler takes five times the write timeout, and the 5 s wait below outlasts it. A server
    // that let the handler finish would be caught by the reply text it sends.
    c.Send("GET /slow?ms=1500 HTTP/1.1\r\nHost: a\r\n\r\n");
    auto reply = c.ReadUntilClosed(5s);
    ASSERT_TRUE(reply) << "connection not cut";
    // The cut comes before a byte of the reply is written, so the client sees a bare close and no
    // error status.
    EXPECT_EQ(*reply, "");
  }
}

TEST(Http1, HandlerFailureIsLoggedAndEndsTheExchange) {
  // Declared before the server, so it is destroyed after it and also covers what the server logs
  // while it goes down.
  LogCapture logs;
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  auto c = RawClient::Tcp(s->Port());
  c.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  auto reply = c.ReadUntilClosed(5s);
  ASSERT_TRUE(reply);
  // A handler that throws gets no error reply made for it: the connection just closes.
  EXPECT_EQ(*reply, "");
  // The client can see the close before the log line has been written, hence the wait. The address
  // checked below ties the failure to its client.
  ASSERT_TRUE(logs.WaitFor("boom", 2s));
  std::string text = logs.Text();
  EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << text;
}

TEST(Http1, ConnectionLimitHoldsBackFurtherClients) {
  auto listener = LoopbackListener();
  // The limit is set before the server starts, so there is no moment in which a second connection
  // could slip in.
  listener->Limit(1);
  auto s = StartServer(listener, {}, TestHandler{}.Get());
  auto first = RawClient::Tcp(s->Port());
  first.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(first.ReadResponse(5s).starts_with("HTTP/1.1 200"));
  // The final blank line is held back. This keeps the request unfinished, and the only slot taken,
  // for as long as the test needs.
  first.Send("GET / HTTP/1.1\r\nHost: a\r\n");  // a request in progress is never shed
  std::this_thread::sleep_for(50ms);
  auto second = RawClient::Tcp(s->Port());  // sits in the accept queue
  // The kernel completes the handshake for a queued connection, so being connected does not show
  // that the server has accepted it. Only the missing reply below does.
  ASSERT_TRUE(second.Connected());
  second.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(second.ReadResponse(700ms), "") << "second client served beside the first";
  first.Send("\r\n");
  EXPECT_TRUE(first.ReadResponse(5s).starts_with("HTTP/1.1 200"));
  first.Close();
  // The second client's request was sent long before. Freeing the slot is enough to get it
  // accepted and answered, with nothing more from the client.
  EXPECT_TRUE(second.ReadResponse(5s).starts_with("HTTP/1.1 200"));
}

// Silent connections filling the limit cannot lock working clients out: a new connection
// takes the slot of the one silent longest, and a request in progress is never shed.
TEST(Http1, AtTheLimitSilentConnectionsMakeRoom) {
  auto listener = LoopbackListener();
  // The partial request holds one of the 20 slots, so 19 silent connections fit beside it. From
  // the twentieth on, a newcomer gets in only if an older silent one is shed.
  listener->Limit(20);
  auto s = StartServer(listener, {}, TestHandler{}.Get());  // no read timeout
  auto partial = RawClient::Tcp(s->Port());
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\nHost: a\r\n"));
  // Gives the server time to read the partial header. Until it has, the connection looks as silent
  // as the rest and could be shed with them.
  std::this_thread::sleep_for(50ms);
  std::vector<RawClient> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(RawClient::Tcp(s->Port()));
    if (i == 0) std::this_thread::sleep_for(50ms);  // the first is the oldest silent one
  }
  for (int i = 0; i < 5; ++i) {
    auto probe = RawClient::Tcp(s->Port());
    ASSERT_TRUE(probe.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(probe.ReadResponse(5s).starts_with("HTTP/1.1 200")) << "probe " << i;
  }
  // The oldest silent connection was among those shed; the partial request still goes on.
  EXPECT_TRUE(silent.front().ReadUntilClosed(5s)) << "oldest silent connection kept";
  // The blank line that completes the request is sent only after the crowd and the probes have
  // passed, so the connection had to survive all the shedding.
  ASSERT_TRUE(partial.Send("\r\n"));
  EXPECT_TRUE(partial.ReadResponse(5s).ends_with("GET ")) << "the request in progress was lost";
  EXPECT_LE(s->server->OpenConnections(), 20u);
}

// Bodies being read count against one budget: past it the connection whose body waited
// longest for more is closed, and a body that passes it alone is refused with 503.
TEST(Http1, BufferedBodiesShareOneBudget) {
  phttp::ServerSettings settings;
  // At 1 MiB (1,048,576 bytes) a body, two take 2,097,152 and fit, while a third brings the sum to
  // 3,145,728 and passes 2,500,000. The test keeps its own pointer to the budget so that it can
  // read the usage at the end.
  settings.bodyBudget = std::make_shared<phttp::BodyBudget>(2'500'000);
  auto s = StartServer(LoopbackListener(), settings, TestHandler{}.Get());
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n";
  const std::string part(900000, 'p');
  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {  // 1 MiB taken each: the third passes the budget
    clients.push_back(RawClient::Tcp(s->Port()));
    ASSERT_TRUE(clients.back().Send(head + part));
    // The pauses put the clients in order of waiting time. The first has waited longest when the
    // third passes the budget, so it is the one to go.
    std::this_thread::sleep_for(100ms);
  }
  auto first = clients[0].ReadUntilClosed(5s);
  ASSERT_TRUE(first) << "the body idle longest was kept";
  EXPECT_EQ(*first, "");
  for (int i = 1; i < 3; ++i) {
    // These 100,000 bytes complete the declared 1,000,000. The two remaining clients finish
    // normally, which shows that closing the first was enough.
    ASSERT_TRUE(clients[i].Send(std::string(100000, 'q')));
    std::string reply = clients[i].ReadResponse(5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << i << ": " << reply.substr(0, 100);
    EXPECT_TRUE(reply.ends_with("POST " + part + std::string(100000, 'q'))) << i;
  }
  // Those are done and given back; one body larger than the budget is refused.
  auto alone = RawClient::Tcp(s->Port());
  // No other body is waiting now, so there is nothing to close in its favour. The request itself
  // is refused, and it gets a status where the shed connection got none.
  alone.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\n\r\n" +
             std::string(3000000, 'a'));
  auto refused = alone.ReadUntilClosed(5s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 503 Service Unavailable")) << refused->substr(0, 100);
  // Bodies that were finished, shed and refused must all have returned their share. A share that
  // stayed behind would shrink the budget for good.
  EXPECT_EQ(settings.bodyBudget->Used(), 0u);
}

TEST(Http1, ManyDroppedConnectionsLeaveTheServerServing) {
  auto s = StartServer(LoopbackListener(), {}, TestHandler{}.Get());
  for (int i = 0; i < 1000; ++i) {
    auto c = RawClient::Tcp(s->Port());
    // Half of the connections leave without a byte and half in the middle of a request line, since
    // the two end in different reads.
    if (i % 2) c.Send("GET / HTT");
  }
  auto r = RunProcess({"curl", "-sS", "--max-time", "10", url(*s, "/")}, 15s);
  EXPECT_EQ(r.out, "hello") << r.err;
  // Every dropped connection is gone again.
  for (int i = 0; i < 200 && s->server->OpenConnections() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The server learns of a close only when its pending read ends, so the loop above gives it up to
  // 2 s to catch up before the count has to be zero.
  EXPECT_EQ(s->server->OpenConnections(), 0u);
}

TEST(HttpGracefulShutdown, InFlightRequestFinishesAndIdleConnectionsClose) {
  // Kept in a variable, unlike in the other tests, because its counter of started handlers is read
  // below.
  TestHandler h;
  auto s = StartServer(LoopbackListener(), {}, h.Get());
  auto idle = RawClient::Tcp(s->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse(5s).starts_with("HTTP/1.1 200"));
  auto idleAfterTwo = RawClient::Tcp(s->Port());
  for (int i = 0; i < 2; ++i) {
    idleAfterTwo.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idleAfterTwo.ReadResponse(5s).starts_with("HTTP/1.1 200"));
  }

  auto busy = RawClient::Tcp(s->Port());
  busy.Send("GET /slow?ms=600 HTTP/1.1\r\nHost: a\r\n\r\n");
  // Four handlers have started once the slow one runs: one for `idle`, two for `idleAfterTwo` and
  // this one. Stopping earlier could find the slow request not yet in flight and test nothing.
  for (int i = 0; i < 500 && *h.started < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(*h.started, 4);

  // The 5 s of grace are far more than the 600 ms the handler needs, so the shutdown has to wait
  // for it and still succeed.
  auto result = s->Stop(5s);
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(s->result.get()) << "serving ended with an error";
  std::string reply = busy.ReadResponse(1s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // The client did not ask for a close. The header shows that the server adds it to a reply it
  // finishes while shutting down.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("slow done"));
  EXPECT_TRUE(idle.ReadUntilClosed(1s)) << "idle connection survived the shutdown";
  EXPECT_TRUE(idleAfterTwo.ReadUntilClosed(1s)) << "idle connection survived the shutdown";
  EXPECT_FALSE(RawClient::Tcp(s->Port()).Connected()) << "listener still accepting";
}

TEST(HttpGracefulShutdown, RequestOutlivingTheDeadlineFailsIt) {
  TestHandler h;
  auto s = StartServer(LoopbackListener(), {}, h.Get());
  auto busy = RawClient::Tcp(s->Port());
  busy.Send("GET /slow?ms=2000 HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 500 && *h.started < 1; ++i) std::this_thread::sleep_for(5ms);
  // The handler still has well over a second to run when the 200 ms are up, so the shutdown has to
  // report failure instead of waiting on.
  auto result = s->Stop(200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  // Zero grace with nothing active succeeds at once, also with idle keep-alive connections
  // (which are closed) and with a connection that never sent a byte.
  auto quiet = StartServer(LoopbackListener(), {}, h.Get());
  std::vector<RawClient> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(RawClient::Tcp(quiet->Port()));
    idle.back().Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idle.back().ReadResponse(5s).starts_with("HTTP/1.1 200"));
  }
  auto silent = RawClient::Tcp(quiet->Port());
  for (int i = 0; i < 200 && quiet->server->OpenConnections() < 4; ++i)
    std::this_thread::sleep_for(5ms);
  // Three idle connections and the silent one make 4. Accepting happens in the background, so
  // without this wait the shutdown could come before the silent one had been taken in.
  ASSERT_EQ(quiet->server->OpenConnections(), 4u);
  auto zero = quiet->Stop(0ms);
  EXPECT_TRUE(zero) << zero.error();
  for (auto& c : idle) EXPECT_TRUE(c.ReadUntilClosed(2s)) << "idle connection kept open";
  EXPECT_TRUE(silent.ReadUntilClosed(2s)) << "silent connection kept open";
}

TEST(HttpListeners, AddressesAndErrors) {
  // Port 0 lets the system choose a free port, which is why the tests read it back with Port().
  auto any = hs::Listener::ListenTcp("", 0);
  ASSERT_TRUE(any) << any.error();
  EXPECT_GT((*any)->Port(), 0);
  auto v6 = hs::Listener::ListenTcp("::1", 0);
  // A machine without IPv6 cannot listen on "::1", so its absence is accepted and only the text
  // form of the address is checked.
  if (v6) {
    EXPECT_EQ((*v6)->Address(), "[::1]:" + std::to_string((*v6)->Port()));
  }
  // The first listener holds the port on all IPv4 addresses, so the loopback address on the same
  // port is taken too.
  auto taken = hs::Listener::ListenTcp("127.0.0.1", (*any)->Port());
  ASSERT_FALSE(taken);
  // The first letter is left out so that both "Address" and "address" match.
  EXPECT_NE(taken.error().message.find("ddress already in use"), std::string::npos)
      << taken.error();
  // Ports end at 65535, so this one has to be refused before it is cut down to 16 bits, where
  // 70000 would become 4464.
  auto badPort = hs::Listener::ListenTcp("127.0.0.1", 70000);
  ASSERT_FALSE(badPort);
  EXPECT_NE(badPort.error().message.find("invalid port"), std::string::npos);

  std::string stale = tempPath("stale.sock");
  // An ordinary empty file is enough: binding a Unix socket fails on any path that already exists,
  // whatever is there.
  std::ofstream(stale) << "";
  auto refused = hs::Listener::ListenUnix(stale);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("ddress already in use"), std::string::npos)
      << refused.error();
  EXPECT_TRUE(fs::exists(stale)) << "a refused listen must not remove the file";
  // tempPath only composes the name, so "missing-dir" does not exist and the bind has no folder to
  // put the socket in.
  auto noDir = hs::Listener::ListenUnix(tempPath("missing-dir") + "/x/y.sock");
  EXPECT_FALSE(noDir);
  // Longer than a Unix socket address holds: an error like the others, nothing thrown.
  const std::string tooLong = tempPath(std::string(200, 'l') + ".sock");
  auto longPath = hs::Listener::ListenUnix(tooLong);
  ASSERT_FALSE(longPath);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // part after "bind: " is left open.
  EXPECT_EQ(longPath.error().message.rfind("listen unix " + tooLong + ": bind: ", 0), 0u)
      << longPath.error();
  EXPECT_FALSE(fs::exists(tooLong));
  (*any)->Close();
  if (v6) (*v6)->Close();
}

TEST(HttpListeners, ClosingReleasesAWaitingAccept) {
  auto listener = LoopbackListener();
  listener->Limit(1);
  auto s = StartServer(listener, {}, TestHandler{}.Get());
  auto holder = RawClient::Tcp(s->Port());  // takes the only slot
  holder.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(holder.ReadResponse(5s).starts_with("HTTP/1.1 200"));
  // The serving task is now waiting for a slot; shutting down must still end it.
  s->Stop(1s);
  // Waiting with a limit turns a serving task that never ends into a failed test instead of a
  // hang.
  EXPECT_EQ(s->result.wait_for(3s), std::future_status::ready);
}

TEST(HttpListeners, AcceptedConnectionsNameTheirPeerAndKeepTheSocketOptions) {
  auto listener = LoopbackListener();
  hs::Tcp::socket client(platform::NextIoContext());
  // This blocking connect returns before anything has called Accept, because the kernel completes
  // it and queues the connection for the coroutine below.
  client.connect({boost::asio::ip::make_address("127.0.0.1"), listener->Port()});
  std::promise<std::expected<hs::AcceptedConnection, boost::system::error_code>> done;
  auto accepted = done.get_future();
  boost::asio::co_spawn(
      listener->GetExecutor(),
      [&]() -> boost::asio::awaitable<void> { done.set_value(co_await listener->Accept()); },
      boost::asio::detached);
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  // What the server sees as the peer is the client's own local end, whose port the system chose at
  // connect time.
  EXPECT_EQ(conn->remoteAddress, "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  auto& sock = std::get<hs::Tcp::socket>(conn->socket);
  int fd = sock.native_handle();
  auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  // The values are in seconds: the first probe after 15 s of silence, then one each 15 s.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  // Close-on-exec keeps the socket out of programs this process starts. An inherited copy would
  // hold the connection open after the server had closed it.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  listener->Close();
}

TEST(HttpListeners, EveryPoolThreadAcceptsOntoItsOwnContextAndCloseEndsEveryLoop) {
  using Accepted = std::expected<hs::AcceptedConnection, boost::system::error_code>;
  auto listener = LoopbackListener();
  const unsigned loops = listener->AcceptLoops();
  ASSERT_EQ(loops, platform::IoThreadCount());
  // The coroutine outlives this call, so it copies `loop` but refers to the caller's promise. That
  // promise must stay in place until the accept has ended.
  const auto acceptOn = [&](unsigned loop, std::promise<Accepted>& done) {
    boost::asio::co_spawn(
        listener->LoopExecutor(loop),
        [&, loop]() -> boost::asio::awaitable<void> {
          auto r = co_await listener->Accept(loop);
          // Checked here, on the loop's thread: the socket belongs to this very context.
          if (r && (platform::CurrentIoThreadIndex() != static_cast<int>(loop) ||
                    std::get<hs::Tcp::socket>(r->socket).get_executor() !=
                        boost::asio::any_io_executor(
                            platform::IoContextAt(loop).get_executor())))
            r = std::unexpected(boost::asio::error::fault);
          // By now a connection taken on the wrong thread or tied to another context has been
          // turned into an error, so the caller's single check of the result covers placement too.
          done.set_value(std::move(r));
        },
        boost::asio::detached);
  };
  std::vector<hs::Tcp::socket> clients;
  // One connection and one accepting loop at a time: the result is awaited before the next round,
  // so no other loop is there to take the connection and each loop has to prove itself.
  for (unsigned i = 0; i < loops; ++i) {
    auto& client = clients.emplace_back(platform::NextIoContext());
    client.connect({boost::asio::ip::make_address("127.0.0.1"), listener->Port()});
    std::promise<Accepted> done;
    auto accepted = done.get_future();
    acceptOn(i, done);
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready) << "loop " << i;
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << "loop " << i << ": " << conn.error().message();
    EXPECT_EQ(conn->remoteAddress,
              "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  }
  // Every loop waits on an empty queue; closing must end each wait and stop listening.
  std::vector<std::promise<Accepted>> waits(loops);
  // The coroutines hold references into `waits`. The vector has its full size from the start and
  // must not grow while they run, or the references would dangle.
  for (unsigned i = 0; i < loops; ++i) acceptOn(i, waits[i]);
  // Lets the coroutines reach their wait. Closing sooner would test an accept on a closed listener
  // and not the waking of a waiting one.
  std::this_thread::sleep_for(50ms);
  auto closed = boost::asio::co_spawn(listener->GetExecutor(), listener->CloseAsync(),
                                      boost::asio::use_future);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  for (unsigned i = 0; i < loops; ++i) {
    auto f = waits[i].get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "loop " << i << " still waits";
    // An ended wait has to deliver an error, since no client connected after the last round.
    EXPECT_FALSE(f.get()) << "loop " << i;
  }
  hs::Tcp::socket late(platform::NextIoContext());
  boost::system::error_code ec;
  // The overload with `ec` reports the refusal as a value instead of throwing. The listener still
  // names its old port after closing, which makes this attempt possible.
  late.connect({boost::asio::ip::make_address("127.0.0.1"), listener->Port()}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST(HttpListeners, ConnectionsQueuedBeforeServingAreAllServed) {
  // The accept loop drains a queue of waiting connections in one go.
  auto listener = LoopbackListener();
  // These clients connect and send before a server exists. The kernel keeps the connections and
  // their request bytes until the accept loop starts, so it meets the whole queue at once.
  std::vector<RawClient> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(RawClient::Tcp(listener->Port()));
    ASSERT_TRUE(clients.back().Connected());
    clients.back().Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  auto s = StartServer(listener, {}, TestHandler{}.Get());
  int served = 0;
  // The replies are read in turn and counted, so a few lost connections show as a number below 300
  // instead of ending the test at the first one.
  for (auto& c : clients) served += c.ReadResponse(5s).starts_with("HTTP/1.1 200") ? 1 : 0;
  EXPECT_EQ(served, 300);
}

// Removes this process's temporary folder when the tests are done.
struct TempCleanup : ::testing::Environment {
  void TearDown() override {
    // With an error code the removal does not throw, and a run in which no test made the folder
    // passes quietly.
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("tw-h5-" + std::to_string(::getpid())), ec);
  }
};
// Runs during static initialization, so the environment is registered before the tests start. The
// framework takes ownership of the object and deletes it, so nothing here may do so.
const auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

}  // namespace
}  // namespace tidewell::testing
