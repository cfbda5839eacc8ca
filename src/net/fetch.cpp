#include "net/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include "net/cookies.h"
#include "net/url.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread, reset before every request, driven through a multi handle of the
// same thread. The multi handle keeps the connection cache, so a worker fetching chapter after
// chapter from one site reuses its connection; the easy handle keeps the TLS sessions. Driving
// the transfer by hand rather than with curl_easy_perform is what lets a stop request from
// another thread wake the waiting worker at once (curl_multi_wakeup) instead of at libcurl's
// next progress call, which comes only about once a second while a server is silent.
class ThreadHandle {
 public:
  ThreadHandle() {
    globalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    // As many idle connections as curl_easy_perform's own multi handle keeps.
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 5L);
  }
  ~ThreadHandle() {
    // The connections belong to the multi handle and close with it; the easy handle is never
    // left attached between requests.
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  bool ready() const { return easy_ && multi_; }

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

ThreadHandle& threadHandle() {
  thread_local ThreadHandle handle;
  return handle;
}

// Runs the easy handle's transfer on the thread's multi handle until it ends or stop is
// requested. libcurl's own timers (connect timeout, speed floor) bound each wait, since
// curl_multi_poll never sleeps past the multi handle's next timeout. A stopped transfer is
// detached mid-way, which closes its connection rather than returning it to the cache, and ends
// as libcurl ends a transfer its own callback aborted.
CURLcode perform(ThreadHandle& handle, const std::stop_token& stop) {
  CURL* easy = handle.easy();
  CURLM* multi = handle.multi();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    if (stop.stop_requested()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || stop.stop_requested()) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(list_, line.c_str())) list_ = l;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Transfer {
  Bytes body;
  std::string headers;
  long long maxBody = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Chunked bodies carry no length up front, so the cap is enforced here as they arrive.
  if (static_cast<long long>(t->body.size() + n) > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  // Growth stops at the cap, so a body near it never holds twice the cap in capacity.
  if (t->body.size() + n > t->body.capacity()) {
    const size_t wanted = std::max(t->body.capacity() * 2, t->body.size() + n);
    t->body.reserve(
        static_cast<size_t>(std::min<long long>(static_cast<long long>(wanted), t->maxBody)));
  }
  t->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t->headers.clear();  // interim (1xx) responses are not kept
  t->headers.append(line);
  return line.size();
}

// The URL curl is given: the scheme decided by isSecureUrl, then the endpoint's host, port and
// path. Bytes that may not stand in a request line are percent-encoded as they are.
std::string requestUrlFor(const Text& url, const UrlEndpoint& endpoint) {
  std::string out = isSecureUrl(url) ? "https://" : "http://";
  out += endpoint.host + ":" + std::to_string(endpoint.port);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : endpoint.path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return toLower(Text(s.substr(0, prefix.size()))) == prefix;
}

// Keeps every cookie a response sets in the process jar.
void storeInJar(const std::string& headers, const Text& url, const UrlEndpoint& endpoint) {
  const std::string& host = endpoint.host;
  const std::string& path = endpoint.path;
  for (size_t b = 0; b < headers.size();) {
    size_t e = headers.find("\r\n", b);
    if (e == std::string::npos) e = headers.size();
    const std::string_view line = std::string_view(headers).substr(b, e - b);
    if (startsWithIgnoringCase(line, "set-cookie:")) {
      processCookieJar().store(host, path, isSecureUrl(url), std::string(line.substr(11)));
    }
    b = e + 2;
  }
}

struct Failure {
  FetchErrorKind kind;
  Text message;
};

Failure failed(FetchErrorKind kind, std::string_view utf8) { return {kind, utf8ToText(utf8)}; }

// "16 MiB", "2 KB/s" or "100 字节/秒": the limits as a reader sees them.
std::string sizeText(long long bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " 字节";
}
std::string speedText(long bytesPerSecond) {
  if (bytesPerSecond >= 1024 && bytesPerSecond % 1024 == 0) {
    return std::to_string(bytesPerSecond / 1024) + " KB/s";
  }
  return std::to_string(bytesPerSecond) + " 字节/秒";
}

bool isTlsCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// The kind and the Chinese message of a failed transfer. libcurl's own description follows in
// brackets where it tells more than the kind (which address, which certificate problem).
Failure describeError(CURL* h, CURLcode code, const Transfer& t, const char* detail,
                      const FetchLimits& limits, const UrlEndpoint& endpoint) {
  const std::string curlText = detail && *detail ? detail : curl_easy_strerror(code);
  const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
  const auto withDetail = [&](FetchErrorKind kind, const std::string& what) {
    return failed(kind, what + "（" + curlText + "）");
  };
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return failed(FetchErrorKind::tooLarge,
                  "响应过大：超过 " + sizeText(limits.maxBodyBytes) + " 的上限");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return failed(FetchErrorKind::cancelled, "已取消");
  if (code == CURLE_COULDNT_RESOLVE_PROXY) {
    return withDetail(FetchErrorKind::cannotResolve, "无法解析代理服务器的主机名");
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    return withDetail(FetchErrorKind::cannotResolve, "无法解析主机名 " + endpoint.host);
  }
  if (code == CURLE_COULDNT_CONNECT) {
    return withDetail(FetchErrorKind::cannotConnect, "无法连接服务器 " + where);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
      return failed(
          FetchErrorKind::timedOut,
          "连接超时：" + std::to_string(limits.connectTimeoutSeconds) + " 秒内未能连上 " + where);
    }
    return failed(FetchErrorKind::timedOut,
                  "传输超时：连续 " + std::to_string(limits.stallSeconds) + " 秒速度低于 " +
                      speedText(limits.lowSpeedBytesPerSecond));
  }
  if (isTlsCode(code)) {
    // A connection reset during the handshake is the network's doing, not the certificate's.
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    if (code == CURLE_SSL_CONNECT_ERROR &&
        (osErrno != 0 || curlText.find("SYSCALL") != std::string::npos)) {
      return withDetail(FetchErrorKind::other, "安全连接（TLS）握手时连接中断");
    }
    return withDetail(FetchErrorKind::tls, "安全连接（TLS）握手失败或证书不受信任");
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    return withDetail(FetchErrorKind::badUrl, "网址无效");
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return failed(FetchErrorKind::tooManyRedirects, "重定向次数过多");
  }
  switch (code) {
    case CURLE_PARTIAL_FILE:
      return withDetail(FetchErrorKind::other, "连接中断，页面未收全");
    case CURLE_GOT_NOTHING:
      return withDetail(FetchErrorKind::other, "服务器没有返回任何数据");
    case CURLE_RECV_ERROR:
      return withDetail(FetchErrorKind::other, "接收数据出错");
    case CURLE_SEND_ERROR:
      return withDetail(FetchErrorKind::other, "发送请求出错");
    case CURLE_BAD_CONTENT_ENCODING:
      return withDetail(FetchErrorKind::other, "无法解压服务器的回应");
    case CURLE_WEIRD_SERVER_REPLY:
      return withDetail(FetchErrorKind::other, "服务器的回应无法识别");
    default:
      return withDetail(FetchErrorKind::other, "网络错误");
  }
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Text userAgentFor(const Text& extraHeaders) {
  if (findText(extraHeaders, "User-Agent:", {}, true) == -1) return kDefaultUserAgent;
  const Text agent = trimText(textBetween(extraHeaders + "\r\n", "User-Agent:", "\r\n"));
  return agent.empty() ? valueAfterColon(extraHeaders) : agent;
}

Text completeHeaders(const Text& url, const Text& extraHeaders,
                     const std::optional<Text>& cookies) {
  Text block = extraHeaders;
  if (block.empty()) {
    block = "Accept: */*";
  } else if (findText(block, "Accept:") == -1) {
    block += "\r\nAccept: */*";
  }
  if (findText(block, "Referer:") == -1) block += "\r\nReferer: " + url;
  if (findText(block, "Accept-Language:") == -1) block += "\r\nAccept-Language: zh-cn";
  if (findText(block, "Content-Type:") == -1) {
    block += "\r\nContent-Type: application/x-www-form-urlencoded";
  }
  if (cookies && !cookies->empty()) {
    block += findText(*cookies, "Cookie:") == -1 ? "\r\nCookie: " + *cookies : "\r\n" + *cookies;
  }
  return block;
}

Text cookiesFromHeaders(const Text& returnedHeaders) {
  Text out;
  for (const Text& line : splitText(returnedHeaders, "\r\n")) {
    if (findText(line, "Set-Cookie") == -1) continue;
    const Text entry = findText(line, ";") != -1
                           ? textBetween(line, "Set-Cookie:", ";")
                           : replaceText(line, "Set-Cookie:", "", {}, {}, false);
    out += trimText(entry) + "; ";
  }
  return textLeft(out, textLength(out) - 2);
}

std::optional<std::chrono::seconds> retryAfter(const FetchResponse& response) {
  for (const Text& line : splitText(response.returnedHeaders, "\r\n")) {
    if (!startsWithIgnoringCase(line, "retry-after:")) continue;
    const Text value = trimText(line.substr(12));
    if (!value.empty() && value.find_first_not_of("0123456789") == Text::npos) {
      return std::chrono::seconds(toInteger(value));
    }
    const std::time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    return std::chrono::seconds(std::max<std::time_t>(0, when - std::time(nullptr)));
  }
  return std::nullopt;
}

FetchErrorKind failureKind(const FetchResponse& response) {
  if (!response.ok()) return response.errorKind;
  return response.status >= 400 ? FetchErrorKind::httpStatus : FetchErrorKind::none;
}

Text failureMessage(const FetchResponse& response) {
  if (!response.ok()) return response.error;
  return response.status >= 400 ? describeHttpStatus(response.status) : Text();
}

Text describeHttpStatus(int status) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {400, "请求有误"},       {401, "需要登录"},           {403, "禁止访问"},
      {404, "页面不存在"},     {408, "服务器等待请求超时"}, {410, "页面已永久删除"},
      {429, "请求过于频繁"},   {500, "服务器内部错误"},     {502, "网关错误"},
      {503, "服务暂时不可用"}, {504, "网关超时"},
  };
  const char* name = status >= 500 ? "服务器出错" : status >= 400 ? "请求被拒绝" : "服务器的回应";
  for (const auto& [code, text] : kNames) {
    if (code == status) name = text;
  }
  return utf8ToText("HTTP " + std::to_string(status) + "（" + name + "）");
}

