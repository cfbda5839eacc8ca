/*
 * Keeps cookies in two ways: a text merge of "name=value" entries for callers that carry their own
 * cookie text, and a CookieJar. In the jar, store parses a Set-Cookie value and add takes a whole
 * cookie; both pass through keep, which replaces the cookie of the same name, domain and path and
 * enforces the bounds under the mutex. cookieHeader reads under the same mutex, filtering by
 * expiry, Secure, domain and path. loadCookiesFile lets libcurl parse a cookies.txt file and feeds
 * each line it returns to add.
 */
#include "net/cookies.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "text/codepage.h"

namespace ravelkin {
namespace {

// When the jar is full, its oldest cookie of any host is dropped to make room for the new one.
constexpr size_t kMaxJarCookies = 3000;  // no server may grow the jar without bound

// Strips spaces and tabs only; an all-blank string gives empty.
std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Any colon counts as an IPv6 address, and a host of only digits and dots counts as IPv4, as does
// an empty host.
bool isIpAddress(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// The suffix must start at a label boundary: "a.example.com" matches "example.com", but
// "badexample.com" does not. An IP host matches only itself.
bool domainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return !isIpAddress(host) && host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// A prefix match that ends at a segment boundary: the cookie path "/a" matches "/a" and "/a/b" but
// not "/ab". A cookie path ending in '/' matches everything under it.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath.rfind(cookiePath, 0) != 0) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
         requestPath[cookiePath.size()] == '/';
}

// The request path's directory, with the query and fragment cut off: "/a/b/c?x" gives "/a/b".
// "/a", "" and a path without a leading slash give "/".
std::string defaultPath(const std::string& requestPath) {
  const std::string path = requestPath.substr(0, requestPath.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

}  // namespace

Text cookieName(const Text& entry) {
  // findText positions count from 1, so the p - 1 characters before it are the name.
  const int p = findText(entry, "=");
  return trimText(p == -1 ? entry : textLeft(entry, p - 1));
}

bool hasCookieName(const std::vector<Text>& entries, const Text& name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Text& e) { return cookieName(e) == name; });
}

Text dropDuplicateEntries(const Text& text, const Text& delimiter) {
  // Each new piece is added with the delimiter after it, and the last delimiter is cut off, so "a;
  // b; a" with "; " gives "a; b".
  std::vector<Text> taken;
  Text out;
  for (const Text& piece : splitText(text, delimiter)) {
    if (std::find(taken.begin(), taken.end(), piece) != taken.end()) continue;
    taken.push_back(piece);
    out += piece + delimiter;
  }
  return textLeft(out, textLength(out) - textLength(delimiter));
}

Text mergeCookies(Text& cookies, Text& returnedCookies) {
  cookies = removeAllSpaces(cookies);
  returnedCookies = removeAllSpaces(returnedCookies);
  // The response's entries come first, so a name the response sets again overrides the sent value:
  // sent "a=1; b=2" with returned "a=3" gives "a=3; b=2".
  std::vector<Text> merged = splitText(returnedCookies, ";");
  for (const Text& sent : splitText(cookies, ";")) {
    if (!hasCookieName(merged, cookieName(sent))) merged.push_back(sent);
  }
  cookies.clear();
  for (const Text& entry : merged) {
    // The name check has already run, so a "=deleted" entry from the response also removes the
    // sent cookie of that name.
    if (textRight(entry, 8) != "=deleted") cookies += entry + "; ";
  }
  // Cuts off the trailing "; ".
  cookies = textLeft(cookies, textLength(cookies) - 2);
  cookies = dropDuplicateEntries(cookies, "; ");
  return cookies;
}

void CookieJar::store(const std::string& rawHost, const std::string& requestPath, bool secure,
                      const std::string& setCookie) {
  const std::string host = toLower(rawHost);
  std::vector<std::string> parts;
  for (size_t b = 0;;) {
    const size_t e = setCookie.find(';', b);
    parts.push_back(setCookie.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  // The first segment must be name=value; without an '=' or with an empty name, the whole header
  // is ignored.
  const size_t eq = parts[0].find('=');
  if (eq == std::string::npos) return;
  Cookie c;
  c.name = trimmed(parts[0].substr(0, eq));
  c.value = trimmed(parts[0].substr(eq + 1));
  if (c.name.empty()) return;
  // Without a Domain attribute the cookie is host-only for the exact host, with the request's
  // directory as its path.
  c.domain = host;
  c.path = defaultPath(requestPath);
  bool expired = false;
  bool haveMaxAge = false;
  const std::time_t now = std::time(nullptr);
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t aeq = parts[i].find('=');
    // Attribute names ignore case. An attribute without '=' gets an empty value, which matters
    // only for "secure".
    const std::string key = toLower(trimmed(parts[i].substr(0, aeq)));
    const std::string val = aeq == std::string::npos ? "" : trimmed(parts[i].substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = toLower(val[0] == '.' ? val.substr(1) : val);
      // A cookie for a bare top-level name or for somebody else's host is refused.
      if (!domainMatches(host, d) || (d.find('.') == std::string::npos && d != host)) return;
      c.domain = d;
      // A Domain equal to the host keeps the cookie host-only, so subdomains are not sent it.
      c.hostOnly = d == host;
    } else if (key == "path" && !val.empty() && val[0] == '/') {
      c.path = val;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "max-age") {
      haveMaxAge = true;
      const long long secs = std::atoll(val.c_str());
      // A non-numeric value reads as 0, so it deletes the cookie like any value of zero or less.
      // The expiry of 1 lies long past. Positive values are capped at 400 days.
      expired = secs <= 0;
      c.expires = expired ? 1 : now + static_cast<std::time_t>(std::min(secs, 400LL * 86400));
    } else if (key == "expires" && !haveMaxAge) {
      const std::time_t t = curl_getdate(val.c_str(), nullptr);
      // curl_getdate gives -1 for a date it cannot read; the attribute is then ignored.
      if (t != -1) {
        expired = t <= now;
        c.expires = expired ? 1 : t;
      }
    }
  }
  // A Secure cookie set over a plain connection is refused.
  if (c.secure && !secure) return;
  if (c.name.size() + c.value.size() > kMaxCookieBytes) return;
  // An expired cookie still reaches keep, so that it removes the stored cookie it names.
  keep(std::move(c), expired, host);
}

bool CookieJar::add(const std::string& rawDomain, bool includeSubdomains, const std::string& path,
                    bool secure, std::time_t expires, const std::string& name,
                    const std::string& value) {
  // The given domain also serves as the host for the per-host bound in keep.
  const std::string domain = toLower(rawDomain.starts_with('.') ? rawDomain.substr(1) : rawDomain);
  if (domain.empty() || name.empty() || name.size() + value.size() > kMaxCookieBytes) return false;
  if (expires != 0 && expires <= std::time(nullptr)) return false;
  Cookie c;
  c.name = name;
  c.value = value;
  c.domain = domain;
  c.hostOnly = !includeSubdomains;
  c.path = path.starts_with('/') ? path : "/";
  c.secure = secure;
  c.expires = expires;
  keep(std::move(c), false, domain);
  return true;
}

void CookieJar::keep(Cookie c, bool expired, const std::string& host) {
  std::lock_guard lock(mutex_);
  // The old copy is removed before the bounds are counted, so replacing a cookie never evicts
  // another one.
  std::erase_if(cookies_, [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (expired) return;
  // The cookies the setting host would be sent, its own and its parent domains', are the ones
  // a flood from that host grows; the oldest of them make room.
  const auto reachesHost = [&](const Cookie& o) {
    return o.hostOnly ? o.domain == host : domainMatches(host, o.domain);
  };
  // cookies_ is kept in the order cookies came, so the first that reaches the host is the oldest.
  if (static_cast<size_t>(std::count_if(cookies_.begin(), cookies_.end(), reachesHost)) >=
      kMaxCookiesPerHost) {
    cookies_.erase(std::find_if(cookies_.begin(), cookies_.end(), reachesHost));
  }
  // The jar-wide bound is checked after the per-host one, so at most two cookies leave for one
  // that is added.
  if (cookies_.size() >= kMaxJarCookies) cookies_.erase(cookies_.begin());
  // order only grows, and it breaks ties in cookieHeader's sort.
  c.order = nextOrder_++;
  cookies_.push_back(std::move(c));
}

std::string CookieJar::cookieHeader(const std::string& rawHost, const std::string& requestPath,
                                    bool secure) const {
  const std::string host = toLower(rawHost);
  const std::string path = requestPath.substr(0, requestPath.find_first_of("?#"));
  const std::time_t now = std::time(nullptr);
  std::vector<const Cookie*> matching;
  std::lock_guard lock(mutex_);
  for (const Cookie& c : cookies_) {
    // Expired cookies stay in the jar until they are replaced or evicted; they are only skipped
    // here.
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.secure && !secure) continue;
    if (c.hostOnly ? host != c.domain : !domainMatches(host, c.domain)) continue;
    if (!pathMatches(path.empty() ? "/" : path, c.path)) continue;
    matching.push_back(&c);
  }
  // Longer paths first, then older cookies first, as browsers send them.
  std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name + "=" + c->value;
  }
  return header;
}

void CookieJar::clear() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

CookieJar& processCookieJar() {
  static CookieJar jar;
  return jar;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::vector<std::string> splitAtTabs(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t b = 0;;) {
    const size_t e = line.find('\t', b);
    fields.push_back(line.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) return fields;
    b = e + 1;
  }
}

}  // namespace

tl::expected<int, CookieFileError> loadCookiesFile(const Text& path, CookieJar& jar) {
  // The path is converted to UTF-8 for the file system. The file must exist, be a regular file and
  // be readable before libcurl sees it.
  const std::string native = textToUtf8(path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(native, ec) ||
      ::access(native.c_str(), R_OK) != 0) {
    return tl::unexpected(CookieFileError{CookieFileError::Kind::unreadable,
                                          utf8ToText("无法读取 Cookie 文件：") + path});
  }
  // libcurl reads the file into a handle's own cookie store; the store then lists every
  // cookie it kept in the same format, one line each, ready to split at its tabs.
  const std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    return tl::unexpected(
        CookieFileError{CookieFileError::Kind::unreadable,
                        utf8ToText("无法读取 Cookie 文件（libcurl 无法初始化）：") + path});
  }
  curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, native.c_str());
  // "RELOAD" makes libcurl read the COOKIEFILE now, without any transfer.
  curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "RELOAD");
  curl_slist* raw = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_COOKIELIST, &raw);
  // list is declared after h, so the list is freed before the handle is cleaned up.
  const std::unique_ptr<curl_slist, ListDeleter> list(raw);

  int added = 0;
  for (const curl_slist* item = list.get(); item; item = item->next) {
    // A Netscape line's fields are domain, include-subdomains flag, path, secure flag, expiry,
    // name and value. Lines with fewer fields are skipped.
    std::vector<std::string> f = splitAtTabs(item->data);
    if (f.size() < 7) continue;
    std::string domain = f[0];
    // The HttpOnly marker is stripped, and the jar keeps no HttpOnly flag.
    if (domain.starts_with("#HttpOnly_")) domain.erase(0, 10);
    const std::time_t expires = static_cast<std::time_t>(std::strtoll(f[4].c_str(), nullptr, 10));
    // add refuses expired and oversized cookies, so only the cookies actually kept are counted.
    if (jar.add(domain, f[1] == "TRUE", f[2], f[3] == "TRUE", expires, f[5], f[6])) ++added;
  }
  // A file that was read but gave no usable cookie is reported as noCookies, not as a count of
  // zero.
  if (added == 0) {
    return tl::unexpected(
        CookieFileError{CookieFileError::Kind::noCookies,
                        utf8ToText("Cookie 文件中没有可用的 Cookie（需要浏览器导出的 Netscape "
                                   "cookies.txt 格式，且未过期）：") +
                            path});
  }
  return added;
}

}  // namespace ravelkin
