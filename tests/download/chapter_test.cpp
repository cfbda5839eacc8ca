/*
 * Tests downloadChapter, which fetches a chapter's first page, follows its next-page rule and
 * joins the body cut from each page into one chapter. PageSite serves fixed pages from a map on a
 * local server, records each requested path and the last request's headers, and hands unknown
 * paths to an optional fallback so a test can build endless or failing pagers. rulesWith builds a
 * RuleSet that cuts the body between the content div and "</div>", with an optional next-page
 * rule, and compiled turns it into ChapterRules. Each test passes those rules with a CatalogueUrls
 * list, which the cases use to stop paging at links that are chapter rows. The two real-site tests
 * skip when the saved pages are absent.
 */
#include "download/chapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "book/boilerplate.h"
#include "html/readable.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "support/temp_dir.h"
#include "catalogue/catalogue.h"
#include "net/charset.h"
#include "text/cleanup.h"

namespace ravelkin {
namespace {

using test::gbk;

// A site of fixed UTF-8 pages on 127.0.0.1 that records every path asked for; a path may also
// be answered by a function (for pagers that never end and failing pages).
class PageSite {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // One handler serves every GET path: map pages first, then the fallback, else 404. pages_ is
  // read without the lock because only the constructor sets it.
  explicit PageSite(std::map<std::string, std::string> pages, Answer fallback = {})
      : pages_(std::move(pages)), fallback_(std::move(fallback)) {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        // A query string is recorded only as a trailing "?"; the parameters themselves are not
        // kept.
        requested_.push_back(req.path + (req.params.empty() ? "" : "?"));
        // Only the latest request's headers are kept, so header() describes the last page fetched.
        lastHeaders_ = req.headers;
      }
      if (auto it = pages_.find(req.path); it != pages_.end()) {
        res.set_content(it->second, "text/html; charset=utf-8");
      } else if (fallback_) {
        fallback_(req, res);
      } else {
        res.status = 404;
      }
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Returns an empty string when the last request lacked the header.
  std::string header(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = lastHeaders_.find(name);
    return it == lastHeaders_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, std::string> pages_;
  Answer fallback_;
  // mutable so the const accessors can lock while the server handler writes.
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;
  httplib::Headers lastHeaders_;
  test::HttpServer server_;
};

// The body sits in div#content and the pager holds a catalogue link, then the class "next" link,
// so kNextByPattern, css:a.next and the XPath second pager anchor all pick the same link.
std::string page(const std::string& body, const std::string& next, const std::string& label = "下一页") {
  return "<html><head><title>t</title></head><body><div id=\"content\">" + body +
         "</div><div class=\"pager\"><a href=\"/book/\">目录</a><a class=\"next\" href=\"" + next +
         "\">" + label + "</a></div></body></html>";
}

// Capture 1 is the link, capture 2 its label.
const char* const kNextByPattern = R"re(<a class="next" href="([^"]*)">([^<]*)</a>)re";

RuleSet rulesWith(const char* next) {
  // Same field order as the real-site tests: empty catalogue URL and prefix, start marker, empty
  // chapter pattern, name, end marker. A null next leaves paging off.
  RuleSet r{"", "", "<div id=\"content\">", "", gbk("书"), "</div>"};
  if (next) r.nextPage = gbk(next);
  return r;
}

ChapterRules compiled(const RuleSet& r) {
  auto c = ChapterRules::compile(r);
  EXPECT_TRUE(c) << textToUtf8(c.error());
  return *c;
}

// Without a next-page rule only the first page is fetched although it links to 1_2.html; the body
// is that fragment through stripHtml and the title stays as given.
TEST(DownloadChapter, WithoutExtensionsOnePageAsAlways) {
  PageSite site({{"/c/1.html", page("<p>第一段&nbsp;</p><p>第二段</p>", "/c/1_2.html")}});
  const RuleSet rules = rulesWith(nullptr);
  auto got = downloadChapter(site.url("/c/1.html"), gbk("第一章"), compiled(rules), {});
  ASSERT_TRUE(got) << textToUtf8(got.error().reason);
  EXPECT_EQ(site.requested(), (std::vector<std::string>{"/c/1.html"}));
  const Text raw = gbk("<p>第一段&nbsp;</p><p>第二段</p>");
  EXPECT_EQ(got->rawFragments, (std::vector<Text>{raw}));
  EXPECT_EQ(got->body, stripHtml(raw));
  EXPECT_EQ(got->title, gbk("第一章"));
  EXPECT_TRUE(got->purgeWarning.empty());
  // The request is the system's default one: no header the rules did not ask for.
  EXPECT_EQ(site.header("User-Agent"), kDefaultUserAgent);
}

// How a chapter's pages end: every case is a chapter of pages 1..n whose last page links on.
TEST(DownloadChapter, NextPagesAreFollowedUntilTheChapterEnds) {
  // Only page 3's link varies. Pages 1 and 2 are labelled "下一章" yet must be followed, as they are
  // not catalogue rows. Page 3 must end the chapter whether it links to a catalogue row, back to
  // page 1, to itself through "./" and "#top", to a page labelled "no more" or "back to catalogue"
  // (with spaces), or nowhere.
  struct Case {
    const char* what;
    std::string lastLink;
    std::string lastLabel;
  } cases[] = {
      {"link to the next chapter, a catalogue row, labelled like a next page", "/c/2.html",
       "下一章"},
      {"link back to page 1", "/c/1.html", "下一页"},
      {"link to itself through another spelling", "./1_3.html#top", "下一页"},
      {"text says there is no more", "/c/1_4.html", "没有了"},
      {"text says back to the catalogue", "/c/1_4.html", " 返回目录 "},
      {"no link at all", "", ""},
  };
  for (const Case& c : cases) {
    std::string last = c.lastLink.empty()
                           ? "<html><body><div id=\"content\">三</div></body></html>"
                           : page("三", c.lastLink, c.lastLabel);
    // Page 1's link is relative, so next links resolve against the current page's URL.
    PageSite site({{"/c/1.html", page("一", "1_2.html", "下一章")},
                   {"/c/1_2.html", page("二", "/c/1_3.html", "下一章")},
                   {"/c/1_3.html", last}});
    // Chapters 1 and 2 are rows, which is what stops a link to /c/2.html.
    const CatalogueUrls catalogue({site.url("/c/1.html"), site.url("/c/2.html")});
    // Each ending is checked with a pattern, a CSS and an XPath next-page rule.
    for (const char* rule : {kNextByPattern, "css:a.next", "xpath://div[@class='pager']/a[2]"}) {
      auto got = downloadChapter(site.url("/c/1.html"), "t", compiled(rulesWith(rule)), catalogue);
      ASSERT_TRUE(got) << c.what << " / " << rule << ": " << textToUtf8(got.error().reason);
      EXPECT_EQ(got->body, gbk("一二三")) << c.what << " / " << rule;
      EXPECT_EQ(got->pageUrls.size(), 3u) << c.what << " / " << rule;
    }
    // Three rules times three pages: page 3's link is never fetched, not even /c/1_4.html, which
    // would answer 404.
    EXPECT_EQ(site.requested().size(), 9u) << c.what;
  }
}

TEST(DownloadChapter, APagerThatNeverEndsFailsAfterFiftyPagesForGood) {
  // Answers /p/N with a page linking to /p/N+1, without end; substr(3) drops "/p/".
  PageSite site({}, [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.path.substr(3));
    res.set_content(page("x", "/p/" + std::to_string(n + 1)), "text/html");
  });
  auto got = downloadChapter(site.url("/p/1"), "t", compiled(rulesWith("css:a.next")), {});
  // Stops after kMaxChapterPages requests and fails as not retryable, since a retry would meet the
  // same pager.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ChapterError::Kind::TooManyPages);
  EXPECT_FALSE(got.error().retryable);
  EXPECT_EQ(site.requested().size(), static_cast<size_t>(kMaxChapterPages));
}

// Page 2 (1_2.html) is missing from the map, so the fallback answers it with each case's failure.
// The error must name page 2, its reason must start with the page label, and every kind here is
// retryable.
TEST(DownloadChapter, AnyFailingPageFailsTheWholeChapter) {
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> answer;
    ChapterError::Kind kind;
    bool retryable;
  } cases[] = {
      {"server error", [](httplib::Response& r) { r.status = 500; }, ChapterError::Kind::HttpStatus,
       true},
      {"busy with Retry-After",
       [](httplib::Response& r) {
         r.status = 503;
         r.set_header("Retry-After", "7");
       },
       ChapterError::Kind::HttpStatus, true},
      {"empty page", [](httplib::Response& r) { r.set_content("", "text/html"); },
       ChapterError::Kind::EmptyPage, true},
      {"block page without the body", [](httplib::Response& r) { r.set_content("busy", "text/html"); },
       ChapterError::Kind::BodyMissing, true},
  };
  for (const Case& c : cases) {
    PageSite site({{"/c/1.html", page("一", "1_2.html")}, {"/c/1_3.html", page("三", "")}},
                  [&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    auto got = downloadChapter(site.url("/c/1.html"), "t", compiled(rulesWith("css:a.next")), {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_EQ(got.error().page, 2) << c.what;
    EXPECT_EQ(got.error().retryable, c.retryable) << c.what;
    // rfind at position 0 tests that the reason starts with the label.
    EXPECT_EQ(got.error().reason.rfind(gbk("第 2 页："), 0), 0u) << textToUtf8(got.error().reason);
    if (std::string(c.what) == "busy with Retry-After") {
      // Retry-After of 7 seconds is carried as 7000 ms.
      EXPECT_EQ(got.error().retryAfter, std::chrono::milliseconds(7000));
    }
  }
}

// Two pages with a CSS body selector, three purge rules, title purging and custom request headers.
TEST(DownloadChapter, BodySelectorPurgeRulesAndHeaders) {
  PageSite site({{"/c/1.html",
                  page("<p>请记住本书首发域名：x.com。正文一，这一段比广告长得多，长得多，长得多，"
                       "长得多，长得多，长得多。</p><p>（本章未完，请点击下一页继续阅读）</p>",
                       "1_2.html")},
                 {"/c/1_2.html", page("<p>正文二</p>", "")}});
  RuleSet rules = rulesWith("css:a.next");
  // The marker is absent from the pages, so success shows the selector cut the body.
  rules.startMarker = "no such marker";
  rules.bodySelector = "css:#content";
  // Expected hits 1, 1, 1: the regex and the notice on page 1, and "【广告】" in the title, because
  // purgeTitles runs the rules over the title too.
  rules.purge = {gbk("请记住本书首发域名[^。]*。"), gbk("text:（本章未完，请点击下一页继续阅读）"),
                 gbk("text:【广告】")};
  rules.purgeTitles = true;
  rules.headers = {"User-Agent: Mozilla/5.0 (Test)", "Referer: http://ref.example/",
                   "Cookie: sid=42"};
  auto got = downloadChapter(site.url("/c/1.html"), gbk("第一章【广告】"), compiled(rules), {});
  ASSERT_TRUE(got) << textToUtf8(got.error().reason);
  EXPECT_EQ(got->body, gbk("正文一，这一段比广告长得多，长得多，长得多，长得多，长得多，长得多。正文二"));
  EXPECT_EQ(got->title, gbk("第一章"));
  EXPECT_EQ(got->purgeHits, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(got->purgeWarning.empty());
  ASSERT_EQ(got->rawFragments.size(), 2u);
  // With a selector, the raw fragment keeps the selected element's own tags.
  EXPECT_EQ(got->rawFragments[1], gbk("<div id=\"content\"><p>正文二</p></div>"));
  EXPECT_EQ(site.header("User-Agent"), "Mozilla/5.0 (Test)");
  EXPECT_EQ(site.header("Referer"), "http://ref.example/");
  // Checked by substring, not equality.
  EXPECT_NE(site.header("Cookie").find("sid=42"), std::string::npos);

  // A rule that takes most of the chapter marks it; a selector that finds nothing fails it.
  rules.purge = {gbk("正文.+")};
  auto eaten = downloadChapter(site.url("/c/1.html"), "t", compiled(rules), {});
  ASSERT_TRUE(eaten);
  EXPECT_FALSE(eaten->purgeWarning.empty());
  // A selector that matches nothing fails as BodyMissing instead of giving an empty body.
  rules.bodySelector = "css:#nothing";
  auto missing = downloadChapter(site.url("/c/1.html"), "t", compiled(rules), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChapterError::Kind::BodyMissing);
}

TEST(DownloadChapter, EveryPageGoesThroughTheGivenFetcher) {
  PageSite site({{"/c/1.html", page("一", "1_2.html")}, {"/c/1_2.html", page("二", "")}});
  std::vector<Text> seen;
  // Records each URL before the normal fetch; both pages must pass through it, in order.
  const PageFetcher gate = [&](const FetchRequest& request) {
    seen.push_back(request.url);
    return fetch(request);
  };
  auto got = downloadChapter(site.url("/c/1.html"), "t", compiled(rulesWith("css:a.next")), {}, gate);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen, (std::vector<Text>{site.url("/c/1.html"), site.url("/c/1_2.html")}));
}

TEST(ChapterRules, MalformedRulesAreRefusedBeforeAnyFetch) {
  // A broken CSS selector, an unclosed regex and a regex without capture groups; the error names
  // the next-page field. A header line without a colon is refused too.
  for (const char* next : {"css:a[", "(unclosed", "no group"}) {
    auto c = ChapterRules::compile(rulesWith(next));
    ASSERT_FALSE(c) << next;
    EXPECT_NE(textToUtf8(c.error()).find("章节下一页"), std::string::npos) << textToUtf8(c.error());
  }
  RuleSet r = rulesWith(nullptr);
  r.headers = {"no colon here"};
  EXPECT_FALSE(ChapterRules::compile(r));
}

// A real site that splits every chapter over three pages, each labelled "下一章", the third
// linking to the next chapter: every page's text lands in the chapter, and nothing more.
TEST(DownloadChapter, RealSiteWithThreePagesPerChapter) {
  // Beside the repository; a worktree one level further down looks one level further up.
  std::filesystem::path folder;
  // The first existing candidate wins; later ones are skipped once folder is set.
  for (const char* up : {"../shared", "../../shared"}) {
    const auto candidate = std::filesystem::path(RAVELKIN_SOURCE_DIR) / up / "realpages/52mb-mirror";
    if (folder.empty() && std::filesystem::exists(candidate)) folder = candidate;
  }
  // Skips, not fails, when the saved pages are absent.
  if (folder.empty()) GTEST_SKIP() << "no saved real pages";
  std::map<std::string, std::string> pages;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Each saved file is served at "/" plus its file name.
    pages["/" + entry.path().filename().string()] = test::readFile(entry.path().string());
  }
  PageSite site(pages);
  // This pattern covers only the three saved chapters; the catalogue below is listed with a
  // general pattern.
  RuleSet rules{site.url("/mulu.html"), site.url(""), "<div id=\"nr1\">",
                R"re(<a href="\.(/104759[1-3]\.html)">([^<]+)<span>)re", gbk("上门龙婿叶辰"),
                "</div>"};
  rules.nextPage = "css:td.next a";
  rules.purge = {gbk("text:（本章未完，请点击下一页继续阅读）")};
  // The whole real catalogue (2,922 chapters), as the pattern a user would type gives it: the
  // third page of chapter 3 links to chapter 4, which is a row there.
  const CatalogueResult listed = refreshChapters(
      rules.catalogueUrl, R"re(<a href="\.(/\d+\.html)">([^<]+)<span>)re", rules.urlPrefix);
  ASSERT_GT(listed.rows.size(), 1000u) << textToUtf8(listed.error);
  std::vector<Text> urls;
  for (const ChapterRow& row : listed.rows) urls.push_back(row.url);
  const CatalogueUrls catalogue(urls);
  for (const char* chapter : {"1047591", "1047592", "1047593"}) {
    const std::string first = std::string("/") + chapter + ".html";
    auto got = downloadChapter(site.url(first), "t", compiled(rules), catalogue);
    ASSERT_TRUE(got) << chapter << ": " << textToUtf8(got.error().reason);
    ASSERT_EQ(got->pageUrls.size(), 3u) << chapter;
    Text want;
    for (const char* suffix : {".html", "_2.html", "_3.html"}) {
      // The expected body is rebuilt independently: decode each page, cut between the markers,
      // strip markup, concatenate.
      const Text text = decodePage(pages["/" + std::string(chapter) + suffix]);
      const std::optional<Text> cut = findBetween(text, rules.startMarker, rules.endMarker);
      ASSERT_TRUE(cut);
      want += stripHtml(*cut);
      // Each page's own text is in the chapter.
      EXPECT_NE(got->body.find(textLeft(stripHtml(*cut), 60)), Text::npos) << chapter << suffix;
    }
    // substr(5) drops the "text:" prefix to get the literal notice the purge rule removes.
    want = replaceText(want, rules.purge[0].substr(5), "", {}, {}, true);
    EXPECT_EQ(got->body, want) << chapter;
    EXPECT_EQ(got->purgeHits[0], 2) << chapter;  // pages 1 and 2 end with the notice
  }
}

// The same real site in readable mode. Its notice "（本章未完，请点击下一页继续阅读）" closes pages 1
// and 2 of every chapter and comes out as a paragraph of its own. Three chapters are saved, fewer
// than the five a paragraph must recur in to count as the site's, so the book-wide boilerplate
// decision cannot take it here (that decision is tested on local sites); the purge rule a user
// would type removes exactly those paragraphs and nothing else, and every other paragraph is a
// line of its own.
TEST(DownloadChapter, RealSiteInReadableModeLosesItsPerPageNotice) {
  std::filesystem::path folder;
  for (const char* up : {"../shared", "../../shared"}) {
    const auto candidate = std::filesystem::path(RAVELKIN_SOURCE_DIR) / up / "realpages/52mb-mirror";
    if (folder.empty() && std::filesystem::exists(candidate)) folder = candidate;
  }
  if (folder.empty()) GTEST_SKIP() << "no saved real pages";
  std::map<std::string, std::string> pages;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    pages["/" + entry.path().filename().string()] = test::readFile(entry.path().string());
  }
  PageSite site(pages);
  // No chapter pattern: the catalogue list holds the three saved chapters and one further chapter
  // URL.
  RuleSet rules{site.url("/mulu.html"), site.url(""), "<div id=\"nr1\">", "", gbk("上门龙婿叶辰"),
                "</div>"};
  rules.nextPage = "css:td.next a";
  rules.textMode = "readable";
  RuleSet purged = rules;
  purged.purge = {gbk("text:（本章未完，请点击下一页继续阅读）")};
  const Text notice = gbk("（本章未完，请点击下一页继续阅读）");
  const std::vector<Text> catalogue = {site.url("/1047591.html"), site.url("/1047592.html"),
                                       site.url("/1047593.html"), site.url("/1122751.html")};
  // Collects every chapter's paragraphs; with only three chapters it must decide on no
  // boilerplate.
  BoilerplateCounter counter;
  for (const char* chapter : {"1047591", "1047592", "1047593"}) {
    const std::string first = std::string("/") + chapter + ".html";
    auto plain = downloadChapter(site.url(first), "t", compiled(rules), CatalogueUrls(catalogue));
    auto clean = downloadChapter(site.url(first), "t", compiled(purged), CatalogueUrls(catalogue));
    ASSERT_TRUE(plain) << chapter << ": " << textToUtf8(plain.error().reason);
    ASSERT_TRUE(clean) << chapter << ": " << textToUtf8(clean.error().reason);
    ASSERT_EQ(plain->pageUrls.size(), 3u);
    // Readable bodies have one indented paragraph per CRLF line.
    std::vector<Text> lines = splitText(plain->body, "\r\n");
    const std::vector<Text> cleanLines = splitText(clean->body, "\r\n");
    // Pages 1 and 2 each end with the notice, as a paragraph of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gbk("　　") + notice), 2) << chapter;
    EXPECT_EQ(clean->body.find(notice), Text::npos) << chapter;
    EXPECT_EQ(clean->purgeHits[0], 2);
    std::vector<Text> paragraphs;
    // substr(4) drops the two ideographic spaces of the indent, four units in this encoding.
    for (const Text& l : lines) paragraphs.push_back(l.substr(4));
    counter.addChapter(paragraphs);
    // Once the notice lines go, the plain lines must equal the purged lines, so the purge removed
    // nothing else.
    std::erase(lines, gbk("　　") + notice);
    EXPECT_EQ(cleanLines, lines) << chapter;  // nothing else went
    // Every source paragraph of every page is a line.
    for (const std::string& page : {first, std::string("/") + chapter + "_2.html",
                                     std::string("/") + chapter + "_3.html"}) {
      const std::optional<Text> cut =
          findBetween(decodePage(pages[page]), rules.startMarker, rules.endMarker);
      ASSERT_TRUE(cut);
      // Every paragraph the readable splitter finds in each page's cut, except the notice, must be
      // an indented line of the purged body.
      for (const Text& p : readableParagraphs(*cut)) {
        if (p == notice) continue;
        EXPECT_NE(std::find(cleanLines.begin(), cleanLines.end(), gbk("　　") + p),
                  cleanLines.end()) << page;
      }
    }
  }
  EXPECT_TRUE(counter.result().empty());  // three chapters: below the five boilerplate needs
}

}  // namespace
}  // namespace ravelkin
