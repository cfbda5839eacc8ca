/*
 * Pins the URL and cookie text helpers to exact outputs: splitting a URL into host, port and path,
 * finding schemes that cannot be fetched, resolving and normalizing links, filling in default
 * request headers, and reading, merging and storing cookies. Most tests walk a table of cases and
 * tag each failure with its input, so one broken case names itself. Several cases record behaviour
 * that follows the text rules literally, such as a host that only begins with "https" getting port
 * 443. A change to the helpers must keep these cases or update them deliberately.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "text/codepage.h"

#include "net/cookies.h"
#include "net/fetch.h"

namespace ravelkin {
namespace {

// Without a scheme the port is 80. The scheme is matched in any case and the host is lowercased,
// while the path keeps its case. A missing path becomes "/" and the query stays in the path. A
// port that is not a number gives 0, and an empty URL gives an empty host, port 80 and "/".
TEST(UrlParts, HostPortAndPath) {
  struct Case {
    Text url, host;
    int port;
    Text path;
  } cases[] = {
      {"example.com/book/1.html", "example.com", 80, "/book/1.html"},
      {"HTTPS://Example.COM/A/B", "example.com", 443, "/A/B"},
      {"http://example.com:8080", "example.com", 8080, "/"},
      {"https://example.com:8443/x?y=1", "example.com", 8443, "/x?y=1"},
      {"httpsite.example/x", "httpsite.example", 443, "/x"},
      {"http://www.Site.cn/Book/12/index.html?a=B", "www.site.cn", 80, "/Book/12/index.html?a=B"},
      {"http://host:abc/", "host", 0, "/"},
      {"", "", 80, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostOfUrl(c.url), c.host) << c.url;
    EXPECT_EQ(portOfUrl(c.url), c.port) << c.url;
    EXPECT_EQ(pathOfUrl(c.url), c.path) << c.url;
  }
  // isSecureUrl needs the full "https" scheme, so "httpsite.example/x" is not secure even though
  // portOfUrl gives it 443.
  EXPECT_TRUE(isSecureUrl("HTTPS://x"));
  EXPECT_FALSE(isSecureUrl("httpsite.example/x"));
}

// endpointOfUrl agrees with the text rules except that it strips user information before "@" and
// keeps an IPv6 host with its brackets. A query with no path gets "/" in front, as in "/?x=1".
TEST(UrlParts, EndpointReadsUserInformationAndIpv6Hosts) {
  struct Case {
    Text url, host;
    int port;
    Text path;
  } cases[] = {
      {"http://user:pw@Example.com:8080/p?q=1", "example.com", 8080, "/p?q=1"},
      // A one-letter user name that the text rules would find inside "http".
      {"http://h@127.0.0.1/a", "127.0.0.1", 80, "/a"},
      {"https://u:p@host.example/x", "host.example", 443, "/x"},
      {"http://u@host.example?x=1", "host.example", 80, "/?x=1"},
      {"http://[::1]:8081/v6", "[::1]", 8081, "/v6"},
      {"https://[::1]/v6", "[::1]", 443, "/v6"},
      {"http://u@[::1]:81", "[::1]", 81, "/"},
      // Everything else follows the text rules exactly, quirks included.
      {"httpsite.example/x", "httpsite.example", 443, "/x"},
      {"example.com/go?to=http://other/", "other", 80, "/"},
      {"http://host:abc/", "host", 0, "/"},
  };
  for (const Case& c : cases) {
    const auto e = endpointOfUrl(c.url);
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->path, c.path) << c.url;
  }
  // An unclosed bracket, an empty host after "@" and a bracketed host that is not an IPv6 address
  // each give no endpoint rather than a guess.
  for (const Text bad : {"http://[::1/x", "http://u@/x", "http://u@[zz]/"}) {
    EXPECT_FALSE(endpointOfUrl(bad)) << bad;
  }
}

// unfetchableScheme returns the lowercased scheme only when the URL itself starts with one that is
// not http or https, "+" in the name included. It returns nothing for a scheme later in the query,
// an empty scheme, one starting with a digit, or one without "://" such as javascript:.
TEST(UrlParts, SchemesOtherThanHttp) {
  struct Case {
    Text url;
    std::optional<std::string> scheme;
  } cases[] = {
      {"file:///etc/passwd", "file"},
      {"FTP://127.0.0.1/x", "ftp"},
      {"gopher://h/", "gopher"},
      {"svn+ssh://h/", "svn+ssh"},
      {"http://h/", {}},
      {"HTTPS://h/", {}},
      {"example.com/x", {}},
      {"example.com/go?u=ftp://x", {}},
      {"://x", {}},
      {"1ab://x", {}},
      {"javascript:void(0)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unfetchableScheme(c.url), c.scheme) << c.url;
}

TEST(UrlParts, HostVariants) {
  // The second argument cuts the host to its last two labels and the third keeps the port. A
  // single-label host like localhost stays as it is.
  EXPECT_EQ(hostOfUrl("http://a.b.example.com:81/x", true), "example.com");
  EXPECT_EQ(hostOfUrl("http://a.b.example.com:81/x", false, true), "a.b.example.com:81");
  EXPECT_EQ(hostOfUrl("http://localhost/x", true), "localhost");
  // With a level count: step back over dots from the end.
  EXPECT_EQ(hostOfUrl("http://a.b.c.example.com/x", false, false, 0), "example.com");
  // The second flag shifts what a level means: with it, level 0 keeps one label and level 1 two;
  // without it, level 0 keeps two and level 1 three.
  EXPECT_EQ(hostOfUrl("http://a.b.c.example.com/x", true, false, 0), "com");
  EXPECT_EQ(hostOfUrl("http://a.b.c.example.com/x", true, false, 1), "example.com");
  EXPECT_EQ(hostOfUrl("http://a.b.c.example.com/x", false, false, 1), "c.example.com");
  // A level count larger than the host has labels returns the whole host, whichever flag is set.
  EXPECT_EQ(hostOfUrl("https://example.com/x", false, false, 3), "example.com");
  EXPECT_EQ(hostOfUrl("https://example.com/x", true, false, 3), "example.com");
}

TEST(UrlParts, ValueAfterColon) {
  // Only the first colon splits, the value is trimmed of spaces, and text with no colon yields an
  // empty value.
  EXPECT_EQ(valueAfterColon("user-agent:  Foo "), "Foo");
  EXPECT_EQ(valueAfterColon("no colon"), "");
  EXPECT_EQ(valueAfterColon("a: b: c"), "b: c");
}

TEST(RequestHeaders, CompletionAndUserAgent) {
  const Text url = "example.com/book/1.html";
  const Text defaults =
      "Accept: */*\r\nReferer: example.com/book/1.html\r\nAccept-Language: zh-cn\r\n"
      "Content-Type: application/x-www-form-urlencoded";
  // Defaults are appended in a fixed order: Accept, Referer set to the page URL, Accept-Language,
  // then Content-Type. They are joined by CRLF with no trailing line end.
  EXPECT_EQ(completeHeaders(url, "", std::nullopt), defaults);
  EXPECT_EQ(completeHeaders(url, "", Text()), defaults);  // empty cookies: no Cookie line
  // A lower-case "referer:" line is kept first but does not stop the default Referer being
  // appended. An exact "Accept:" line does replace the default Accept, so whether a default is
  // skipped depends on the spelling.
  EXPECT_EQ(completeHeaders(url, "referer: x", std::nullopt),
            "referer: x\r\nAccept: */*\r\nReferer: example.com/book/1.html\r\n"
            "Accept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded");
  EXPECT_EQ(completeHeaders(url, "Accept: text/html", std::nullopt),
            "Accept: text/html\r\nReferer: example.com/book/1.html\r\nAccept-Language: zh-cn"
            "\r\nContent-Type: application/x-www-form-urlencoded");
  // A cookie string gets one Cookie line at the end whether or not it already starts with "Cookie:
  // ".
  EXPECT_EQ(completeHeaders(url, "", Text("a=1")), defaults + "\r\nCookie: a=1");
  EXPECT_EQ(completeHeaders(url, "", Text("Cookie: a=1")), defaults + "\r\nCookie: a=1");

  // With no User-Agent line the default agent is used; otherwise the value after that line's colon
  // is returned.
  EXPECT_EQ(userAgentFor(""), kDefaultUserAgent);
  EXPECT_EQ(userAgentFor("Accept: x\r\nUser-Agent: Bar/1\r\nX: y"), "Bar/1");
  EXPECT_EQ(userAgentFor("user-agent: Foo"), "Foo");  // found ignoring case, read after the colon
}

