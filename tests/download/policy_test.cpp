// How a run treats what a real site does: refusals before any request, rows without links,
// failures that cannot heal, a host that keeps failing, block pages taken for chapters, purge
// reports, stalled pages, paged chapters and catalogues.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "catalogue/catalogue.h"
#include "net/charset.h"
#include "text/cleanup.h"
#include "download/run.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/run_support.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::readFile;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every status each row went through, in order.
class HistoryList : public MemoryChapterList {
 public:
  using MemoryChapterList::MemoryChapterList;
  // Passes every write on to the list, but records only writes to the status column. The lock
  // guards the history against writes from several threads.
  void setCellText(int row, int column, const Text& text) override {
    MemoryChapterList::setCellText(row, column, text);
    if (column != kStatusColumn) return;
    std::lock_guard lock(mutex_);
    history_[row].push_back(text);
  }
  // Returns a copy under the lock. A row that was never written gives an empty list.
  std::vector<Text> history(int row) {
    std::lock_guard lock(mutex_);
    return history_[row];
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Text>> history_;
};

// Records every message, merge question and continue question. The answers to the two questions
// are fixed when the object is built.
class Answers : public MessageBox, public ProgressBar {
 public:
  explicit Answers(bool merge = false, bool goOn = false) : merge_(merge), goOn_(goOn) {}
  void showMessage(const Text& t) override {
    std::lock_guard lock(mutex_);
    shown.push_back(t);
  }
  bool askMergeAnyway(const Text& t) override {
    std::lock_guard lock(mutex_);
    asked.push_back(t);
    return merge_;
  }
  bool askContinue(const Text& t) override {
    std::lock_guard lock(mutex_);
    continueAsked.push_back(t);
    return goOn_;
  }
  void setMaximum(int) override {}
  // The latest bar position, kept atomic because it may be set from another thread than the
  // test's.
  void setPosition(int p) override { position = p; }
  std::vector<Text> shown, asked, continueAsked;
  std::atomic<int> position{0};

 private:
  bool merge_, goOn_;
  std::mutex mutex_;
};

class Policy : public ::testing::Test {
 protected:
  // Builds rows with the same URLs the site's catalogue would list, so no catalogue fetch is
  // needed.
  static std::vector<MemoryChapterList::Row> rowsFor(const NovelSite& site, int n) {
    std::vector<MemoryChapterList::Row> rows;
    for (int i = 1; i <= n; ++i) {
      rows.push_back({numberToText(i), gbk(NovelSite::title(i)),
                      site.prefix() + "/c/" + std::to_string(i) + ".html"});
    }
    return rows;
  }
  // Output goes under out/, so a test can check that no out/书 folder was made.
  RunSettings settings() const {
    return {RuleSet{.startMarker = NovelSite::startMarker(),
                    .novelName = gbk("书"),
                    .endMarker = NovelSite::endMarker()},
            dir_.path() + "/out/"};
  }
  // Expects the run to be accepted, then waits for it to end.
  RunResult run(MemoryChapterList& list, Answers& answers, const RunSettings& s,
                Pacing pacing = test::quickRetries()) {
    Downloader d(pacing);
    const Text refused = d.startDownload(s, list, answers, answers);
    EXPECT_TRUE(refused.empty()) << textToUtf8(refused);
    return d.wait();
  }
  std::string book() const { return dir_ / "out/书/书.txt"; }
  TempDir dir_;
};

TEST_F(Policy, HostileInputIsRefusedBeforeAnyRequest) {
  NovelSite site(3);
  struct Case {
    const char* what;
    std::function<void(RuleSet&, std::vector<MemoryChapterList::Row>&)> change;
    std::string message;
  } cases[] = {
      {"empty end marker", [](RuleSet& r, auto&) { r.endMarker.clear(); }, "结束标记为空"},
      {"end marker cut short by a NUL byte",
       [](RuleSet& r, auto&) { r.endMarker = std::string("\0x", 2); }, "结束标记为空"},
      {"catalogue URL of another scheme",
       [](RuleSet& r, auto&) { r.catalogueUrl = "file:///etc/passwd"; },
       "只下载 http 和 https 网址，不支持 file：file:///etc/passwd"},
      {"every row without a link",
       [](RuleSet& r, auto& rows) {
         r.urlPrefix = "http://127.0.0.1:1/";
         for (auto& row : rows) row[2] = r.urlPrefix;
         // Row 0 is empty and rows 1 and 2 equal the bare prefix. Both kinds count as rows without
         // a link, so all 3 count and nothing is left to fetch.
         rows[0][2].clear();
       },
       "目录中没有可下载的章节：3 行链接为空，已略过"},
      {"malformed next-page rule", [](RuleSet& r, auto&) { r.nextPage = "css:div[[["; }, ""},
  };
  for (const Case& c : cases) {
    RunSettings s = settings();
    auto rows = rowsFor(site, 3);
    c.change(s.rules, rows);
    HistoryList list(rows);
    Answers answers;
    Downloader d(test::quickRetries());
    const Text refused = d.startDownload(s, list, answers, answers);
    EXPECT_FALSE(refused.empty()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(refused, gbk(c.message)) << c.what;
    }
    // The refusal comes before any request and before the book folder is made.
    EXPECT_EQ(site.totalRequests(), 0) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "out/书")) << c.what;
  }
  // A body selector needs no end marker.
  RunSettings s = settings();
  s.rules.endMarker.clear();
  s.rules.bodySelector = "css:#content";
  // With a body selector, an empty end marker gives refuseRun nothing to refuse.
  EXPECT_TRUE(refuseRun(s.rules, {"http://x/1"}).empty());
}

