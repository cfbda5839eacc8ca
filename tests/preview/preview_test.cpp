// The rule preview: pages fetched once, every edit recomputed on the cache through the run's own
// chapter list and chapter unit, and each field that finds nothing named with the reason.
#include "preview/preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "download/chapter.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using Field = PreviewProblem::Field;

RuleSet siteRules(const NovelSite& site) {
  return {gbk(site.catalogueUrl()), gbk(site.prefix()),   gbk(NovelSite::startMarker()),
          gbk(NovelSite::pattern()), gbk("书"),            gbk(NovelSite::endMarker())};
}

// Counts every request the session makes.
struct CountingFetcher {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  PageFetcher fetcher() {
    return [calls = calls](const FetchRequest& r) {
      ++*calls;
      return fetch(r);
    };
  }
};

TEST(Preview, FetchesOnceThenRecomputesEveryEditFromTheCache) {
  NovelSite site(9);
  CountingFetcher counter;
  PreviewSession session(counter.fetcher());
  RuleSet rules = siteRules(site);

  // Nothing cached yet: a cache-only preview asks for the catalogue and fetches nothing.
  PreviewResult r = session.preview(rules);
  ASSERT_EQ(r.missing, std::vector<Text>{rules.catalogueUrl});
  EXPECT_EQ(*counter.calls, 0);

  r = session.preview(rules, 5, PreviewAccess::Network);
  EXPECT_EQ(*counter.calls, 2);  // the catalogue and chapter 5
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(r.rowCount, 9);
  ASSERT_EQ(r.firstRows.size(), 3u);
  ASSERT_EQ(r.lastRows.size(), 3u);
  EXPECT_EQ(r.firstRows[0].title, gbk(NovelSite::title(1)));
  EXPECT_EQ(r.lastRows[0].url, site.prefix() + "/c/7.html");
  EXPECT_EQ(r.lastRows[2].title, gbk(NovelSite::title(9)));
  EXPECT_EQ(r.chapter, 5);
  EXPECT_EQ(r.chapterTitle, gbk(NovelSite::title(5)));
  EXPECT_EQ(r.body, gbk(NovelSite::cleanBody(5)));

  // Edits: a purge rule, the readable mode, a narrower pattern; none touches the network.
  rules.purge = {gbk("text:远上")};
  rules.textMode = "readable";
  r = session.preview(rules, 5);
  EXPECT_TRUE(r.missing.empty());
  ASSERT_EQ(r.purge.size(), 1u);
  EXPECT_EQ(r.purge[0].hits, 1);
  EXPECT_EQ(textToUtf8(r.body), "\u3000\u3000第5章的正文。\r\n\u3000\u3000第二段： 寒山石径斜");
  rules.textMode.clear();
  rules.chapterPattern = gbk(R"re(<a href="(/c/[1-4]\.html)">([^<]+)</a>)re");
  r = session.preview(rules, 5);
  EXPECT_EQ(r.rowCount, 4);
  EXPECT_EQ(r.chapter, 4);  // past the end: the last row
  EXPECT_TRUE(r.lastRows.size() == 1u && r.lastRows[0].url == site.prefix() + "/c/4.html");
  EXPECT_EQ(r.missing, std::vector<Text>{site.prefix() + "/c/4.html"});
  EXPECT_EQ(*counter.calls, 2);
}

// Both text modes, with a purge rule and blank lines: the preview's body, hit counts and pages
// are the chapter unit's own, so what the preview shows is what the book gets.
TEST(Preview, ShowsExactlyWhatTheChapterUnitCuts) {
  NovelSite site(2, NovelSite::Charset::Utf8);
  PreviewSession session;
  struct Case {
    const char* name;
    const char* textMode;
    bool blankLines;
  };
  for (const Case& c : {Case{"exact", "", false}, Case{"readable", "readable", false},
                        Case{"readable, blank lines", "readable", true}}) {
    SCOPED_TRACE(c.name);
    RuleSet rules = siteRules(site);
    rules.purge = {gbk("text:寒山")};
    rules.textMode = c.textMode;
    rules.blankLines = c.blankLines;
    const PreviewResult r = session.preview(rules, 2, PreviewAccess::Network);
    const auto unit = downloadChapter(site.prefix() + "/c/2.html", gbk(NovelSite::title(2)),
                                      *ChapterRules::compile(rules), CatalogueUrls());
    ASSERT_TRUE(unit);
    EXPECT_EQ(r.body, unit->body);
    EXPECT_EQ(r.chapterPageUrls, unit->pageUrls);
    ASSERT_EQ(r.purge.size(), 1u);
    EXPECT_EQ(r.purge[0].hits, unit->purgeHits.at(0));
  }
  // The preview fetched the page once and then read it from its cache; the unit fetched it itself.
  EXPECT_EQ(site.requests(2), 1 + 3);
}

