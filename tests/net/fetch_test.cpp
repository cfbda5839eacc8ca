/*
 * Tests fetch and fetchUrl against loopback servers. One kind is a RawServer with a Recorder,
 * which keeps the raw bytes of each request and replies with a fixed response. The other is an
 * httplib-based HttpServer, used for routes, TLS and redirects. The helpers split a captured
 * request into header lines, so tests can compare the request line, one header, or the block of
 * headers the fetch code adds itself. Two local classes act as a forward proxy and as a server
 * that holds a request open. The tests cover request shape, URL handling, methods, cookies,
 * redirects, proxying, limits, cancellation, connection reuse and how failures map to
 * FetchErrorKind, canHeal and user messages.
 */
#include "net/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/cookies.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "support/raw_server.h"

namespace ravelkin {
namespace {

using test::HttpServer;
using test::RawServer;
using test::Recorder;
using test::TestCertificate;

// This builds a complete 200 reply whose Content-Length comes from the body size. Each extra
// header must already end in "\r\n".
std::string okResponse(const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

std::string local(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Only the head, up to the blank line, is split. For example, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"
// gives ["GET / HTTP/1.1", "Host: h"], and element 0 is always the request line.
std::vector<std::string> headLines(const std::string& request) {
  std::vector<std::string> lines;
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  for (size_t b = 0;;) {
    const size_t e = head.find("\r\n", b);
    // At the last line, substr with npos takes the rest of the head.
    lines.push_back(head.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) break;
    b = e + 2;
  }
  return lines;
}

// The request's header lines without those the HTTP stack may add on its own.
std::vector<std::string> blockLines(const std::string& request) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = headLines(request);
  // Starts at 1 to skip the request line.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string name = lines[i].substr(0, lines[i].find(':'));
    // Host, Connection and Accept-Encoding are left out, so the comparison covers only what the
    // fetch code sets.
    if (name != "Host" && name != "Connection" && name != "Accept-Encoding")
      out.push_back(lines[i]);
  }
  return out;
}

std::string headerValue(const std::string& request, const std::string& name) {
  for (const std::string& line : headLines(request)) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "<none>";
}

TEST(Fetch, SystemGetSendsTheExactRequest) {
  Recorder rec(okResponse("hello"));
  RawServer server(rec.handler());
  const std::string url = local(server.port(), "/Book/1.html?x=Y");
  const FetchResponse r = fetch({.url = url});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(rec.requests().size(), 1u);
  const std::string request = rec.requests()[0];
  EXPECT_EQ(headLines(request)[0], "GET /Book/1.html?x=Y HTTP/1.1");
  EXPECT_EQ(headerValue(request, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The vector comparison also checks the order in which the headers were sent.
  EXPECT_EQ(blockLines(request),
            (std::vector<std::string>{"User-Agent: " + std::string(kDefaultUserAgent),
                                      "Accept: */*", "Referer: " + url, "Accept-Language: zh-cn",
                                      "Content-Type: application/x-www-form-urlencoded"}));
  // sentHeaders lists the added headers without User-Agent, joined by "\r\n" with no trailing
  // separator.
  EXPECT_EQ(r.sentHeaders, "Accept: */*\r\nReferer: " + url +
                               "\r\nAccept-Language: zh-cn\r\nContent-Type: "
                               "application/x-www-form-urlencoded");
}

TEST(Fetch, OddUrlsConnectToTheirHostPortAndPath) {
  Recorder rec(okResponse("x"));
  RawServer server(rec.handler());
  const std::string to = ":127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url, connectTo, requestLine, host;
  } cases[] = {
      {"example.com/book/1.html", "example.com:80" + to, "GET /book/1.html HTTP/1.1",
       "example.com"},
      // "https" in the name means port 443, but without "https://" the request stays plain.
      {"httpsite.example/x", "httpsite.example:443" + to, "GET /x HTTP/1.1",
       "httpsite.example:443"},
      {"http://Example.com:8080", "example.com:8080" + to, "GET / HTTP/1.1", "example.com:8080"},
  };
  for (const Case& c : cases) {
    // connectTo sends the named host and port to the recorder, whatever name the URL uses.
    const FetchResponse r = fetch({.url = c.url, .connectTo = {c.connectTo}});
    EXPECT_TRUE(r.ok()) << c.url << ": " << r.error;
    const std::string request = rec.requests().back();
    EXPECT_EQ(headLines(request)[0], c.requestLine);
    EXPECT_EQ(headerValue(request, "Host"), c.host);
    EXPECT_EQ(headerValue(request, "Referer"), c.url);  // exactly as given
  }
}

TEST(Fetch, HttpsVerifiesTheCertificate) {
  TestCertificate cert;
  HttpServer server(cert);
  std::string seenPath;
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seenPath = req.path;
    res.set_content("secure", "text/plain");
  });
  server.start();
  // The URL's name example.com on port 443 is routed to the TLS server on loopback.
  const std::string to = "example.com:443:127.0.0.1:" + std::to_string(server.port());