TEST_F(Policy, RowsWithoutALinkAreLeftOutAndCounted) {
  NovelSite site(3);
  auto rows = rowsFor(site, 3);
  RunSettings s = settings();
  s.rules.urlPrefix = site.prefix() + "/";
  // The row equal to the prefix and the empty row are both left out and counted as 2, and the
  // three real chapters still make the book.
  rows.insert(rows.begin() + 1, {"x", gbk("空"), s.rules.urlPrefix});
  rows.push_back({"y", gbk("空"), ""});
  HistoryList list(rows);
  Answers answers;
  const RunResult r = run(list, answers, s);
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(r.skippedEmptyLinks, 2);
  EXPECT_EQ(site.totalRequests(), 3);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3));
  ASSERT_EQ(answers.shown.size(), 1u);
  EXPECT_NE(answers.shown[0].find(gbk("2 行链接为空，已略过")), Text::npos);
  EXPECT_TRUE(list.history(1).empty());  // the left-out row is not touched
}

TEST_F(Policy, RowsShowEachStepAndTheBarCountsFinishedChapters) {
  NovelSite site(3);
  // Chapter 2 gets a 502 on its first two attempts and the normal page on its third. Returning
  // false leaves the site's own answer.
  site.hook = [](int chapter, int attempt, httplib::Response& res) {
    if (chapter != 2 || attempt > 2) return false;
    res.status = 502;
    return true;
  };
  HistoryList list(rowsFor(site, 3));
  Answers answers;
  const RunResult r = run(list, answers, settings());
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(list.history(0), (std::vector<Text>{gbk("下载中"), gbk("完成")}));
  // The two failed attempts lead to retries 2 of 3 and 3 of 3, each label written twice, and the
  // third attempt ends the row as done.
  EXPECT_EQ(list.history(1), (std::vector<Text>{gbk("下载中"), gbk("重试中（2/3）"),
                                                gbk("重试中（2/3）"), gbk("重试中（3/3）"),
                                                gbk("重试中（3/3）"), gbk("完成")}));
  // The bar ends at 3, one step per finished chapter rather than per request.
  EXPECT_EQ(answers.position, 3);
  // Five is one request each for chapters 1 and 3 plus three for chapter 2.
  EXPECT_EQ(r.requestStarts.size(), 5u);  // retries pass the gate too
}

