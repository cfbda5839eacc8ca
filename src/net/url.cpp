/*
 * Splits a URL into host, port and path by plain text rules, and resolves and normalizes links
 * through libcurl's URL API. The text functions build on each other: portOfUrl and pathOfUrl both
 * work from the host that hostOfUrl returns. endpointOfUrl keeps those text rules unless the
 * authority holds user information or a bracketed host, and only then hands the authority alone to
 * curl. resolveUrl and normalizeUrl parse into a CURLU handle and share urlText, which drops the
 * fragment, lower-cases the host and refuses any scheme but http and https.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ravelkin {
namespace {

// Lets a unique_ptr own a CURLU handle, so every early return frees it through curl_url_cleanup.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get must go back through curl_free, not free or delete.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One part of a parsed URL, owned by the caller; null when curl reports the part absent or fails.
// For CURLUPART_PORT this happens when no port was written, because no flag asks for the default
// port.
CurlText urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK) return nullptr;
  return CurlText(value);
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

bool isSecureUrl(const Text& url) { return toLower(textLeft(url, 8)) == "https://"; }

Text hostOfUrl(const Text& url, bool mainDomainOnly, bool keepPort, std::optional<int> levelCount) {
  Text s = toLower(url);
  if (!levelCount) {
    if (textRight(s, 1) != "/") s += "/";
    if (textLeft(s, 8) == "https://") {
      s = textBetween(s, "https://", "/");
    } else {
      if (findText(s, "http://") == -1) s = "http://" + s;
      s = textBetween(s, "http://", "/");
    }
    if (mainDomainOnly) {
      const std::vector<Text> labels = splitText(s, ".");
      if (labels.size() >= 2) s = labels[labels.size() - 2] + "." + labels.back();
    }
  } else {
    s = replaceText(s, "http://", "", {}, {}, true);
    s = replaceText(s, "https://", "", {}, {}, true);
    const int slash = findText(s, "/");
    if (slash != -1) s = textLeft(s, slash - 1);
    const int length = textLength(s);
    int p = length;
    // Each pass moves p back to an earlier '.'. Once no dot is left, p stays -1 and later passes
    // do nothing.
    for (int i = 0; i < *levelCount; ++i) {
      if (p != -1) p = findTextReverse(s, ".", p);
    }
    // q is one dot further back. mainDomainOnly keeps what follows q; otherwise a further dot r
    // widens the kept text by one more label.
    const int q = p == -1 ? -1 : findTextReverse(s, ".", p);
    if (mainDomainOnly) {
      if (q != -1) s = textRight(s, length - q);
    } else if (q != -1) {
      const int r = findTextReverse(s, ".", q);
      if (r != -1) s = textRight(s, length - r);
    }
  }
  // Serves both branches: the host is the text before the first ':' unless keepPort.
  const int colon = findText(s, ":");
  if (keepPort || colon == -1) return s;
  return textLeft(s, colon - 1);
}

int portOfUrl(const Text& url) {
  const Text host = hostOfUrl(url, false, true);
  const int colon = findTextReverse(host, ":");
  if (colon != -1) return toInteger(textMid(host, colon + 1, textLength(host)));
  return toLower(textLeft(url, 5)) == "https" ? 443 : 80;
}

Text pathOfUrl(const Text& url) {
  const int a = findText(url, hostOfUrl(url), {}, true);
  const int b = findText(url, "/", a, true);
  if (b == -1) return "/";
  return textMid(url, b, textLength(url));
}

Text valueAfterColon(const Text& text) {
  const int p = findText(text, ":");
  if (p == -1) return {};
  return trimText(textMid(text, p + 1, textLength(text)));
}

std::optional<std::string> unfetchableScheme(const Text& url) {
  // A scheme needs text before "://". "://x" has none, and neither does a URL without "://".
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  const std::string scheme = url.substr(0, sep);
  // The scheme must start with a letter, then use only letters, digits, '+', '-' or '.'.
  const bool letterFirst =
      (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  // "example.com/go?to=http://x" has a '/' before "://": no scheme, so taken as http.
  if (!letterFirst || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
    return std::nullopt;
  }
  const std::string lower = toLower(scheme);
  if (lower == "http" || lower == "https") return std::nullopt;
  return lower;
}

std::optional<UrlEndpoint> endpointOfUrl(const Text& url) {
  const std::string lower = toLower(textLeft(url, 8));
  const size_t start = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
  // The authority runs to the first '/', '?' or '#', or to the end of the text.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const std::string authority = url.substr(start, end - start);
  // Only user information or a leading '[' needs curl. Every other URL keeps the exact text-rule
  // results.
  if (authority.find('@') == std::string::npos && authority.rfind('[', 0) != 0) {
    return UrlEndpoint{hostOfUrl(url), portOfUrl(url), pathOfUrl(url)};
  }

  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  // Only the authority goes to curl, with a fixed "/" path, so odd bytes in the real path cannot
  // make the parse fail.
  const std::string whole = (isSecureUrl(url) ? "https://" : "http://") + authority + "/";
  if (curl_url_set(parsed.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText host = urlPart(parsed.get(), CURLUPART_HOST);
  if (!host || !*host.get()) return std::nullopt;
  UrlEndpoint endpoint;
  endpoint.host = toLower(Text(host.get()));
  const CurlText port = urlPart(parsed.get(), CURLUPART_PORT);
  endpoint.port = port ? std::atoi(port.get()) : toLower(textLeft(url, 5)) == "https" ? 443 : 80;
  const std::string rest = url.substr(end);
  // The path comes from the original text: "/a?b" stays as it is, a bare "?b" becomes "/?b", and
  // an empty rest or one starting with '#' becomes "/".
  endpoint.path = rest.starts_with('/') ? rest : rest.starts_with('?') ? "/" + rest : "/";
  return endpoint;
}

}  // namespace ravelkin

namespace ravelkin {
namespace {

using CurlUrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Links on real pages hold spaces and raw GBK or UTF-8 bytes; curl is told to take them as they
// are rather than refuse the link.
constexpr unsigned int kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

// The scheme a link starts with ("javascript", "HTTP"), or empty when it has none.
Text schemeOf(const Text& link) {
  // Stops at the first ':' with at least one character before it. A first character that is not a
  // letter, or a later one outside letters, digits, '+', '-' and '.', means no scheme. So
  // "javascript:void(0)" gives "javascript", while "2.html" and "/a:b" give nothing.
  for (size_t i = 0; i < link.size(); ++i) {
    const char c = link[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i > 0 ? link.substr(0, i) : Text();
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return {};
    }
  }
  return {};
}

// Without a scheme a URL is taken as http, as everywhere in the system.
Text withScheme(const Text& url) {
  return url.find("://") == Text::npos ? "http://" + url : url;
}

std::optional<Text> urlText(CURLU* u) {
  // Clearing the fragment first makes "page#top" and "page" come back as the same text.
  if (curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  // The lower-cased host is written back into the handle before the full URL is read out.
  const Text lowerHost = toLower(host);
  curl_free(host);
  if (curl_url_set(u, CURLUPART_HOST, lowerHost.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const Text s = toLower(scheme);
  curl_free(scheme);
  // Any scheme but http or https gives nothing, even when the link parsed.
  if (s != "http" && s != "https") return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  Text out(full);
  curl_free(full);
  return out;
}

}  // namespace

std::optional<Text> resolveUrl(const Text& base, const Text& link) {
  CurlUrlPtr u(curl_url());
  if (!u) return std::nullopt;
  // The base goes in first. Setting a relative URL on a handle that already holds a URL makes curl
  // resolve it against that URL, and this is how the link below is resolved. An empty base gives
  // nothing before curl is asked.
  if (base.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, withScheme(base).c_str(), kSetFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  const Text trimmed = trimText(link);
  // Schemes such as "javascript" or "mailto" are refused here, before curl sees the link.
  const Text scheme = toLower(schemeOf(trimmed));
  if (!scheme.empty() && scheme != "http" && scheme != "https") return std::nullopt;
  // A link to a place in the same page ("#top") is the page itself.
  if (!trimmed.empty() && trimmed[0] != '#' &&
      curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), kSetFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  // An empty link, or one starting with '#', leaves the base in the handle, so the result is the
  // base without its fragment.
  return urlText(u.get());
}

Text normalizeUrl(const Text& url) {
  CurlUrlPtr u(curl_url());
  if (!u || url.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, withScheme(url).c_str(), kSetFlags) != CURLUE_OK) {
    return url;
  }
  // A URL that parses but is not http or https is also given back unchanged.
  return urlText(u.get()).value_or(url);
}

}  // namespace ravelkin