  FetchResponse r =
      fetch({.url = "HTTPS://Example.COM/A/B", .caFile = cert.certFile, .connectTo = {to}});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "secure");
  EXPECT_EQ(seenPath, "/A/B");

  // Without caFile the server's certificate is not trusted, so the fetch fails and returns no
  // body.
  r = fetch({.url = server.url("/untrusted")});  // self-signed and not trusted
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());
}

TEST(Fetch, MethodsAndBodies) {
  Recorder rec(okResponse("done"));
  RawServer server(rec.handler());
  const std::string url = local(server.port(), "/p");

  // Method 1 sends a POST. Content-Length 7 is the byte count of "a=1&b=2".
  FetchResponse r = fetch({.url = url, .method = 1, .postText = "a=1&b=2"});
  std::string request = rec.requests().back();
  EXPECT_EQ(headLines(request)[0], "POST /p HTTP/1.1");
  EXPECT_EQ(headerValue(request, "Content-Length"), "7");
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "a=1&b=2");
  EXPECT_EQ(r.postBytes, "a=1&b=2");  // filled from the text

  // When both are given, postBytes is sent instead of postText. The embedded NUL survives because
  // the length 3 is passed explicitly.
  r = fetch({.url = url, .method = 1, .postText = "ignored", .postBytes = Bytes("x\0y", 3)});
  request = rec.requests().back();
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), Bytes("x\0y", 3));

  // Method numbers outside the handled ones fall back to GET.
  for (const int method : {7, -1}) {
    fetch({.url = url, .method = method, .postText = "nothing"});
    EXPECT_EQ(headLines(rec.requests().back())[0], "GET /p HTTP/1.1");
  }

  // Method 2 sends a HEAD. The body stays empty while the status is still reported.
  r = fetch({.url = url, .method = 2});
  EXPECT_EQ(headLines(rec.requests().back())[0], "HEAD /p HTTP/1.1");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.status, 200);
}