TEST_F(Policy, AHostThatKeepsFailingStopsTheRun) {
  for (const bool goOn : {false, true}) {
    fs::remove_all(dir_ / "out");
    NovelSite site(30);
    // Every chapter answers 404, which is not retried, so failures follow one another from the
    // first chapter on.
    site.hook = [](int, int, httplib::Response& res) {
      res.status = 404;
      return true;
    };
    HistoryList list(rowsFor(site, 30));
    Answers answers(false, goOn);
    const RunResult r = run(list, answers, settings());
    EXPECT_EQ(r.outcome, RunResult::Outcome::ChaptersFailed);
    ASSERT_FALSE(answers.continueAsked.empty());
    EXPECT_NE(answers.continueAsked[0].find(gbk("连续 5 章下载失败")), Text::npos);
    if (goOn) {
      // When told to go on, each of the 30 chapters is requested once.
      EXPECT_EQ(site.totalRequests(), 30);
      EXPECT_TRUE(r.halted.empty());
    } else {
      // Only what was already under way when the fifth failure came is still sent.
      EXPECT_LT(site.totalRequests(), 30);
      EXPECT_FALSE(r.halted.empty());
      EXPECT_EQ(answers.continueAsked.size(), 1u);
      ASSERT_EQ(answers.shown.size(), 1u);
      // Each request made is one failed chapter, because a 404 is not tried again.
      EXPECT_EQ(r.failures.size(), static_cast<size_t>(site.totalRequests()));
      EXPECT_NE(answers.shown[0].find(gbk("第 1 章《")), Text::npos);
      EXPECT_TRUE(answers.asked.empty());  // nothing to merge
    }
  }
}

// A body of about 1,000 bytes for chapter i, so that a short page stands out.
std::string longBody(int i) {
  // Forty paragraphs give each chapter a body long enough that a one-character page stands out
  // against it.
  std::string b = "<p>第" + std::to_string(i) + "章</p>";
  for (int k = 0; k < 40; ++k) b += "<p>远上寒山石径斜，白云生处有人家。</p>";
  return b;
}

TEST_F(Policy, BlockPagesNeverBecomeChapters) {
  // Chapters 1..6 make the book; then 7 is a challenge page and 8 a short one.
  enum class Page { Chapter, Challenge, Short };
  std::map<int, Page> kind;
  NovelSite site(8);
  // Every page is built here. A chapter missing from kind reads as Chapter, because map's
  // operator[] value-initialises the enum to its first value.
  site.hook = [&](int chapter, int, httplib::Response& res) {
    const std::string head = "<html><head><meta charset=\"utf-8\"><title>";
    switch (kind[chapter]) {
      case Page::Chapter:
        res.set_content(head + "t</title></head><body><div id=\"content\">" + longBody(chapter) +
                            "</div></body></html>",
                        "text/html");
        break;
      case Page::Challenge:
        // Only the title marks this as a challenge; its body is as long as a real chapter's.
        res.set_content(head + "Just a moment...</title></head><body><div id=\"content\">" +
                            longBody(chapter) + "</div></body></html>",
                        "text/html");
        break;
      case Page::Short:
        res.set_content(head + "t</title></head><body><div id=\"content\">短</div></body></html>",
                        "text/html");
        break;
    }
    return true;
  };
  // A fresh book has no chapters to judge a short one by: it is kept.
  kind[2] = Page::Short;
  {
    HistoryList list(rowsFor(site, 6));
    Answers answers;
    // Chapter 2 is short, but with no earlier chapters to compare against it is kept.
    EXPECT_EQ(run(list, answers, settings()).outcome, RunResult::Outcome::Assembled);
  }
  kind[7] = Page::Challenge;
  kind[8] = Page::Short;
  // Both times, chapter 7 fails as a challenge and then chapter 8 as short. Declining to merge
  // leaves the run failed, and merging puts their text in the book.
  for (const bool merge : {false, true}) {
    HistoryList list(rowsFor(site, 8));
    Answers answers(merge);
    const RunResult r = run(list, answers, settings());
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].reason, gbk("疑似验证页面"));
    EXPECT_EQ(r.failures[1].reason, gbk("正文过短"));
    if (merge) {
      // Merging anyway keeps what the pages held.
      EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
      EXPECT_NE(readFile(book()).find(gbk("短")), Text::npos);
    } else {
      EXPECT_EQ(r.outcome, RunResult::Outcome::ChaptersFailed);
    }
  }
  // The user may keep such pages from the start.
  fs::remove_all(dir_ / "out");
  {
    // The folder was removed first, so all eight chapters are fetched again with acceptShort set.
    HistoryList list(rowsFor(site, 8));
    Answers answers;
    RunSettings s = settings();
    s.acceptShort = true;
    EXPECT_EQ(run(list, answers, s).outcome, RunResult::Outcome::Assembled);
  }
}

