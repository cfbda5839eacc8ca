#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include "support/literals.h"
#include "support/http_server.h"
#include "support/novel_site.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;

const Text kPage =
    gbk("<a href=\"/b/1.html\">第一章 出山</a>\n"
        "<A HREF=\"/b/2.html\">第二章 下山</A>\n"
        "<a href=\"/b/3.html\">第三章 回山</a>\n");

TEST(ChaptersFromPage, GroupOrderPrefixAndNumbering) {
  const std::vector<ChapterRow> want = {
      {"1", gbk("第一章 出山"), "http://x/b/1.html"},
      {"2", gbk("第二章 下山"), "http://x/b/2.html"},
      {"3", gbk("第三章 回山"), "http://x/b/3.html"},
  };
  // Link then title (the pattern ignores letter case) ...
  EXPECT_EQ(chaptersFromPage(kPage, R"re(<a href="([^"]+)">([^<]+)</a>)re", "http://x").rows, want);
  // ... and title then link give the same rows.
  const Text titleFirst =
      gbk("<li>第一章 出山|/b/1.html</li><li>第二章 下山|/b/2.html</li>"
          "<li>第三章 回山|/b/3.html</li>");
  EXPECT_EQ(chaptersFromPage(titleFirst, R"(<li>([^|]+)\|([^<]+)</li>)", "http://x").rows, want);
  // An empty prefix leaves the link as captured.
  EXPECT_EQ(chaptersFromPage(kPage, R"re(<a href="([^"]+)">([^<]+)</a>)re", "").rows[0].url,
            "/b/1.html");
}

TEST(ChaptersFromPage, TitleGroupDecidedByTheFirstMatch) {
  // Captured (title, link): group 2 of match 1 is ASCII, so group 1 is the title everywhere.
  const Text page = gbk("<i>第一章</i>=/1.html;<i>第二章</i>=/2.html;");
  auto rows = chaptersFromPage(page, R"(<i>([^<]+)</i>=([^;]+);)", "").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].title, gbk("第二章"));
  EXPECT_EQ(rows[1].url, "/2.html");

  // An ASCII first title decides for all rows: group 1 (the link) is taken as the title.
  const Text mixed = gbk("/1.html=Chapter 1;/2.html=第二章;");
  rows = chaptersFromPage(mixed, R"(([^=;]+)=([^;]+);)", "").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].title, "/2.html");
  EXPECT_EQ(rows[1].url, gbk("第二章"));
}

TEST(ChaptersFromPage, EmptyResultsSayWhy) {
  CatalogueResult r = chaptersFromPage(kPage, "(", "");
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.error.rfind(gbk("章节正则表达式有误："), 0), 0u);
  EXPECT_NE(r.error.find("offset 1"), std::string::npos);

  r = chaptersFromPage(kPage, "nothing like this", "");
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.error, gbk("章节正则表达式没有匹配到任何章节"));
}

TEST(RefreshChapters, FetchesAndDecodesBothCharsets) {
  for (const auto charset : {NovelSite::Charset::Gbk, NovelSite::Charset::Utf8}) {
    NovelSite site(3, charset);
    const CatalogueResult r =
        refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix());
    ASSERT_EQ(r.rows.size(), 3u) << r.error;
    EXPECT_EQ(r.rows[2].title, gbk(NovelSite::title(3)));
    EXPECT_EQ(r.rows[2].url, site.prefix() + "/c/3.html");
    // Refreshing again gives the same rows, not twice as many.
    EXPECT_EQ(refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix()).rows,
              r.rows);
  }
}

TEST(RefreshChapters, FailedFetchSaysWhy) {
  NovelSite site(1);
  CatalogueResult r = refreshChapters(site.prefix() + "/missing", NovelSite::pattern(), "");
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.error, gbk("目录页下载失败：HTTP 404"));

  r = refreshChapters("http://127.0.0.1:1/", NovelSite::pattern(), "");
  EXPECT_EQ(r.error.rfind(gbk("目录页下载失败："), 0), 0u);
  EXPECT_GT(r.error.size(), gbk("目录页下载失败：").size());
}