TEST(Fetch, UserAgentAndExtraHeaders) {
  Recorder rec(okResponse("ok"));
  RawServer server(rec.handler());
  const std::string url = local(server.port(), "/h");
  Text extra = "user-agent: Foo";
  Text returned;
  // With the positional form, extra is both input and output. It goes in as the caller's headers
  // and comes back as the full block that was sent. returned receives the response head.
  fetchUrl(url, 0, {}, nullptr, nullptr, &extra, &returned);
  const std::string request = rec.requests().back();
  EXPECT_EQ(headerValue(request, "user-agent"), "Foo");
  EXPECT_EQ(headerValue(request, "User-Agent"), "<none>");  // sent once, as the caller wrote it
  // The caller's lowercase user-agent line replaces the default one, and the remaining default
  // headers follow it.
  EXPECT_EQ(extra, "user-agent: Foo\r\nAccept: */*\r\nReferer: " + url +
                       "\r\nAccept-Language: zh-cn\r\nContent-Type: "
                       "application/x-www-form-urlencoded");
  // The returned head starts with the status line.
  EXPECT_EQ(returned.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(Fetch, ResponseCookiesAndSuppliedCookies) {
  processCookieJar().clear();
  // Set-Cookie is given in two different letter cases, and both must be recognised.
  Recorder rec(okResponse("c", "set-cookie: a=1; path=/\r\nSET-COOKIE: b=2\r\n"));
  RawServer server(rec.handler());
  const std::string url = local(server.port(), "/c");

  // An empty supplied cookie string sends no Cookie header. Returned cookies are gathered, and
  // both headers are reported as "Set-Cookie".
  FetchResponse r = fetch({.url = url, .cookies = Text()});
  EXPECT_EQ(r.returnedCookies, "a=1; b=2");
  EXPECT_EQ(*r.cookies, "a=1; b=2");
  EXPECT_NE(r.returnedHeaders.find("Set-Cookie: a=1"), std::string::npos);
  EXPECT_NE(r.returnedHeaders.find("Set-Cookie: b=2"), std::string::npos);
  EXPECT_EQ(r.returnedHeaders.find("set-cookie"), std::string::npos);
  EXPECT_EQ(r.returnedHeaders.find("SET-COOKIE"), std::string::npos);
  EXPECT_EQ(headerValue(rec.requests().back(), "Cookie"), "<none>");

  // The supplied cookies are sent exactly as given. In the merge the server's values come first
  // and replace names already present, so a=0 becomes a=1, b is added and x=9 keeps its place
  // after them.
  r = fetch({.url = url, .cookies = Text("x=9; a=0")});
  EXPECT_EQ(headerValue(rec.requests().back(), "Cookie"), "x=9; a=0");
  EXPECT_EQ(*r.cookies, "a=1; b=2; x=9");

  // Without merging, cookies stays as supplied while returnedCookies still reports what the server
  // set.
  r = fetch({.url = url, .cookies = Text("x=9"), .mergeReturnedCookies = false});
  EXPECT_EQ(r.returnedCookies, "a=1; b=2");
  EXPECT_EQ(*r.cookies, "x=9");

  // Requests that carried their own cookies left the process jar alone.
  fetch({.url = url});
  EXPECT_EQ(headerValue(rec.requests().back(), "Cookie"), "<none>");
}

TEST(Fetch, ProcessJarSendsBackWhatTheServerSet) {
  processCookieJar().clear();
  Recorder rec(okResponse("j", "Set-Cookie: sid=42; Path=/\r\n"));
  RawServer server(rec.handler());
  fetch({.url = local(server.port(), "/first")});
  // The jar was empty before the first reply arrived.
  EXPECT_EQ(headerValue(rec.requests().back(), "Cookie"), "<none>");
  fetch({.url = local(server.port(), "/second")});
  EXPECT_EQ(headerValue(rec.requests().back(), "Cookie"), "sid=42");
}

TEST(Fetch, Redirects) {
  HttpServer server;
  auto& routes = server.routes();
  routes.Get("/r1", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/r2");
    res.set_content("moved", "text/plain");
  });
  routes.Get("/r2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("end", "text/plain");
  });
  routes.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  routes.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  routes.Post("/form", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/r2", 303);
  });
  server.start();

  // The 302 to /r2 is followed, and finalUrl reports where the chain ended.
  FetchResponse r = fetch({.url = server.url("/r1")});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "end");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.finalUrl, server.url("/r2"));

  // With redirects forbidden, the 302 itself is returned together with its own body.
  r = fetch({.url = server.url("/r1"), .forbidRedirect = true});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");

  // A redirect to itself never settles, so the fetch fails with no body.
  r = fetch({.url = server.url("/loop")});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());

  // A redirect to a non-http scheme is refused.
  r = fetch({.url = server.url("/file")});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());

  r = fetch({.url = server.url("/form"), .method = 1, .postText = "a=1"});
  // /r2 has only a GET route, so reaching "end" shows the method changed after the 303.
  EXPECT_EQ(r.body, "end");  // continued as GET
}