TEST_F(Policy, PurgeHitsAndHeavyPurgesAreReported) {
  NovelSite site(3);
  HistoryList list(rowsFor(site, 3));
  Answers answers;
  RunSettings s = settings();
  // The first rule removes a fixed text, and the second removes a regular expression from a phrase
  // to the end. Each matches once in each of the three chapters, hence hits of 3 and 3, and a
  // warning for every chapter.
  s.rules.purge = {gbk("text:第二段："), gbk("章的正文。[\\s\\S]*")};
  const RunResult r = run(list, answers, s);
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(r.purgeHits, (std::vector<int>{3, 3}));
  EXPECT_EQ(r.purgeWarnings.size(), 3u);
  // Hits and heavy purges are reported together in one message.
  ASSERT_EQ(answers.shown.size(), 1u);
  EXPECT_NE(answers.shown[0].find(gbk("净化规则命中：第 1 条 3 次，第 2 条 3 次")), Text::npos);
  EXPECT_NE(answers.shown[0].find(gbk("以下章节被净化规则删去了过多文字")), Text::npos);
}

TEST_F(Policy, AStalledChapterFailsAndItsRowSaysSoMeanwhile) {
  std::atomic<int> requests{0};
  // Declares 100,000 bytes, sends six, then waits, so only the client's stall limits can end the
  // exchange.
  test::RawServer server([&](int fd) {
    test::readRequest(fd);
    ++requests;
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<html>");
    char c;
    ::recv(fd, &c, 1, 0);  // until the client gives up
  });
  HistoryList list({{"1", gbk("一"), "http://127.0.0.1:" + std::to_string(server.port()) + "/1"}});
  Answers answers;
  Pacing p = test::quickRetries();
  // Tight limits make the stall show within seconds.
  p.fetchLimits.stallSeconds = 1;
  p.fetchLimits.lowSpeedBytesPerSecond = 1000;
  const RunResult r = run(list, answers, settings(), p);
  ASSERT_EQ(r.failures.size(), 1u);
  // Three is the first attempt plus two retries.
  EXPECT_EQ(requests, 3);  // a stall may heal: tried again
  const std::vector<Text> h = list.history(0);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.front(), gbk("下载中"));
  EXPECT_EQ(h.back(), gbk("失败"));
}

TEST_F(Policy, PagedCatalogueAndPagedChaptersEndToEnd) {
  // Catalogue over two pages; each chapter over two pages, the second linking to the next
  // chapter (a row), as real sites do.
  test::HttpServer server;
  // Page 1 links to its _2 page and page 2 to the next chapter. Chapter 6's second page links back
  // to the catalogue instead.
  auto chapterPage = [](int i, int page) {
    const bool last = i == 6 && page == 2;
    std::string next = page == 1 ? "/c/" + std::to_string(i) + "_2.html"
                                 : "/c/" + std::to_string(i + 1) + ".html";
    if (last) next = "/index.html";
    return "<html><head><meta charset=\"utf-8\"></head><body><div id=\"content\">第" +
           std::to_string(i) + "章第" + std::to_string(page) + "页</div><a class=\"next\" href=\"" +
           next + "\">" + (last ? "返回目录" : "下一章") + "</a></body></html>";
  };
  // matches[1] is the chapter number, and matches[2] matches only for a _2 page.
  server.routes().Get(R"(/c/(\d+)(_2)?\.html)", [&](const httplib::Request& req,
                                                     httplib::Response& res) {
    res.set_content(chapterPage(std::stoi(req.matches[1].str()), req.matches[2].matched ? 2 : 1),
                    "text/html");
  });
  // index.html lists chapters 1 to 3 and links to index_2.html. That page lists 4 to 6 and has no
  // further link.
  server.routes().Get(R"(/index(_2)?\.html)", [](const httplib::Request& req,
                                                 httplib::Response& res) {
    const bool second = req.matches[1].matched;
    std::string html = "<html><head><meta charset=\"utf-8\"></head><body><ul>";
    for (int i = second ? 4 : 1; i <= (second ? 6 : 3); ++i) {
      html += "<li><a href=\"/c/" + std::to_string(i) + ".html\">第" + std::to_string(i) +
              "章</a></li>";
    }
    html += "</ul>";
    if (!second) html += "<a class=\"toc\" href=\"/index_2.html\">下一页</a>";
    res.set_content(html + "</body></html>", "text/html");
  });
  server.start();
  RunSettings s = settings();
  s.rules.catalogueUrl = server.url("/index.html");
  s.rules.chapterPattern = R"re(<li><a href="(/c/\d+\.html)">([^<]+)</a>)re";
  s.rules.tocNextPage = "css:a.toc";
  s.rules.resolveLinks = true;
  s.rules.nextPage = "css:a.next";
  const CatalogueResult listed = refreshChapters(s.rules);
  // Six rows only if the catalogue's second page was followed.
  ASSERT_EQ(listed.rows.size(), 6u) << textToUtf8(listed.error);
  HistoryList list(test::listRows(listed));
  Answers answers;
  const RunResult r = run(list, answers, s);
  ASSERT_EQ(r.outcome, RunResult::Outcome::Assembled);
  Text want;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    // Each chapter gives its title line, then the text of both pages joined with nothing between
    // them, then a blank line.
    want += gbk("第" + n + "章\r\n第" + n + "章第1页第" + n + "章第2页\r\n\r\n");
  }
  EXPECT_EQ(readFile(book()), want);
  // Twelve is 6 chapters × 2 pages. The catalogue pages were fetched by refreshChapters before the
  // run and are not counted.
  EXPECT_EQ(r.requestStarts.size(), 12u);  // every page passed the gate
}

