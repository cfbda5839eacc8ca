/*
 * Tests the cookie jar's limits and the cookie-file loader. The jar is checked directly for two
 * rules. Each host keeps at most kMaxCookiesPerHost cookies and drops the oldest first, and a
 * cookie larger than kMaxCookieBytes is refused. A flood of Set-Cookie replies sent through fetch
 * must not grow the Cookie header past the cap. The file tests load a Netscape-format file into
 * the shared process jar and use a loopback server to check which requests carry which cookies.
 * Every test that uses processCookieJar clears it before and after, because the jar is shared by
 * the whole process.
 */
#include "net/cookies.h"

#include <gtest/gtest.h>

#include <ctime>

#include "net/fetch.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::HttpServer;
using test::RawServer;
using test::TempDir;

// Counts the "; "-separated entries of a Cookie header value.
size_t entryCount(const std::string& header) {
  // An empty header has no entries, not one.
  if (header.empty()) return 0;
  size_t n = 1;
  // Each "; " separator adds one entry, and the search resumes two bytes past the last match. For
  // example, "a=1; b=2; c=3" has two separators, so the count is 3.
  for (size_t at = header.find("; "); at != std::string::npos; at = header.find("; ", at + 2)) ++n;
  return n;
}

TEST(CookieJarBounds, AHostKeepsItsNewestFiftyCookies) {
  CookieJar jar;
  // Sixty distinct names for one host. If the cap keeps the newest, c0 through c9 are evicted and
  // c10 through c59 remain.
  for (int i = 0; i < 60; ++i) {
    jar.store("a.example.com", "/", false, "c" + std::to_string(i) + "=v");
  }
  const std::string header = jar.cookieHeader("a.example.com", "/", false);
  EXPECT_EQ(entryCount(header), kMaxCookiesPerHost);
  EXPECT_EQ(header.find("c9="), std::string::npos);  // the oldest went first
  // An rfind at position 0 is a prefix test. It shows the header starts at the oldest survivor, so
  // entries come out in the order they were stored.
  EXPECT_EQ(header.rfind("c10=v; ", 0), 0u);
  EXPECT_NE(header.find("c59=v"), std::string::npos);
  // Another host's cookies neither count nor are dropped.
  jar.store("b.example.com", "/", false, "mine=1");
  // The new host's single cookie must not evict anything from a.example.com.
  EXPECT_EQ(jar.cookieHeader("b.example.com", "/", false), "mine=1");
  EXPECT_EQ(entryCount(jar.cookieHeader("a.example.com", "/", false)), kMaxCookiesPerHost);
}

TEST(CookieJarBounds, ParentDomainCookiesCountForTheHostThatSetThem) {
  CookieJar jar;
  // Thirty host-only cookies are stored first, so they are the oldest ones set by a.example.com.
  for (int i = 0; i < 30; ++i)
    jar.store("a.example.com", "/", false, "own" + std::to_string(i) + "=1");
  for (int i = 0; i < 30; ++i) {
    // Thirty more cookies are scoped to the parent domain. Together with the host-only ones,
    // a.example.com has set 60 cookies, ten over the cap.
    jar.store("a.example.com", "/", false, "wide" + std::to_string(i) + "=1; Domain=example.com");
  }
  const std::string header = jar.cookieHeader("a.example.com", "/", false);
  EXPECT_EQ(entryCount(header), kMaxCookiesPerHost);
  // own0 through own9 are gone, so the parent-domain cookies counted toward a.example.com's cap
  // and pushed out its oldest own cookies.
  EXPECT_EQ(header.find("own9="), std::string::npos);
  EXPECT_NE(header.find("own10="), std::string::npos);
}

TEST(CookieJarBounds, CookiesOverFourKilobytesAreRefused) {
  CookieJar jar;
  const std::string name = "big";
  // Name plus value is exactly kMaxCookieBytes, which is the largest size accepted.
  jar.store("h.example", "/", false, name + "=" + std::string(kMaxCookieBytes - name.size(), 'x'));
  // The header adds the '=' between name and value, so it is one byte longer than the stored
  // cookie.
  EXPECT_EQ(jar.cookieHeader("h.example", "/", false).size(), kMaxCookieBytes + 1);
  // "huge" is four bytes and the value is kMaxCookieBytes - 3, so name plus value is one byte over
  // the limit. The Path attribute does not count toward the limit.
  jar.store("h.example", "/", false, "huge=" + std::string(kMaxCookieBytes - 3, 'y') + "; Path=/");
  EXPECT_EQ(jar.cookieHeader("h.example", "/", false).find("huge"), std::string::npos);
  // The lower-level add call also reports refusal of an oversize value, by returning false.
  EXPECT_FALSE(
      jar.add("h.example", false, "/", false, 0, "huge", std::string(kMaxCookieBytes, 'z')));
}

TEST(CookieJarBounds, AFloodOfSetCookieHeadersNeverGrowsTheRequest) {
  // fetch stores replies in the process jar, so anything earlier tests left there must go.
  processCookieJar().clear();
  test::Recorder rec([] {
    std::string headers;
    for (int i = 0; i < 200; ++i) {
      headers += "Set-Cookie: flood" + std::to_string(i) + "=" + std::string(100, 'v') + "\r\n";
    }
    // There are 200 Set-Cookie lines, each with a 100-byte value, which is far more than one host
    // may keep.
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + headers + "\r\nok";
  }());
  RawServer server(rec.handler());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The first fetch fills the jar. The later fetches send the jar back, and the third request is
  // the one inspected.
  for (int i = 0; i < 3; ++i) fetch({.url = url});
  const std::string last = rec.requests().back();
  const size_t at = last.find("\r\nCookie: ");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "\r\nCookie: ". The end search starts past the leading CRLF so that it
  // finds the end of this header line.
  const std::string value = last.substr(at + 10, last.find("\r\n", at + 2) - at - 10);
  EXPECT_EQ(entryCount(value), kMaxCookiesPerHost);
  // The newest cookie of the flood survives eviction.
  EXPECT_NE(value.find("flood199="), std::string::npos);
  processCookieJar().clear();
}