TEST(Preview, EachFieldThatFindsNothingSaysWhy) {
  NovelSite site(3);
  PreviewSession session;
  ASSERT_TRUE(session.preview(siteRules(site), 1, PreviewAccess::Network)
                  .problems.empty());
  struct Case {
    const char* name;
    std::function<void(RuleSet&)> edit;
    Field field;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"pattern does not compile", [](RuleSet& r) { r.chapterPattern = "<a href=\"(x"; },
       Field::ChapterPattern, "章节正则表达式有误"},
      {"pattern matches nothing", [](RuleSet& r) { r.chapterPattern = "<nope>(a)(b)"; },
       Field::ChapterPattern, "没有匹配到任何章节"},
      {"list selector picks nothing", [](RuleSet& r) { r.listSelector = "css:#list a"; },
       Field::ListSelector, "章节列表选择器没有选中任何链接"},
      {"catalogue has no next page", [](RuleSet& r) { r.tocNextPage = "css:a.next"; },
       Field::TocNextPage, "没有找到下一页"},
      {"start marker not on the page", [](RuleSet& r) { r.startMarker = "<div id=\"text\">"; },
       Field::StartMarker, "页面中没有开始标记"},
      {"start marker with #引号", [](RuleSet& r) { r.startMarker = gbk("<div id=#引号content#引号>"); },
       Field::Rules, ""},
      {"end marker not after the start", [](RuleSet& r) { r.endMarker = "</section>"; },
       Field::EndMarker, "开始标记之后没有结束标记"},
      {"body selector picks nothing", [](RuleSet& r) { r.bodySelector = "css:#text"; },
       Field::BodySelector, "正文选择器没有选中任何元素"},
      {"chapter has no next page", [](RuleSet& r) { r.nextPage = "css:a.next"; },
       Field::NextPage, "没有找到下一页"},
      {"purge rule never hits", [](RuleSet& r) { r.purge = {"text:x", "text:y"}; },
       Field::Purge, "第 1 条净化规则在本章没有命中"},
      {"malformed purge rule", [](RuleSet& r) { r.purge = {"("}; }, Field::Purge, "净化规则"},
      {"empty body", [](RuleSet& r) { r.endMarker = "<p>"; }, Field::EndMarker, "正文是空的"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleSet rules = siteRules(site);
    c.edit(rules);
    const PreviewResult r = session.preview(rules);
    EXPECT_TRUE(r.missing.empty());
    if (!*c.message) {
      EXPECT_TRUE(r.problems.empty()) << textToUtf8(r.problems.front().message);
      continue;
    }
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems.front().field, c.field) << textToUtf8(r.problems.front().message);
    EXPECT_NE(textToUtf8(r.problems.front().message).find(c.message), std::string::npos)
        << textToUtf8(r.problems.front().message);
  }

  // Pages that fail: the chapter (a wrong prefix gives 404) and the catalogue.
  RuleSet rules = siteRules(site);
  rules.urlPrefix += "/x";
  PreviewResult r = session.preview(rules, 1, PreviewAccess::Network);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].field, Field::Chapter);
  EXPECT_NE(textToUtf8(r.problems[0].message).find("网址前缀"), std::string::npos);
  rules.catalogueUrl = "http://127.0.0.1:1/";
  r = session.preview(rules, 1, PreviewAccess::Network);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].field, Field::CatalogueUrl);
  rules.catalogueUrl = " ";
  EXPECT_EQ(session.preview(rules).problems.at(0).field, Field::CatalogueUrl);
}

// A chapter over three pages and a catalogue over two: every page is fetched once, and the
// preview joins them as a run does.
TEST(Preview, PagedChapterAndCatalogue) {
  std::map<std::string, std::string> pages = {
      {"/b/", "<ul><li><a href=\"/c/1.html\">第1章</a></li></ul><a href=\"/b/2\">下一页</a>"},
      {"/b/2", "<ul><li><a href=\"/c/2.html\">第2章</a></li></ul>"},
      {"/c/1.html", "<div id=\"t\">甲</div><a href=\"/c/1_2.html\">下一页</a>"},
      {"/c/1_2.html", "<div id=\"t\">乙</div><a href=\"/c/1_3.html\">下一页</a>"},
      {"/c/1_3.html", "<div id=\"t\">丙</div><a href=\"/c/2.html\">下一页</a>"},
  };
  std::atomic<int> requests = 0;
  test::HttpServer server;
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    res.set_content(pages.at(req.path), "text/html; charset=utf-8");
  });
  server.start();
  RuleSet rules{.catalogueUrl = server.url("/b/"),
                .urlPrefix = server.url(""),
                .startMarker = "<div id=\"t\">",
                .chapterPattern = "<a href=\"(/c/\\d+\\.html)\">([^<]+)</a>",
                .novelName = "x",
                .endMarker = "</div>"};
  rules.nextPage = gbk(R"re(<a href="([^"]+)">下一页</a>)re");
  rules.tocNextPage = rules.nextPage;
  PreviewSession session;
  PreviewResult r = session.preview(rules, 1, PreviewAccess::Network);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(r.rowCount, 2);
  EXPECT_EQ(r.cataloguePages, 2);
  EXPECT_EQ(r.chapterPageUrls.size(), 3u);
  EXPECT_EQ(r.body, gbk("甲乙丙"));
  EXPECT_EQ(requests.load(), 5);
  // Readable text is made page by page, as a run makes it: each page's body its own paragraph.
  rules.textMode = "readable";
  r = session.preview(rules, 1);
  EXPECT_EQ(r.body, gbk("\u3000\u3000甲\r\n\u3000\u3000乙\r\n\u3000\u3000丙"));
  EXPECT_EQ(requests.load(), 5);
}

}  // namespace
}  // namespace ravelkin