TEST(ResponseCookies, SetCookieLinesInAnyCase) {
  // Each Set-Cookie line contributes only its name=value before the first ";", so attributes such
  // as path are dropped. The pairs are joined with "; ", and a response without Set-Cookie gives
  // an empty string.
  EXPECT_EQ(cookiesFromHeaders("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\n"
                               "Set-Cookie: b=2\r\n\r\n"),
            "a=1; b=2");
  EXPECT_EQ(cookiesFromHeaders("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"), "");
}

// mergeCookies puts the returned cookies first, then the sent ones they do not override, as in
// "b=3; c=4; a=1". A returned value of "deleted" removes the cookie, repeated names keep the
// first, names differ by case, and all spaces are removed. It writes the result into its first
// argument and strips spaces from the second, which the loop checks.
TEST(CookieMerge, Cases) {
  struct Case {
    Text sent, returned, want;
  } cases[] = {
      {"a=1; b=2", "b=3; c=4", "b=3; c=4; a=1"},
      {"a=1; b=2", "a=deleted", "b=2"},
      {"x=1;x=2", "", "x=1"},
      {"", "x=1; x=1", "x=1"},
      {"sid=a b", "", "sid=ab"},
      {"A=1", "a=2", "a=2; A=1"},
      {"", "", ""},
      {"noequals", "", "noequals"},
  };
  for (const Case& c : cases) {
    Text cookies = c.sent;
    Text returned = c.returned;
    EXPECT_EQ(mergeCookies(cookies, returned), c.want) << c.sent << " + " << c.returned;
    EXPECT_EQ(cookies, c.want);
    EXPECT_EQ(returned, removeAllSpaces(c.returned));
  }
  // cookieName trims spaces and reads up to "=", or takes the whole trimmed text when there is
  // none. dropDuplicateEntries keeps the first of each repeated entry, in order.
  EXPECT_EQ(cookieName(" a =1"), "a");
  EXPECT_EQ(cookieName(" flag "), "flag");
  EXPECT_TRUE(hasCookieName({"x=1", "y=2"}, "y"));
  EXPECT_EQ(dropDuplicateEntries("a|b|a|c", "|"), "a|b|c");
}

