/*
 * Tests proposeRules and its helpers against pages served by a local HTTP server. PageSite answers
 * fixed paths, optionally in GBK or after a delay, and counts both the requests it receives and
 * the fetches the proposer makes through propose. The cases cover several kinds of input: inputs
 * that must give no rules but a note, a site that stalls, the fetch cap, and a full rule set from
 * an awkward site. That rule set is carried through toRuleSet, chapter cleanup and the next-link
 * rule. Smaller cases check novel-name and chapter-list proposals on their own.
 */
#include "suggest/suggest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "catalogue/catalogue.h"
#include "download/chapter.h"
#include "html/selector.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {
namespace {

using test::gbk;

// A site of fixed pages (UTF-8 source, served in GBK when asked); every other path is 404.
class PageSite {
 public:
  // With asGbk set, each page is converted by gbk() and labelled with that charset. A nonzero
  // delay sleeps before answering, which lets a test go past the fetch's stall limit.
  explicit PageSite(std::map<std::string, std::string> pages, bool asGbk = false,
                    std::chrono::milliseconds delay = {})
      : pages_(std::move(pages)) {
    server_.routes().Get(".*", [this, asGbk, delay](const httplib::Request& req,
                                                    httplib::Response& res) {
      // Counts every request that reaches the server, 404s included; calls counts only the fetches
      // the proposer asked for.
      ++requests_;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      const auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(asGbk ? gbk(it->second) : it->second,
                      asGbk ? "text/html; charset=gbk" : "text/html; charset=utf-8");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int requests() const { return requests_; }

  // stallSeconds goes into each fetch's limits; the default of 60 leaves room for the delays used
  // here.
  Proposal propose(const std::string& path, long stallSeconds = 60) {
    return proposeRules(url(path), [&](const Text& u) {
      ++calls;
      return fetch({.url = u, .limits = {.stallSeconds = stallSeconds}});
    });
  }
  std::atomic<int> calls = 0;

 private:
  std::map<std::string, std::string> pages_;
  std::atomic<int> requests_ = 0;
  test::HttpServer server_;
};

// Joins the notes one per line, both as a failure message and as text to search for an expected
// note.
std::string allNotes(const Proposal& p) {
  std::string s;
  for (const Text& n : p.notes) s += textToUtf8(n) + "\n";
  return s;
}

// Six paragraphs, each naming its chapter and paragraph number, so a cut can be checked for
// "第n章第1段". extra goes inside the content div, before it closes. The bottom links point to
// chapters n-1 and n+1, so page 1 links to /b/0.html.
std::string chapterPage(int n, const std::string& extra = {}) {
  std::string body;
  for (int line = 1; line <= 6; ++line) {
    body += "&nbsp;&nbsp;第" + std::to_string(n) + "章第" + std::to_string(line) +
            "段，山风吹过石阶，少年提着灯笼慢慢往上走，数着台阶。<br/><br/>\n";
  }
  return "<html><head><title>第" + std::to_string(n) + "章_某书_某站</title></head><body>\n"
         "<div class=\"nav\"><a href=\"/\">首页</a> <a href=\"/b/\">目录</a></div>\n"
         "<div id=\"content\">" + body + extra + "</div>\n"
         "<div class=\"bottem\"><a href=\"/b/" + std::to_string(n - 1) + ".html\">上一章</a>"
         " <a href=\"/b/\">章节目录</a> <a href=\"/b/" + std::to_string(n + 1) +
         ".html\">下一章</a></div>\n</body></html>";
}

TEST(ProposeRules, BadInputProposesNothingAndSaysWhy) {
  // A repeated link until the page passes 5 MB; the proposer must decline to analyse it.
  std::string huge = "<html><head><title>大页</title></head><body>";
  while (huge.size() < 5 * 1024 * 1024) huge += "<p><a href=\"/x/1.html\">第1章 开始</a></p>";
  const std::string chapterBody = chapterPage(7);
  struct Case {
    const char* name;
    std::string page;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"no link family",
       "<html><head><title>首页</title></head><body><a href=\"/a\">关于</a>"
       "<a href=\"/b\">联系</a><a href=\"/c\">帮助</a></body></html>",
       "没有找到像章节标题的一组链接"},
      {"a chapter page", chapterBody, "像是章节正文页"},
      {"a login page",
       "<html><head><title>登录</title></head><body><form action=\"/login\" method=\"post\">"
       "<input name=\"u\"><input type=\"password\" name=\"p\"><a href=\"/reg\">注册</a>"
       "</form></body></html>",
       "登录页面"},
      {"a 5 MB page", huge, "没有分析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSite site({{"/b/", c.page}});
    const Proposal p = site.propose("/b/");
    EXPECT_TRUE(p.chapterPattern.empty());
    EXPECT_TRUE(p.urlPrefix.empty());
    EXPECT_TRUE(p.startMarker.empty());
    EXPECT_TRUE(p.endMarker.empty());
    EXPECT_TRUE(p.chapters.empty());
    // Exactly one fetch: each bad catalogue stops the proposal before any chapter page is
    // requested.
    EXPECT_EQ(site.calls.load(), 1);
    EXPECT_NE(allNotes(p).find(c.note), std::string::npos) << allNotes(p);
  }
}

TEST(ProposeRules, ASiteThatDoesNotAnswerGivesANoteAndNoRules) {
  // The 3 s delay against a 1 s stall limit makes the catalogue fetch fail. The only field left in
  // the rule set is catalogueUrl.
  PageSite site({{"/b/", "<a href=\"/b/1.html\">第一章</a>"}}, false, std::chrono::seconds(3));
  const Proposal p = site.propose("/b/", 1);
  EXPECT_EQ(p.pagesFetched, 1);
  EXPECT_TRUE(toRuleSet(p) == RuleSet{.catalogueUrl = p.catalogueUrl});
  EXPECT_NE(allNotes(p).find("目录页下载失败"), std::string::npos) << allNotes(p);
}

TEST(ProposeRules, NeverMoreThanFiveRequestsWhenChaptersAreMissing) {
  // Twelve chapters are listed, but no chapter page is served, so every chapter fetch is a 404.
  // The fetches and the requests both reach the cap, yet the chapter list is still proposed.
  std::string catalogue = "<html><head><title>某书最新章节</title></head><body><dl>";
  for (int i = 1; i <= 12; ++i) {
    catalogue += "<dd><a href=\"/b/" + std::to_string(i) + ".html\">第" + std::to_string(i) +
                 "章 远行</a></dd>";
  }
  catalogue += "</dl></body></html>";
  PageSite site({{"/b/", catalogue}});
  const Proposal p = site.propose("/b/");
  EXPECT_EQ(p.pagesFetched, kMaxProposalFetches);
  EXPECT_EQ(site.requests(), kMaxProposalFetches);
  EXPECT_EQ(p.chapters.size(), 12u);
  EXPECT_FALSE(p.chapterPattern.empty());  // the list stands on its own
  EXPECT_TRUE(p.startMarker.empty());
  EXPECT_NE(allNotes(p).find("都没有下载成功"), std::string::npos) << allNotes(p);
}

// A catalogue that shows its latest chapters first, pages of a chapter with an advertisement
// inside the body, a line every page repeats and a link to the chapter's second page.
TEST(ProposeRules, AWholeRuleSetFromAnAwkwardSite) {
  // A latest block of chapters 8, 7 and 6 comes before the full list of 1 to 8; the proposal must
  // keep only the eight rows in catalogue order.
  std::string catalogue =
      "<html><head><meta charset=\"gbk\"><title>山行记最新章节列表_山行记全文阅读_某某书屋</title>"
      "</head><body><h1>山行记</h1><div id=\"latest\"><dl>";
  for (int i = 8; i >= 6; --i) {
    catalogue += "<dd><a href=\"/b/" + std::to_string(i) + ".html\">第" + std::to_string(i) +
                 "章 新篇</a></dd>";
  }
  catalogue += "</dl></div><div id=\"list\"><dl><dt>正文</dt>";
  for (int i = 1; i <= 8; ++i) {
    catalogue += "<dd><a href=\"/b/" + std::to_string(i) + ".html\">第" + std::to_string(i) +
                 "章 新篇</a></dd>";
  }
  catalogue += "</dl></div><a href=\"/b/index_2.html\">下一页</a></body></html>";
  // The same tail goes on every chapter page: an advertisement div, a paragraph after it, two
  // boilerplate lines, a line naming the site, and a link to the chapter's second page. Lines that
  // repeat across pages become purge lines.
  const std::string extra =
      "<div class=\"ad\">广告</div>\n后来的事，少年很久以后才想明白，那一夜山上并没有风。<br/><br/>"
      "请记住本站 最快更新&nbsp;&nbsp;无弹窗 <br/><br/>本站网址：www.example.com<br/><br/>"
      "<a href=\"/b/1_2.html\">下一页</a>";
  // Chapters 1, 2 and 4 are served in GBK; chapter 3 is a 404.
  PageSite site({{"/b/", catalogue},
                 {"/b/1.html", chapterPage(1, extra)},
                 {"/b/2.html", chapterPage(2, extra)},
                 {"/b/4.html", chapterPage(4, extra)}},
                true);
  const Proposal p = site.propose("/b/");
  EXPECT_LE(site.calls.load(), kMaxProposalFetches);
  EXPECT_EQ(textToUtf8(p.novelName), "山行记");
  EXPECT_EQ(p.tocNextPage, site.url("/b/index_2.html"));

  // Eight chapters in catalogue order, none of the latest block, listed by today's catalogue code.
  ASSERT_EQ(p.chapters.size(), 8u) << allNotes(p);
  ASSERT_FALSE(p.chapterPattern.empty()) << allNotes(p);
  // Reruns the proposed pattern through the catalogue code on the GBK page to confirm it alone
  // yields the same eight absolute rows.
  const auto rows = chaptersFromPage(gbk(catalogue), p.chapterPattern, p.urlPrefix).rows;
  ASSERT_EQ(rows.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(rows[i].url, site.url("/b/" + std::to_string(i + 1) + ".html"));
    EXPECT_EQ(textToUtf8(rows[i].title), "第" + std::to_string(i + 1) + "章 新篇");
  }

  // The markers hold the text after the advertisement's </div> too.
  for (int n : {1, 2, 4}) {
    // Both markers must keep the paragraph that follows the advertisement's closing div.
    const Text cut = textBetween(gbk(chapterPage(n, extra)), p.startMarker, p.endMarker);
    EXPECT_NE(textToUtf8(cut).find("第" + std::to_string(n) + "章第1段"), std::string::npos);
    EXPECT_NE(textToUtf8(cut).find("并没有风"), std::string::npos) << textToUtf8(p.endMarker);
  }
  ASSERT_FALSE(p.purgeLines.empty());
  EXPECT_EQ(textToUtf8(p.purgeLines.back()), "本站网址：www.example.com");
  // A line with spaces keeps them as readable text shows it (a run of spaces as one), so its
  // "text:" rule finds it in the chapter unit's readable text.
  const std::vector<Text> lines(p.purgeLines.begin(), p.purgeLines.end());
  // The two &nbsp; become one space, as readable text shows them.
  EXPECT_NE(std::find(lines.begin(), lines.end(), gbk("请记住本站 最快更新 无弹窗")), lines.end())
      << textToUtf8(lines.front());

  RegexSession next;
  // Group 1 of the one match is the link's href as written on the page.
  ASSERT_TRUE(next.execute(p.chapterNextPage, gbk(chapterPage(1, extra))));
  ASSERT_EQ(next.matchCount(), 1) << textToUtf8(p.chapterNextPage);
  EXPECT_EQ(next.groupText(1, 1), "/b/1_2.html");

  const RuleSet rules = toRuleSet(p);
  EXPECT_EQ(rules.catalogueUrl, site.url("/b/"));
  EXPECT_EQ(rules.chapterPattern, p.chapterPattern);
  EXPECT_EQ(rules.urlPrefix, p.urlPrefix);
  EXPECT_EQ(rules.startMarker, p.startMarker);
  EXPECT_EQ(rules.endMarker, p.endMarker);
  EXPECT_EQ(rules.novelName, p.novelName);
  // The extras become the rule set's extensions: the catalogue's next page as a rule that finds
  // the link on the page, the chapter's next page, a "text:" purge rule per repeated line.
  EXPECT_EQ(rules.nextPage, p.chapterNextPage);
  ASSERT_EQ(rules.purge.size(), p.purgeLines.size());
  // Each purge line becomes one "text:" rule, in the same order.
  EXPECT_EQ(rules.purge.back(), "text:" + p.purgeLines.back());
  RuleSet readable = rules;
  readable.textMode = "readable";
  const auto chapterRules = ChapterRules::compile(readable);
  ASSERT_TRUE(chapterRules);
  // Cleans the cut of page 2 with the compiled readable rules. The boilerplate must be gone and
  // the paragraphs must start with two ideographic spaces.
  const CleanText clean = cleanChapter(
      {textBetween(gbk(chapterPage(2, extra)), p.startMarker, p.endMarker)}, Text(), *chapterRules);
  const std::string text = textToUtf8(clean.body);
  EXPECT_EQ(text.find("最快更新"), std::string::npos) << text;
  EXPECT_EQ(text.find("www.example.com"), std::string::npos) << text;
  EXPECT_NE(text.find("\u3000\u3000第2章第6段"), std::string::npos) << text;
  // The catalogue's next-page rule finds the 下一页 link and returns its href unresolved.
  NextLinkRule toc = *NextLinkRule::compile(rules.tocNextPage);
  const auto link = toc.find(gbk(catalogue), nullptr);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->href, "/b/index_2.html");
}

TEST(ProposeNovelName, SiteNamesAndDecorationsGo) {
  // The cases cover site names and decorations that are stripped from the title. A title that
  // differs from the h1 is still taken, and a page with no title gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<title>主神崛起_主神崛起最新章节_文抄公_笔趣阁</title><h1>主神崛起</h1>", "主神崛起"},
      {"<title>烽火逃兵章节目录</title>", "烽火逃兵"},
      {"<title>剑来 章节目录</title>", "剑来"},
      {"<title>上门龙婿(叶辰萧初然)最新章节列表_上门龙婿</title>", "上门龙婿"},
      {"<title>《长河》全文阅读 - 某站</title>", "长河"},
      {"<title>某站</title><h1>别的书</h1>", "某站"},
      {"<p>没有标题</p>", ""},
  };
  for (const auto& [html, want] : cases) {
    EXPECT_EQ(textToUtf8(proposeNovelName(gbk("<html><head>" + html + "</head></html>"))), want)
        << html;
  }
}

TEST(ProposeChapterList, NumberedTitlesAndRelativeLinks) {
  // Relative links resolve against the page; the prefix is the page's folder.
  const Text page = gbk(
      "<ul><li><a href=\"10.shtml\" title=\"序\">故事梗概</a></li>"
      "<li><a href=\"11.shtml\">1、父亲</a></li><li><a href=\"13.shtml\">2、公正</a></li></ul>"
      "<a href=\"/about.html\">关于我们</a>");
  // The page's relative links resolve against its URL. The prefix is the page's folder, and the
  // /about.html link stays out of the list.
  const ChapterListProposal list = proposeChapterList(page, "http://h.example/book/9/index.shtml");
  ASSERT_TRUE(list.exact);
  EXPECT_EQ(list.prefix, "http://h.example/book/9/");
  ASSERT_EQ(list.chapters.size(), 3u);
  EXPECT_EQ(list.chapters[0].url, "http://h.example/book/9/10.shtml");
  EXPECT_EQ(textToUtf8(list.chapters[2].title), "2、公正");
}

}  // namespace
}  // namespace ravelkin