// A forward proxy: answers plain requests itself (redirecting "/to-https" to `redirectTo`) and
// tunnels CONNECT requests to 127.0.0.1.
class Proxy {
 public:
  // The Location sent for any plain request whose line contains "/to-https".
  std::string redirectTo;
  RawServer::Handler handler() {
    return [this](int fd) {
      // Handlers run on server threads, so the request line is recorded under mutex_.
      const std::string request = test::readRequest(fd);
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      if (line.rfind("CONNECT ", 0) == 0) {
        // In "CONNECT host:port HTTP/1.1", stoi reads the digits after the first ':' and stops at
        // the space. The host part is ignored and the tunnel always goes to loopback.
        const int port = std::stoi(line.substr(line.find(':') + 1));
        const int upstream = test::connectLocal(port);
        // The 200 must reach the client before the tunnel starts, because the client waits for it
        // before it begins TLS.
        test::sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        test::pump(fd, upstream);
        ::close(upstream);
      } else if (line.find("/to-https") != std::string::npos) {
        test::sendAll(
            fd, "HTTP/1.1 302 Found\r\nLocation: " + redirectTo + "\r\nContent-Length: 0\r\n\r\n");
      } else {
        test::sendAll(fd, okResponse("via proxy"));
      }
    };
  }
  // Returns a copy taken under the lock, so the test can read while handler threads append.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Fetch, ProxyRuleForHttpAndHttps) {
  TestCertificate cert;
  HttpServer origin(cert);
  origin.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("origin", "text/plain");
  });
  origin.start();
  Proxy proxy;
  proxy.redirectTo = origin.url("/x");
  RawServer proxyServer(proxy.handler());
  const Text address = "127.0.0.1:" + std::to_string(proxyServer.port());

  // http: the proxy gets the absolute URL.
  FetchResponse r = fetch({.url = "http://127.0.0.1:9/page", .proxy = address});
  EXPECT_EQ(r.body, "via proxy");
  EXPECT_EQ(proxy.lines().back(), "GET http://127.0.0.1:9/page HTTP/1.1");

  // https: a bare address proxies everything, through a tunnel.
  r = fetch({.url = origin.url("/x"), .proxy = address, .caFile = cert.certFile});
  EXPECT_EQ(r.body, "origin") << r.error;
  EXPECT_EQ(proxy.lines().back(),
            "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");

  // An http request's proxy serves http only: its redirect to https goes direct.
  const size_t before = proxy.lines().size();
  // The proxy records a single line, the GET for /to-https. The https request after the redirect
  // did not CONNECT through it.
  r = fetch({.url = "http://127.0.0.1:9/to-https", .proxy = address, .caFile = cert.certFile});
  EXPECT_EQ(r.body, "origin") << r.error;
  EXPECT_EQ(proxy.lines().size(), before + 1);
}

TEST(Fetch, TransportFailuresGiveAnEmptyBodyAndAReason) {
  int closedPort;
  {
    // The server is destroyed at the end of the block, so its port no longer has a listener.
    RawServer gone([](int) {});
    closedPort = gone.port();
  }
  FetchResponse r = fetch({.url = local(closedPort, "/")});
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.status, 0);
  // The text form returns an empty string on failure.
  EXPECT_TRUE(fetchUrl(local(closedPort, "/")).empty());

  // A body shorter than its Content-Length is no page.
  RawServer shortBody([](int fd) {
    test::readRequest(fd);
    // The reply promises 100 bytes but sends 10, and then the handler returns.
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  r = fetch({.url = local(shortBody.port(), "/")});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());
}

TEST(Fetch, SizeLimitHoldsForChunkedBodies) {
  HttpServer server;
  server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // Each call writes 64 KiB until the offset reaches 4 MiB, which is 64 chunks. With no
    // Content-Length, the 1 MiB cap has to be enforced while the body is being read.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'z');
      if (offset < 4 * 1024 * 1024) {
        sink.write(chunk.data(), chunk.size());
      } else {
        sink.done();
      }
      return true;
    });
  });
  server.start();
  FetchRequest request{.url = server.url("/big")};
  request.limits.maxBodyBytes = 1024 * 1024;
  const FetchResponse r = fetch(request);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());
}

TEST(Fetch, StalledServerFails) {
  RawServer stalled([](int fd) {
    test::readRequest(fd);
    // Only 4 of the 100 promised bytes are sent. The recv then blocks, so the connection stays
    // open and silent.
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    char c;
    ::recv(fd, &c, 1, 0);  // hold the connection until the client or the server gives up
  });
  FetchRequest request{.url = local(stalled.port(), "/")};
  // One second without progress is enough to give up.
  request.limits.stallSeconds = 1;
  const FetchResponse r = fetch(request);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());
}