// A cookie without Path gets the directory of the request path. Domain is accepted only when it
// covers the request host and is not a bare "com", and Max-Age=0 is never stored. A Secure cookie
// is kept only from a secure response and sent only over a secure request.
TEST(CookieJar, DomainPathExpiryAndSecure) {
  CookieJar jar;
  jar.store("www.example.com", "/book/1.html", false, "sid=1; Path=/");
  jar.store("www.example.com", "/book/1.html", false, "here=2");  // default path /book
  jar.store("www.example.com", "/", false, "wide=3; Domain=.example.com");
  jar.store("www.example.com", "/", false, "evil=4; Domain=other.com");
  jar.store("www.example.com", "/", false, "tld=5; Domain=com");
  jar.store("www.example.com", "/", false, "gone=6; Max-Age=0");
  jar.store("www.example.com", "/", true, "tls=7; Secure");
  jar.store("www.example.com", "/", false, "insecure=8; Secure");

  // Cookies with longer paths come first, then the rest in storing order: here=2 with path /book
  // precedes sid=1 and wide=3 with path /.
  EXPECT_EQ(jar.cookieHeader("www.example.com", "/book/2.html", false), "here=2; sid=1; wide=3");
  EXPECT_EQ(jar.cookieHeader("www.example.com", "/other", false), "sid=1; wide=3");
  // Only wide=3 reaches a sibling subdomain, because its Domain covers example.com while the
  // others stay tied to the host that set them.
  EXPECT_EQ(jar.cookieHeader("img.example.com", "/", false), "wide=3");
  EXPECT_EQ(jar.cookieHeader("other.com", "/", false), "");
  EXPECT_EQ(jar.cookieHeader("www.example.com", "/", true), "sid=1; wide=3; tls=7");

  // Storing a cookie with the same name and path replaces its value. An Expires date in the past
  // removes wide even though its Domain lacks the leading dot.
  jar.store("www.example.com", "/", false, "sid=x; Path=/");  // replaces
  jar.store("www.example.com", "/", false,
            "wide=; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(jar.cookieHeader("www.example.com", "/", false), "sid=x");
}

// resolveUrl follows relative, dot, absolute-path and scheme-relative links against the page, and
// a scheme-relative link takes the base scheme. A query-only link replaces the query, fragments
// are dropped, spaces around the link are trimmed, and an empty link returns the page.
TEST(ResolveUrl, LinksAgainstThePageTheyCameFrom) {
  const Text page = "http://www.example.com/book/12/3.html?x=1";
  struct Case {
    Text base;
    Text link;
    std::optional<Text> want;
  } cases[] = {
      {page, "4.html", "http://www.example.com/book/12/4.html"},
      {page, "./3_2.html", "http://www.example.com/book/12/3_2.html"},
      {page, "../index.html", "http://www.example.com/book/index.html"},
      {page, "/book/12/", "http://www.example.com/book/12/"},
      {page, "//m.example.com/b/1.html", "http://m.example.com/b/1.html"},
      {"https://a.example/b/c", "//cdn.example/x", "https://cdn.example/x"},
      {page, "https://other.example/A.html", "https://other.example/A.html"},
      {page, "?page=2", "http://www.example.com/book/12/3.html?page=2"},
      {page, "#top", "http://www.example.com/book/12/3.html?x=1"},
      {page, "5.html#p", "http://www.example.com/book/12/5.html"},
      {page, "  6.html ", "http://www.example.com/book/12/6.html"},
      {page, "", page},
      {"www.example.com/a/b.html", "c.html", "http://www.example.com/a/c.html"},
      {"HTTP://WWW.Example.COM:80/a/", "b", "http://www.example.com:80/a/b"},
      {page, "javascript:void(0)", std::nullopt},
      {page, "ftp://example.com/x", std::nullopt},
      {"", "1.html", std::nullopt},
  };
  // A base without a scheme is read as http, and the scheme and host are lowercased while an
  // explicit :80 stays. javascript: and ftp: links, and an empty base, give no URL.
  for (const Case& c : cases) EXPECT_EQ(resolveUrl(c.base, c.link), c.want) << c.base << " + " << c.link;
  // Links with raw bytes of Chinese text still resolve.
  EXPECT_TRUE(resolveUrl(page, utf8ToText("第2页.html")));
}

TEST(NormalizeUrl, TwoSpellingsOfOnePageCompareEqual) {
  // Scheme and host are lowercased, "." and ".." segments are resolved and the fragment is
  // dropped. An empty path becomes "/", and text that does not parse as a URL comes back
  // unchanged.
  EXPECT_EQ(normalizeUrl("HTTP://Example.COM/a/./b/../c.html#x"), "http://example.com/a/c.html");
  EXPECT_EQ(normalizeUrl("http://example.com"), normalizeUrl("http://example.com/"));
  EXPECT_EQ(normalizeUrl("not a url at all"), "not a url at all");
}

}  // namespace
}  // namespace ravelkin
