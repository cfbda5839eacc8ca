// Cookies: the text merge for callers that carry their own cookie text from request to
// request, and the process-wide jar that requests without such a text share.
#pragma once

#include <tl/expected.hpp>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "text/text.h"

namespace ravelkin {

// Merges the cookies a caller sent with those a response set. Spaces are removed from both
// (returnedCookies keeps its space-free form). The result, also left in `cookies`, lists the
// response's cookies in order, then the sent ones whose names the response did not set; entries
// ending in "=deleted" are dropped, exact duplicates too; entries are joined by "; ".
Text mergeCookies(Text& cookies, Text& returnedCookies);

// The text before the first '=', trimmed; the whole entry trimmed when there is no '='.
Text cookieName(const Text& entry);

// True when some entry has that name (exact bytes).
bool hasCookieName(const std::vector<Text>& entries, const Text& name);

// The pieces of text between delimiters, each kept once (exact duplicates dropped), in order.
Text dropDuplicateEntries(const Text& text, const Text& delimiter);

// Browsers' bounds, so that no server can grow the Cookie header sent with every request past
// what servers accept: a cookie whose name and value together pass kMaxCookieBytes is refused,
// and a host receives at most kMaxCookiesPerHost cookies (the oldest are dropped first).
inline constexpr size_t kMaxCookieBytes = 4096;
inline constexpr size_t kMaxCookiesPerHost = 50;

// A browser-like cookie store shared by every request of the process that does not carry its
// own cookie text. Thread-safe. Domain, Path, Expires, Max-Age and Secure are honoured.
class CookieJar {
 public:
  // Keeps (or, when expired, removes) the cookie of one Set-Cookie header value received from
  // host for a request to path.
  void store(const std::string& host, const std::string& path, bool secure,
             const std::string& setCookie);
  // Keeps one cookie given whole, as a cookie file lists it: domain without a leading dot,
  // includeSubdomains false for a host-only cookie, expires 0 for a session cookie. Refused
  // like store's when too large or already expired; false then.
  bool add(const std::string& domain, bool includeSubdomains, const std::string& path, bool secure,
           std::time_t expires, const std::string& name, const std::string& value);
  // The "name=value; ..." text to send to host for path, or empty.
  std::string cookieHeader(const std::string& host, const std::string& path, bool secure) const;
  void clear();

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true;
    bool secure = false;
    std::time_t expires = 0;  // 0: until the process ends
    unsigned long long order = 0;
  };
  // Replaces a cookie of the same name, domain and path, then makes room under the bounds.
  void keep(Cookie cookie, bool expired, const std::string& host);
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  unsigned long long nextOrder_ = 0;
};

// The jar of this process.
CookieJar& processCookieJar();

struct CookieFileError {
  enum class Kind {
    unreadable,  // missing, a folder, or no permission
    noCookies,   // read, but not one live cookie in the Netscape cookies.txt format
  };
  Kind kind;
  Text message;  // Chinese, naming the file
};

// Adds the cookies of a Netscape cookies.txt (as browsers' export extensions and curl write it)
// to jar, read by libcurl's own reader of that format. Each cookie goes only to the hosts and
// paths its line names, like any other in the jar. Expired lines are skipped. Returns how many
// cookies were added. path is in the system's text.
tl::expected<int, CookieFileError> loadCookiesFile(const Text& path,
                                                   CookieJar& jar = processCookieJar());

}  // namespace ravelkin