TEST(Fetch, CancelledFromAnotherThread) {
  RawServer silent([](int fd) {
    test::readRequest(fd);
    char c;
    ::recv(fd, &c, 1, 0);
  });
  std::stop_source stop;
  std::thread canceller([&] {
    while (silent.connections() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  const FetchResponse r = fetch({.url = local(silent.port(), "/"), .stop = stop.get_token()});
  canceller.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.body.empty());

  std::stop_source already;
  already.request_stop();
  // A token already stopped before the call also makes the fetch fail.
  EXPECT_FALSE(fetch({.url = local(silent.port(), "/"), .stop = already.get_token()}).ok());
}

// A keep-alive server that answers "/quick" at once and holds "/hold" (silent after the request)
// and "/trickle" (a head, then a byte every 20 ms) for a ten-second delay, which ends early only
// when the client closes the connection. It notes which came first.
class HoldingServer {
 public:
  // notYet lasts until a hold ends. The other two values record whether the client's close or the
  // ten-second delay ended it.
  enum class Held { notYet, closedByClient, delayOver };

  HoldingServer() : server_(handler()) {}
  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

  // Blocks until a held request has arrived.
  void waitUntilHolding() {
    std::unique_lock lock(mutex_);
    // holding_ is set by the handler just before the hold begins.
    changed_.wait(lock, [this] { return holding_; });
  }
  Held held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Blocks until the hold ended, by the client or by the delay.
  Held waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ != Held::notYet; });
    return held_;
  }

 private:
  // The loop serves several requests on one connection, so keep-alive can be observed. An empty
  // read means the client has closed the connection.
  RawServer::Handler handler() {
    return [this](int fd) {
      for (;;) {
        const std::string request = test::readRequest(fd);
        if (request.empty()) return;
        const std::string line = headLines(request)[0];
        if (line.find("/quick") != std::string::npos) {
          if (!test::sendAll(fd, okResponse("quick"))) return;
          continue;
        }
        const bool trickle = line.find("/trickle") != std::string::npos;
        // The head promises 1,000,000 bytes, and single bytes follow on each 20 ms poll timeout.
        if (trickle) test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        {
          std::lock_guard lock(mutex_);
          holding_ = true;
        }
        changed_.notify_all();
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!closed && std::chrono::steady_clock::now() < end) {
          pollfd p{fd, POLLIN, 0};
          // Readable data is discarded. A recv of zero or less means the client has closed, and a
          // failed trickle send counts the same way.
          if (::poll(&p, 1, 20) > 0) {
            char buf[256];
            closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
          } else if (trickle) {
            closed = !test::sendAll(fd, "x");
          }
        }
        {
          std::lock_guard lock(mutex_);
          // The outcome is recorded under the lock before waiters are woken. The handler then
          // returns, which ends the connection.
          held_ = closed ? Held::closedByClient : Held::delayOver;
        }
        changed_.notify_all();
        return;
      }
    };
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  Held held_ = Held::notYet;
  RawServer server_;  // last: its handlers use the members above until it is gone
};

TEST(FetchStop, AStopEndsAFetchTheServerIsHolding) {
  for (const std::string path : {"/hold", "/trickle"}) {
    HoldingServer server;
    std::stop_source stop;
    std::thread stopper([&] {
      // Waiting until the server is holding makes the stop arrive in the middle of the transfer.
      server.waitUntilHolding();
      stop.request_stop();
    });
    const FetchResponse r = fetch({.url = local(server.port(), path), .stop = stop.get_token()});
    // Read before any waiting, so it shows the state at the moment fetch returned.
    const HoldingServer::Held atReturn = server.held();
    stopper.join();
    EXPECT_EQ(r.errorKind, FetchErrorKind::cancelled) << path << ": " << textToUtf8(r.error);
    // The cancellation message is fixed text.
    EXPECT_EQ(r.error, test::gbk("已取消")) << path;
    EXPECT_TRUE(r.body.empty()) << path;
    // The fetch came back while the server still held it: it was not waiting out the delay.
    EXPECT_NE(atReturn, HoldingServer::Held::delayOver) << path;
    // And it let the connection go rather than leaving it open behind it.
    EXPECT_EQ(server.waitUntilHeld(), HoldingServer::Held::closedByClient) << path;
  }
}

