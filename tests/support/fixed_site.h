// A site of fixed pages on 127.0.0.1, and a small book to serve on it, for tests of the rule
// proposal and preview.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "support/http_server.h"

namespace ravelkin::test {

// A site of fixed pages (UTF-8); every other path is 404. Counts the requests.
class FixedSite {
 public:
  explicit FixedSite(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      const auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html; charset=utf-8");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::atomic<int> requests = 0;

 private:
  std::map<std::string, std::string> pages_;
  test::HttpServer server_;
};

// A small book: a catalogue with a title and chapters of a few paragraphs each.
inline std::map<std::string, std::string> smallBook(int chapters) {
  std::map<std::string, std::string> pages;
  std::string catalogue = "<html><head><title>山行记最新章节_某站</title></head><body><dl>";
  for (int n = 1; n <= chapters; ++n) {
    const std::string number = std::to_string(n);
    catalogue += "<dd><a href=\"/b/" + number + ".html\">第" + number + "章 远行</a></dd>";
    std::string body;
    for (int line = 1; line <= 6; ++line) {
      body += "&nbsp;&nbsp;第" + number + "章第" + std::to_string(line) +
              "段，山风吹过石阶，少年提着灯笼慢慢往上走。<br/><br/>\n";
    }
    pages["/b/" + number + ".html"] =
        "<html><head><title>第" + number + "章</title></head><body><div class=\"nav\">"
        "<a href=\"/b/\">目录</a></div><div id=\"content\">" + body +
        "</div><div class=\"foot\">某站</div></body></html>";
  }
  pages["/b/"] = catalogue + "</dl></body></html>";
  return pages;
}

}  // namespace ravelkin::test