// A catalogue of numbered pages /toc/N (UTF-8): each lists its chapters and links on.
class PagedCatalogue {
 public:
  // page(n) gives the body of page n; every request is counted.
  explicit PagedCatalogue(std::function<std::string(int)> page) : page_(std::move(page)) {
    server_.routes().Get(R"(/toc/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      res.set_content("<html><body>" + page_(std::stoi(req.matches[1].str())) + "</body></html>",
                      "text/html; charset=utf-8");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::atomic<int> requests{0};

 private:
  std::function<std::string(int)> page_;
  test::HttpServer server_;
};

std::string link(const std::string& href, const std::string& text) {
  return "<dd><a href=\"" + href + "\">" + text + "</a></dd>";
}

RuleSet pagedRules(const std::string& url) {
  RuleSet r{url, "", "", R"re(<dd><a href="([^"]+)">([^<]+)</a></dd>)re", gbk("书"), ""};
  r.tocNextPage = gbk(R"re(<a class="next" href="([^"]*)">([^<]*)</a>)re");
  r.resolveLinks = true;
  return r;
}

TEST(PagedCatalogue, RowsFromEveryPageInOrderEachOnceAtItsLaterPlace) {
  // Page 1 opens with a "最新章节" block repeating the newest chapters (5 and 6).
  PagedCatalogue site([](int n) {
    std::string html;
    if (n == 1) html += link("/c/6.html", "第六章") + link("../c/5.html", "第五章");
    for (int c = 2 * n - 1; c <= 2 * n; ++c) {
      html += link("/c/" + std::to_string(c) + ".html", "第" + std::to_string(c) + "章");
    }
    if (n < 3) html += "<a class=\"next\" href=\"/toc/" + std::to_string(n + 1) + "\">下一页</a>";
    return html;
  });
  const CatalogueResult r = refreshChapters(pagedRules(site.url("/toc/1")));
  ASSERT_TRUE(r.error.empty()) << textToUtf8(r.error);
  ASSERT_EQ(r.rows.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r.rows[i].status, numberToText(i + 1));
    EXPECT_EQ(r.rows[i].url, site.url("/c/" + std::to_string(i + 1) + ".html"));
  }
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(site.requests, 3);
  EXPECT_TRUE(r.note.empty());
}

TEST(PagedCatalogue, PagersThatLoopOrNeverEndStopWithABoundedNumberOfRequests) {
  struct Case {
    const char* what;
    std::function<std::string(int)> next;  // the next link's href on page n
    const char* label;
    int pages;
    bool note;
  } cases[] = {
      {"links to itself", [](int n) { return "/toc/" + std::to_string(n); }, "下一页", 1, false},
      {"loops back to page 1", [](int n) { return "/toc/" + std::to_string(n % 3 + 1); }, "下一页", 3,
       false},
      {"says there is no more", [](int n) { return "/toc/" + std::to_string(n + 1); }, "没有了", 1,
       false},
      {"never ends", [](int n) { return "/toc/" + std::to_string(n + 1); }, "下一页",
       kMaxCataloguePages, true},
  };
  for (const Case& c : cases) {
    PagedCatalogue site([&](int n) {
      return link("/c/" + std::to_string(n) + ".html", "章") + "<a class=\"next\" href=\"" +
             c.next(n) + "\">" + c.label + "</a>";
    });
    const CatalogueResult r = refreshChapters(pagedRules(site.url("/toc/1")));
    EXPECT_EQ(r.pages, c.pages) << c.what;
    EXPECT_EQ(site.requests, c.pages) << c.what;
    EXPECT_EQ(r.rows.size(), static_cast<size_t>(c.pages)) << c.what;
    EXPECT_EQ(!r.note.empty(), c.note) << c.what;
  }
}

TEST(PagedCatalogue, ListBySelectorAndPrefixOrResolvedLinks) {
  PagedCatalogue site([](int) {
    return "<div id=\"list\">" + link("1.html", "第一章") + link("/b/2.html", "第二章") +
           link("//other.example/3.html", "第三章") + "</div>";
  });
  RuleSet r{site.url("/toc/1"), "http://p.example/", "", "", gbk("书"), ""};
  r.listSelector = "css:#list dd a";
  CatalogueResult got = refreshChapters(r);
  ASSERT_EQ(got.rows.size(), 3u) << textToUtf8(got.error);
  EXPECT_EQ(got.rows[1].title, gbk("第二章"));
  EXPECT_EQ(got.rows[0].url, "http://p.example/1.html");  // prefix joined, as with the pattern
  r.urlPrefix = "";
  r.resolveLinks = true;
  got = refreshChapters(r);
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0].url, site.url("/toc/1.html"));
  EXPECT_EQ(got.rows[1].url, site.url("/b/2.html"));
  EXPECT_EQ(got.rows[2].url, "http://other.example/3.html");

  r.listSelector = "css:#nothing a";
  EXPECT_EQ(refreshChapters(r).error, gbk("章节列表选择器没有选中任何链接"));
  r.listSelector = "css:#list >";
  got = refreshChapters(r);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_NE(textToUtf8(got.error).find("章节列表选择器"), std::string::npos);
}

TEST(PagedCatalogue, ClassicRulesReadTheCatalogueAsBefore) {
  NovelSite site(3);
  const RuleSet r{site.catalogueUrl(), site.prefix(), "", NovelSite::pattern(), gbk("书"), ""};
  EXPECT_EQ(refreshChapters(r).rows,
            refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix()).rows);
}

// A catalogue of 200,000 links (about 9 MB) is read in one request, by pattern and by selector,
// with every row in order: a huge page is work, not a reason to hang or drop rows.
TEST(RefreshChapters, TwoHundredThousandLinksInOneRequest) {
  constexpr int kLinks = 200'000;
  std::string html = "<html><body><dl>";
  for (int c = 1; c <= kLinks; ++c) {
    html += link("/c/" + std::to_string(c) + ".html", "第" + std::to_string(c) + "章");
  }
  html += "</dl></body></html>";
  std::atomic<int> requests{0};
  test::HttpServer server;
  server.routes().Get("/toc", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    // A type the test server does not compress: squeezing 9 MB would keep it silent for longer
    // than the client's speed floor allows.
    res.set_content(html, "application/octet-stream");
  });
  server.start();
  RuleSet byPattern = pagedRules(server.url("/toc"));
  byPattern.tocNextPage.clear();
  RuleSet bySelector = byPattern;
  bySelector.chapterPattern.clear();
  bySelector.listSelector = "css:dd > a";
  for (const RuleSet& rules : {byPattern, bySelector}) {
    const int before = requests;
    const CatalogueResult r = refreshChapters(rules);
    EXPECT_EQ(requests - before, 1);
    ASSERT_EQ(r.rows.size(), static_cast<size_t>(kLinks)) << r.error;
    EXPECT_EQ(r.rows.front().url, server.url("/c/1.html"));
    EXPECT_EQ(r.rows.back().title, gbk("第200000章"));
    EXPECT_EQ(r.rows.back().url, server.url("/c/200000.html"));
  }
}

}  // namespace
}  // namespace ravelkin