TEST(FetchStop, AThreadKeepsItsConnectionAndDropsAStoppedOne) {
  HoldingServer server;
  std::thread worker([&] {
    for (int i = 0; i < 2; ++i) {
      const FetchResponse r = fetch({.url = local(server.port(), "/quick")});
      EXPECT_EQ(r.body, "quick") << textToUtf8(r.error);
    }
    // Two fetches from the same thread produced a single accepted connection.
    EXPECT_EQ(server.connections(), 1);  // the second request went over the first connection

    std::stop_source stop;
    std::thread stopper([&] {
      server.waitUntilHolding();
      stop.request_stop();
    });
    const FetchResponse held =
        fetch({.url = local(server.port(), "/hold"), .stop = stop.get_token()});
    stopper.join();
    EXPECT_EQ(held.errorKind, FetchErrorKind::cancelled);
    EXPECT_EQ(server.waitUntilHeld(), HoldingServer::Held::closedByClient);

    // The stopped request's connection is gone; the thread's next fetch makes a new one.
    const FetchResponse after = fetch({.url = local(server.port(), "/quick")});
    EXPECT_EQ(after.body, "quick") << textToUtf8(after.error);
    // A second connection appears only because the cancelled request's connection was not reused.
    EXPECT_EQ(server.connections(), 2);
  });
  worker.join();
}

TEST(Fetch, CompressedBodiesArriveDecoded) {
  // The gzip stream contains NUL bytes, so its length is passed explicitly rather than read up to
  // the first NUL.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00"
      "\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
      31);
  Recorder rec(
      okResponse(gz, "Content-Encoding: gzip\r\nContent-Type: text/html; charset=gbk\r\n"));
  RawServer server(rec.handler());
  const FetchResponse r = fetch({.url = local(server.port(), "/")});
  // The body arrives decoded, and the Content-Type passes through unchanged.
  EXPECT_EQ(r.body, "hello, gzip");
  EXPECT_EQ(r.contentType, "text/html; charset=gbk");
}

TEST(Fetch, ManyThreadsAtOnce) {
  HttpServer server;
  server.routes().Get(R"(/c/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("chapter " + req.matches[1].str(), "text/plain");
  });
  server.start();
  std::atomic<int> right{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    // Each request asks for its own number, w*100+i, so a reply mixed up between threads would not
    // match.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(w * 100 + i);
        if (fetch({.url = server.url("/c/" + n)}).body == "chapter " + n) ++right;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(right, 200);
}

// The Chinese message a user reads begins in Chinese: its first byte is a GBK lead byte.
bool startsInChinese(const Text& message) {
  // An empty message does not count.
  return !message.empty() && static_cast<unsigned char>(message[0]) >= 0x81;
}

TEST(FetchFailures, EachFailureCarriesItsKind) {
  TestCertificate cert;
  HttpServer server;
  auto& routes = server.routes();
  routes.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  routes.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  routes.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'z');
      // This streams 64 KiB chunks up to 2 MiB against the 1 MiB cap set in the case below.
      if (offset < 2 * 1024 * 1024) {
        sink.write(chunk.data(), chunk.size());
      } else {
        sink.done();
      }
      return true;
    });
  });
  server.start();
  HttpServer tlsServer(cert);
  tlsServer.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tlsServer.start();
  int closedPort;
  {
    RawServer gone([](int) {});
    closedPort = gone.port();
  }
  RawServer shortBody([](int fd) {
    test::readRequest(fd);
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  RawServer stalled([](int fd) {
    test::readRequest(fd);
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    char c;
    ::recv(fd, &c, 1, 0);
  });
  std::stop_source stopped;
  stopped.request_stop();
  // A label longer than 63 bytes cannot be put in a DNS query, so the resolver fails at once
  // without asking any server.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/";

  struct Case {
    const char* what;
    FetchRequest request;
    FetchErrorKind kind;
    // The expected canHeal result. It is true for the closed port, the unresolvable host, the
    // stall, the loop and the short body, and false for TLS, size, bad URL and cancellation.
    bool heals;
  } cases[] = {
      {"closed port", {.url = local(closedPort, "/")}, FetchErrorKind::cannotConnect, true},
      {"unresolvable host", {.url = unresolvable}, FetchErrorKind::cannotResolve, true},
      {"untrusted certificate", {.url = tlsServer.url("/")}, FetchErrorKind::tls, false},
      {"body over the cap",
       {.url = server.url("/big"), .limits = {.maxBodyBytes = 1024 * 1024}},
       FetchErrorKind::tooLarge,
       false},
      {"stalled transfer",
       {.url = local(stalled.port(), "/"), .limits = {.stallSeconds = 1}},
       FetchErrorKind::timedOut,
       true},
      {"redirect loop", {.url = server.url("/loop")}, FetchErrorKind::tooManyRedirects, true},
      {"redirect to a file", {.url = server.url("/to-file")}, FetchErrorKind::badUrl, false},
      {"body cut short", {.url = local(shortBody.port(), "/")}, FetchErrorKind::other, true},
      {"stopped before it began",
       {.url = server.url("/"), .stop = stopped.get_token()},
       FetchErrorKind::cancelled,
       false},
  };
  // Each case checks the kind both as recorded and as failureKind reports it, that failureMessage
  // returns the same text, and that the text begins in Chinese.
  for (const Case& c : cases) {
    const FetchResponse r = fetch(c.request);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.body.empty()) << c.what;
    EXPECT_EQ(r.errorKind, c.kind) << c.what << ": " << textToUtf8(r.error);
    EXPECT_EQ(failureKind(r), c.kind) << c.what;
    EXPECT_EQ(failureMessage(r), r.error) << c.what;
    EXPECT_EQ(canHeal(r.errorKind, r.status), c.heals) << c.what;
    EXPECT_TRUE(startsInChinese(r.error)) << c.what << ": " << textToUtf8(r.error);
  }
}