bool canHeal(FetchErrorKind kind, int status) {
  switch (kind) {
    case FetchErrorKind::cancelled:
    case FetchErrorKind::tooLarge:
    case FetchErrorKind::tls:
    case FetchErrorKind::badUrl:
      return false;
    case FetchErrorKind::httpStatus:
      return status != 404 && status != 410;
    default:
      return true;
  }
}

FetchResponse fetch(const FetchRequest& request) {
  FetchResponse response;
  // A failed transfer hands on no body: a cut-off page is never taken for the page.
  const auto fail = [&response](Failure failure) {
    response.error = std::move(failure.message);
    response.errorKind = failure.kind;
    response.body.clear();
    return response;
  };
  response.cookies = request.cookies;
  response.finalUrl = request.url;
  int method = (request.method >= 0 && request.method <= 2) ? request.method : 0;
  response.sentHeaders = completeHeaders(request.url, request.extraHeaders, request.cookies);
  if (method != 0) {
    response.postBytes =
        request.postBytes.empty() ? textToBytes(request.postText) : request.postBytes;
  }
  const Text agent = userAgentFor(request.extraHeaders);
  const bool useJar = !request.cookies.has_value();
  // The proxy is chosen once for the first URL, as "http=" + address (http requests only) or
  // as a bare address (all requests); each hop then checks that choice against its own scheme.
  const bool proxyHttpOnly = !isSecureUrl(request.url);

  ThreadHandle& handle = threadHandle();
  if (!handle.ready()) return fail(failed(FetchErrorKind::other, "网络错误（无法初始化 libcurl）"));
  CURL* h = handle.easy();

  Text url = request.url;
  const std::stop_token stop = request.stop;
  // Wakes this thread's wait for the network as soon as a stop is requested, from any thread.
  // The multi handle outlives this callback, and curl_multi_wakeup may be called from anywhere.
  CURLM* multi = handle.multi();
  const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  for (int hop = 0;; ++hop) {
    if (stop.stop_requested()) return fail(failed(FetchErrorKind::cancelled, "已取消"));
    // "file://" and the like would otherwise become a look-up of the host "file".
    if (const auto scheme = unfetchableScheme(url)) {
      return fail({FetchErrorKind::badUrl,
                   utf8ToText((hop == 0 ? "" : "重定向后") +
                              std::string("只下载 http 和 https 网址，不支持 ") + *scheme + "：") +
                       url});
    }
    const std::optional<UrlEndpoint> endpoint = endpointOfUrl(url);
    if (!endpoint || endpoint->host.empty()) {
      return fail({FetchErrorKind::badUrl, utf8ToText("网址无效：") + url});
    }
    const bool secure = isSecureUrl(url);
    Transfer t;
    t.maxBody = request.limits.maxBodyBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_reset(h);
    const std::string target = requestUrlFor(url, *endpoint);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A transfer stopped while its host name is still being looked up leaves the look-up
    // thread to finish and clean up by itself instead of waiting for it, which a slow name
    // server could make take seconds.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.limits.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     std::max(1L, request.limits.lowSpeedBytesPerSecond));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.limits.stallSeconds);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.limits.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // An empty proxy switches curl's environment proxies off; so does an empty no-proxy list.
    const bool viaProxy = !request.proxy.empty() && (!proxyHttpOnly || !secure);
    curl_easy_setopt(h, CURLOPT_PROXY, viaProxy ? request.proxy.c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    HeaderList connectTo;
    for (const std::string& entry : request.connectTo) connectTo.add(entry);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

    HeaderList headers;
    for (const Text& line : splitText(response.sentHeaders, "\r\n")) {
      if (!line.empty()) headers.add(line);
    }
    if (useJar) {
      const std::string jarCookies =
          processCookieJar().cookieHeader(endpoint->host, endpoint->path, secure);
      if (!jarCookies.empty()) headers.add("Cookie: " + jarCookies);
    }
    // Nothing beyond the block but Host, Connection and Accept-Encoding may go out.
    for (const Text name : {"Expect", "Pragma"}) {
      if (findText(response.sentHeaders, name, {}, true) == -1) headers.add(name + ":");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (method == 1) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(response.postBytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, response.postBytes.data());
    } else if (method == 2) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = perform(handle, stop);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.finalUrl = url;
    const char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    response.contentType = contentType ? contentType : "";
    response.returnedHeaders =
        replaceText(bytesToText(t.headers), "Set-Cookie", "Set-Cookie", {}, {}, false);
    if (useJar) storeInJar(t.headers, url, *endpoint);

    if (code != CURLE_OK) {
      return fail(describeError(h, code, t, errorBuffer, request.limits, *endpoint));
    }
    response.body = std::move(t.body);

    const char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (request.forbidRedirect || !isRedirect(status) || !location || !*location) break;
    const std::string next = location;
    if (!startsWithIgnoringCase(next, "http://") && !startsWithIgnoringCase(next, "https://")) {
      return fail({FetchErrorKind::badUrl,
                   utf8ToText("重定向目标不是 http 或 https 网址：") + bytesToText(next)});
    }
    if (hop + 1 > request.limits.maxRedirects) {
      return fail(
          failed(FetchErrorKind::tooManyRedirects,
                 "重定向次数过多：超过 " + std::to_string(request.limits.maxRedirects) + " 次"));
    }
    // As browsers do: 303 always, and 301/302 after a POST, continue as GET without a body.
    if (method == 1 && (status == 301 || status == 302 || status == 303)) method = 0;
    url = next;
  }

  response.returnedCookies = cookiesFromHeaders(response.returnedHeaders);
  if (response.cookies && request.mergeReturnedCookies) {
    response.returnedCookies = mergeCookies(*response.cookies, response.returnedCookies);
  }
  return response;
}

Bytes fetchUrl(const Text& url, int method, const Text& postText, Text* cookies,
               Text* returnedCookies, Text* extraHeaders, Text* returnedHeaders,
               bool forbidRedirect, Bytes* postBytes, const Text& proxy,
               bool mergeReturnedCookies) {
  FetchRequest request;
  request.url = url;
  request.method = method;
  request.postText = postText;
  if (cookies) request.cookies = *cookies;
  if (extraHeaders) request.extraHeaders = *extraHeaders;
  request.forbidRedirect = forbidRedirect;
  if (postBytes) request.postBytes = *postBytes;
  request.proxy = proxy;
  request.mergeReturnedCookies = mergeReturnedCookies;
  FetchResponse response = fetch(request);
  if (cookies && response.cookies) *cookies = *response.cookies;
  if (returnedCookies) *returnedCookies = response.returnedCookies;
  if (extraHeaders) *extraHeaders = response.sentHeaders;
  if (returnedHeaders) *returnedHeaders = response.returnedHeaders;
  if (postBytes && (method == 1 || method == 2)) *postBytes = response.postBytes;
  return response.body;
}

}  // namespace ravelkin