// Where each request that reached the server was meant to go, and the Cookie header it carried.
struct Seen {
  // host is the Host header as received, and cookie is empty when no Cookie header was sent.
  std::string host, path, cookie;
};

TEST(CookiesFile, LoadedCookiesGoOnlyToMatchingHostsAndPaths) {
  processCookieJar().clear();
  TempDir dir;
  // A day ahead, so that these entries are still live when the file is loaded.
  const std::string future = std::to_string(std::time(nullptr) + 86400);
  // Comment lines and the blank line are skipped. The "#HttpOnly_" line is still a cookie, because
  // login is later sent. sid has expiry 0 and is kept, while the line with expiry 1000 lies in the
  // past and is dropped.
  test::writeFile(dir / "cookies.txt",
                  "# Netscape HTTP Cookie File\n"
                  "# exported by a browser extension\n"
                  "\n"
                  "127.0.0.1\tFALSE\t/book\tFALSE\t0\tsid\tabc\n"
                  "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t" +
                      future +
                      "\tlogin\tyes\n"
                      ".example.com\tTRUE\t/\tFALSE\t" +
                      future +
                      "\twide\t1\n"
                      "only.example.net\tFALSE\t/\tFALSE\t" +
                      future +
                      "\tnarrow\t2\n"
                      "127.0.0.1\tFALSE\t/\tFALSE\t1000\texpired\tx\n"
                      "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecureonly\ts\n");
  const auto loaded = loadCookiesFile(test::gbk(dir / "cookies.txt"));
  ASSERT_TRUE(loaded) << textToUtf8(loaded.error().message);
  // Six cookie lines minus the expired one gives 5.
  EXPECT_EQ(*loaded, 5);  // the expired line is left out

  std::mutex mutex;
  std::vector<Seen> seen;
  HttpServer server;
  // The handler runs on server threads, so the record is appended under the mutex.
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back({req.get_header_value("Host"), req.path, req.get_header_value("Cookie")});
    // This hands out a cookie that the run collects on its own, separate from the file.
    if (req.path == "/set") res.set_header("Set-Cookie", "collected=1; Path=/");
    res.set_content("ok", "text/plain");
  });
  server.start();
  const std::string port = std::to_string(server.port());
  const std::string to = ":127.0.0.1:" + port;
  const auto cookieFor = [&](const std::string& url, const std::string& hostPort = "") {
    FetchRequest request{.url = url};
    if (!hostPort.empty()) request.connectTo = {hostPort + to};
    EXPECT_TRUE(fetch(request).ok()) << url;
    std::lock_guard lock(mutex);
    // This returns the Cookie header of the request just made, or an empty string when none was
    // sent.
    return seen.back().cookie;
  };
  // /book/1.html matches both sid's /book path and login's / path. secureonly is not sent over
  // plain http.
  EXPECT_EQ(cookieFor("http://127.0.0.1:" + port + "/book/1.html"), "sid=abc; login=yes");
  EXPECT_EQ(cookieFor("http://127.0.0.1:" + port + "/other"), "login=yes");
  // Beside the file's cookies, those the run collects.
  cookieFor("http://127.0.0.1:" + port + "/set");
  // The cookie collected during the run follows the file's cookies in the header.
  EXPECT_EQ(cookieFor("http://127.0.0.1:" + port + "/book/2.html"),
            "sid=abc; login=yes; collected=1");
  // A domain cookie reaches its subdomains; a host-only one only its host; none another host.
  EXPECT_EQ(cookieFor("http://www.example.com:" + port + "/", "www.example.com:" + port), "wide=1");
  EXPECT_EQ(cookieFor("http://only.example.net:" + port + "/", "only.example.net:" + port),
            "narrow=2");
  // narrow was loaded host-only, so a subdomain of its host gets nothing.
  EXPECT_EQ(cookieFor("http://sub.only.example.net:" + port + "/", "sub.only.example.net:" + port),
            "");
  EXPECT_EQ(cookieFor("http://example.org:" + port + "/", "example.org:" + port), "");
  processCookieJar().clear();
}

// Each bad path must fail with the expected kind. Its message must contain both the fixed phrase
// and the path.
TEST(CookiesFile, FailuresSayWhy) {
  TempDir dir;
  CookieJar jar;
  test::writeFile(dir / "garbage.txt", "this is not a cookie file\nname=value\n");
  test::writeFile(dir / "stale.txt", "example.com\tFALSE\t/\tFALSE\t1000\told\tx\n");
  struct Case {
    std::string path;
    CookieFileError::Kind kind;
  } cases[] = {
      {dir / "missing.txt", CookieFileError::Kind::unreadable},
      {dir.path(), CookieFileError::Kind::unreadable},
      {"", CookieFileError::Kind::unreadable},
      {dir / "garbage.txt", CookieFileError::Kind::noCookies},
      {dir / "stale.txt", CookieFileError::Kind::noCookies},
  };
  for (const Case& c : cases) {
    const auto loaded = loadCookiesFile(test::gbk(c.path), jar);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.path;
    EXPECT_NE(loaded.error().message.find(test::gbk("Cookie 文件")), std::string::npos);
    EXPECT_NE(loaded.error().message.find(test::gbk(c.path)), std::string::npos);
  }
  // The failed loads added nothing to the jar, not even from the stale file's host.
  EXPECT_EQ(jar.cookieHeader("example.com", "/", false), "");
}

}  // namespace
}  // namespace ravelkin