TEST(FetchFailures, MessagesNameWhatFailed) {
  int closedPort;
  {
    RawServer gone([](int) {});
    closedPort = gone.port();
  }
  FetchResponse r = fetch({.url = local(closedPort, "/")});
  // The message starts with a fixed phrase, then the host:port that failed, then an opening
  // full-width parenthesis.
  EXPECT_EQ(
      r.error.rfind(test::gbk("无法连接服务器 127.0.0.1:" + std::to_string(closedPort) + "（")), 0u)
      << textToUtf8(r.error);

  HttpServer server;
  server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 * 1024 * 1024, 'x'), "text/plain");
  });
  server.start();
  // A 3 MiB body exceeds the 2 MiB cap, and the message states the cap in MiB.
  r = fetch({.url = server.url("/big"), .limits = {.maxBodyBytes = 2 * 1024 * 1024}});
  EXPECT_EQ(r.error, test::gbk("响应过大：超过 2 MiB 的上限"));
}

TEST(FetchFailures, HttpStatusesAreResponsesThatFail) {
  HttpServer server;
  server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1].str());
    res.set_content("error page", "text/html");
  });
  server.start();
  struct Case {
    int status;
    FetchErrorKind kind;
    bool heals;
    const char* message;
  } cases[] = {
      {200, FetchErrorKind::none, true, ""},
      {404, FetchErrorKind::httpStatus, false, "HTTP 404（页面不存在）"},
      {410, FetchErrorKind::httpStatus, false, "HTTP 410（页面已永久删除）"},
      {403, FetchErrorKind::httpStatus, true, "HTTP 403（禁止访问）"},
      {429, FetchErrorKind::httpStatus, true, "HTTP 429（请求过于频繁）"},
      {503, FetchErrorKind::httpStatus, true, "HTTP 503（服务暂时不可用）"},
      {599, FetchErrorKind::httpStatus, true, "HTTP 599（服务器出错）"},
  };
  for (const Case& c : cases) {
    const FetchResponse r = fetch({.url = server.url("/status/" + std::to_string(c.status))});
    // The transfer succeeded, so errorKind stays none. failureKind still turns a non-2xx status
    // into httpStatus.
    EXPECT_TRUE(r.ok()) << c.status;  // the transfer itself went well
    EXPECT_EQ(r.errorKind, FetchErrorKind::none);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(failureKind(r), c.kind) << c.status;
    EXPECT_EQ(canHeal(failureKind(r), r.status), c.heals) << c.status;
    EXPECT_EQ(failureMessage(r), test::gbk(c.message)) << c.status;
  }
}