// The saved pages of a real site that splits each chapter over three pages, each labelled
// "下一章", the third linking to the next chapter: the book gets every page of every chapter.
TEST_F(Policy, RealSiteWithThreePagesPerChapterEndToEnd) {
  fs::path folder;
  // Looks for the saved pages beside the source tree at two depths, and skips the test if neither
  // has them.
  for (const char* up : {"../shared", "../../shared"}) {
    const auto candidate = fs::path(RAVELKIN_SOURCE_DIR) / up / "realpages/52mb-mirror";
    if (folder.empty() && fs::exists(candidate)) folder = candidate;
  }
  if (folder.empty()) GTEST_SKIP() << "no saved real pages";
  std::map<std::string, std::string> pages;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Pages are keyed by the path they are served at, "/" plus the file name.
    pages["/" + entry.path().filename().string()] = test::readFile(entry.path().string());
  }
  test::HttpServer server;
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (const auto it = pages.find(req.path); it != pages.end()) {
      res.set_content(it->second, "text/html; charset=utf-8");
    } else if (req.path == "/1122751.html") {
      // The fourth chapter, which the third one's last page links to, was not saved.
      res.set_content("<div id=\"nr1\">四</div>", "text/html; charset=utf-8");
    } else {
      res.status = 404;
    }
  });
  server.start();
  RunSettings s = settings();
  s.rules.catalogueUrl = server.url("/mulu.html");
  s.rules.urlPrefix = server.url("");
  s.rules.startMarker = "<div id=\"nr1\">";
  s.rules.endMarker = "</div>";
  // Matches only the three saved chapters and the fourth one.
  s.rules.chapterPattern = R"re(<a href="\.(/(?:104759[1-3]|1122751)\.html)">([^<]+)<span>)re";
  s.rules.nextPage = "css:td.next a";
  const CatalogueResult listed = refreshChapters(s.rules);
  ASSERT_EQ(listed.rows.size(), 4u) << textToUtf8(listed.error);
  HistoryList list(test::listRows(listed));
  Answers answers;
  const RunResult r = run(list, answers, s);
  ASSERT_EQ(r.outcome, RunResult::Outcome::Assembled)
      << (r.failures.empty() ? "" : textToUtf8(r.failures[0].reason));
  // Ten is three pages for each of the three chapters plus one for the fourth.
  EXPECT_EQ(r.requestStarts.size(), 10u);
  const Text bookText = readFile(book());
  for (const char* chapter : {"1047591", "1047592", "1047593"}) {
    for (const char* suffix : {".html", "_2.html", "_3.html"}) {
      // The tag-stripped text between the markers of each saved page must appear in the book,
      // which shows that no page of any chapter was skipped.
      const Text text = decodePage(pages["/" + std::string(chapter) + suffix]);
      const std::optional<Text> cut = findBetween(text, s.rules.startMarker, s.rules.endMarker);
      ASSERT_TRUE(cut);
      EXPECT_NE(bookText.find(stripHtml(*cut)), Text::npos) << chapter << suffix;
    }
  }
}

}  // namespace
}  // namespace ravelkin
