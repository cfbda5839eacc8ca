// The parts of a URL as the fetch connects to them. These follow fixed text rules rather than
// a URL grammar, so odd inputs ('example.com/x' without a scheme, 'httpsite.example/x') still
// give the host, port and path that the system has always used for them.
#pragma once

#include <optional>
#include <string>

#include "text/text.h"

namespace ravelkin {

// The host, lower-cased, without the port unless keepPort. Without a scheme, http:// is
// assumed. mainDomainOnly keeps the last two dot-separated labels. levelCount (when given)
// steps back over that many dots from the end and keeps up to two more labels before them.
Text hostOfUrl(const Text& url, bool mainDomainOnly = false, bool keepPort = false,
               std::optional<int> levelCount = std::nullopt);

// The port after the host's last ':'; else 443 when the URL starts with "https" (any case,
// even without "://"), else 80.
int portOfUrl(const Text& url);

// From the first '/' after the host to the end, query included, letter case kept; "/" when
// there is none.
Text pathOfUrl(const Text& url);

// The text after the first ':', trimmed; empty when there is no ':'.
Text valueAfterColon(const Text& text);

// True when the first 8 bytes, lower-cased, are "https://".
bool isSecureUrl(const Text& url);

// Where a request for url goes: host (lower-cased, an IPv6 address in brackets), port and the
// path sent in the request line.
struct UrlEndpoint {
  std::string host;
  int port = 80;
  std::string path;
};

// The endpoint of url. A URL whose authority holds user information ("user:pw@host") or a
// bracketed IPv6 host ("[::1]:8080") is read by curl's URL parser, which the text rules above
// cannot do; every other URL gets hostOfUrl, portOfUrl and pathOfUrl exactly. Without an explicit
// port the rule of portOfUrl applies. Nothing when curl cannot read the authority.
std::optional<UrlEndpoint> endpointOfUrl(const Text& url);

// The scheme of a URL that names one other than http or https ("ftp" for "ftp://x/"), or
// nothing. A URL without "scheme://" in front has none and is taken as http.
std::optional<std::string> unfetchableScheme(const Text& url);
// link resolved against the URL of the page it came from, by curl's URL parser (RFC 3986):
// relative ("2.html", "../b/"), root-relative ("/b/2.html") and protocol-relative
// ("//host/b/") links all work; an absolute link stands for itself. A base without a scheme is
// taken as http. The fragment is dropped: it names a place in a page, not another page. Nothing
// when base or link cannot be parsed, or the result is not http or https.
std::optional<Text> resolveUrl(const Text& base, const Text& link);

// The URL as curl writes it back (scheme and host lower-cased, "." and ".." segments removed,
// fragment dropped), so that two spellings of one page compare equal; the text unchanged when it
// does not parse.
Text normalizeUrl(const Text& url);

}  // namespace ravelkin