TEST(FetchFailures, OtherSchemesAreRefusedBeforeAnyRequest) {
  Recorder rec(okResponse("never"));
  RawServer server(rec.handler());
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x",
                                "gopher://127.0.0.1:" + port + "/", "FILE://c/"}) {
    const FetchResponse r = fetch({.url = url});
    EXPECT_EQ(r.errorKind, FetchErrorKind::badUrl) << url;
    EXPECT_NE(r.error.find(test::gbk("只下载 http 和 https 网址")), std::string::npos)
        << textToUtf8(r.error);
    EXPECT_EQ(r.status, 0);
  }
  // None of these URLs opened a connection to the server.
  EXPECT_EQ(server.connections(), 0);
}

TEST(FetchLimitsTest, TrickleBelowTheSpeedFloorTimesOut) {
  // One byte every 20 ms, about 50 bytes a second: never silent, so only a speed floor ends it.
  RawServer trickle([](int fd) {
    test::readRequest(fd);
    if (!test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return;
    while (test::sendAll(fd, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const FetchResponse r = fetch({.url = local(trickle.port(), "/"),
                                 .limits = {.stallSeconds = 1, .lowSpeedBytesPerSecond = 1000}});
  EXPECT_EQ(r.errorKind, FetchErrorKind::timedOut);
  // The message gives both the window and the floor.
  EXPECT_EQ(r.error, test::gbk("传输超时：连续 1 秒速度低于 1000 字节/秒"));
  EXPECT_TRUE(r.body.empty());
}

TEST(FetchLimitsTest, DefaultsAndPageCaps) {
  const FetchLimits limits;
  EXPECT_EQ(limits.lowSpeedBytesPerSecond, 1024);
  EXPECT_EQ(limits.stallSeconds, 60);
  // By default the body cap is the catalogue page cap, 64 MiB, which is larger than the 16 MiB
  // chapter cap.
  EXPECT_EQ(limits.maxBodyBytes, kCataloguePageMaxBytes);
  EXPECT_EQ(kChapterPageMaxBytes, 16 * 1024 * 1024);
  EXPECT_EQ(kCataloguePageMaxBytes, 64 * 1024 * 1024);
}

TEST(FetchUrls, UserInformationConnectsToTheHostAfterIt) {
  Recorder rec(okResponse("ok"));
  RawServer server(rec.handler());
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  // With user information before '@', the connection goes to the host after it.
  for (const std::string& url : std::vector<std::string>{
           "http://user:secret@" + hostPort + "/x?y=1", "http://h@" + hostPort + "/x?y=1"}) {
    const FetchResponse r = fetch({.url = url});
    ASSERT_TRUE(r.ok()) << url << ": " << textToUtf8(r.error);
    EXPECT_EQ(r.body, "ok");
    const std::string request = rec.requests().back();
    EXPECT_EQ(headLines(request)[0], "GET /x?y=1 HTTP/1.1");
    EXPECT_EQ(headerValue(request, "Host"), hostPort);
    // The user information is neither kept in Host nor sent as credentials.
    EXPECT_EQ(headerValue(request, "Authorization"), "<none>");
  }
}

TEST(FetchUrls, BracketedIpv6Host) {
  httplib::Server server;
  server.Get("/v6", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("over v6 " + req.get_header_value("Host"), "text/plain");
  });
  // Each connection serves a single request and then closes.
  server.set_keep_alive_max_count(1);  // so that stopping need not wait for an idle connection
  const int port = server.bind_to_any_port("::1");
  // bind_to_any_port returns a non-positive value when ::1 cannot be bound, and then the test is
  // skipped.
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string hostPort = "[::1]:" + std::to_string(port);
  for (const std::string& url :
       std::vector<std::string>{"http://" + hostPort + "/v6", "http://u:p@" + hostPort + "/v6"}) {
    const FetchResponse r = fetch({.url = url});
    EXPECT_TRUE(r.ok()) << url << ": " << textToUtf8(r.error);
    // The server's reply echoes the Host header, which keeps the brackets around the IPv6 address.
    EXPECT_EQ(r.body, "over v6 " + hostPort) << url;
  }
  // A missing closing bracket makes the URL unparseable, so it is refused as badUrl.
  EXPECT_EQ(fetch({.url = "http://[::1/v6"}).errorKind, FetchErrorKind::badUrl);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace ravelkin
