/*
 * Tests the Downloader end to end against a local NovelSite server. Each test refreshes a chapter
 * list from the site's catalogue and starts a run whose settings put the book folder under a
 * temporary output root. It then waits for the RunResult and checks the outcome, the site's
 * per-chapter request counts, the book's exact bytes, row statuses, messages and the folder's
 * contents. RecordingProgress and ScriptedMessages collect what the run reports in place of a user
 * interface. The runOnce helpers also check that the progress maximum equals the row count and
 * that the position reaches it unless the run was cancelled.
 */
#include "download/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "catalogue/catalogue.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/run_support.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::quickRetries;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps only the last maximum and position set, in atomics so the test thread can read them while
// a run may still be reporting; -1 means never set.
class RecordingProgress : public ProgressBar {
 public:
  void setMaximum(int m) override { maximum = m; }
  void setPosition(int p) override { position = p; }
  std::atomic<int> maximum{-1}, position{-1};
};

// Collects every message shown and every merge question asked under one mutex, and answers each
// question with the flag fixed at construction; the default false means a run with failed chapters
// is not merged.
class ScriptedMessages : public MessageBox {
 public:
  explicit ScriptedMessages(bool merge = false) : merge_(merge) {}
  void showMessage(const Text& text) override {
    std::lock_guard lock(mutex_);
    shown.push_back(text);
  }
  bool askMergeAnyway(const Text& text) override {
    std::lock_guard lock(mutex_);
    asked.push_back(text);
    return merge_;
  }
  std::vector<Text> shown, asked;

 private:
  bool merge_;
  std::mutex mutex_;
};

class Run : public ::testing::Test {
 protected:
  // The chapter list a refresh of the site gives.
  MemoryChapterList listFor(const NovelSite& site) {
    const CatalogueResult c =
        refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix());
    return MemoryChapterList(test::listRows(c));
  }
  // The novel name is converted to GBK and the root ends in a slash; folder() and book() match
  // only the default name.
  RunSettings settings(const std::string& name = "书") const {
    return {RuleSet{.startMarker = NovelSite::startMarker(),
                    .novelName = gbk(name),
                    .endMarker = NovelSite::endMarker()},
            dir_.path() + "/out/"};
  }
  std::string folder() const { return dir_ / "out/书"; }
  std::string book() const { return folder() + "/书.txt"; }

  // A non-empty Text from startDownload is the reason a start was refused. The position check is
  // skipped for a cancelled run or an empty list, since then no last row is reached.
  RunResult runOnce(Downloader& d, MemoryChapterList& list, ScriptedMessages& messages,
                    const RunSettings& s) {
    RecordingProgress progress;
    const Text refused = d.startDownload(s, list, progress, messages);
    EXPECT_TRUE(refused.empty()) << refused;
    RunResult r = d.wait();
    EXPECT_EQ(progress.maximum, list.rowCount());
    if (r.outcome != RunResult::Outcome::Cancelled && list.rowCount() > 0) {
      EXPECT_EQ(progress.position, list.rowCount());
    }
    return r;
  }
  // A fresh Downloader each call, so nothing carries over between runs but what is on disk and in
  // the list.
  RunResult runOnce(MemoryChapterList& list, Pacing pacing = quickRetries()) {
    Downloader d(pacing);
    ScriptedMessages messages;
    return runOnce(d, list, messages, settings());
  }

  TempDir dir_;
};

TEST_F(Run, GbkAndUtf8SitesGiveTheExactBook) {
  // The output is wiped each pass so the UTF-8 run starts from nothing. Both charsets must give
  // the same bytes as bookFor(4).
  for (const auto charset : {NovelSite::Charset::Gbk, NovelSite::Charset::Utf8}) {
    fs::remove_all(dir_ / "out");
    NovelSite site(4, charset);
    MemoryChapterList list = listFor(site);
    Downloader d;
    ScriptedMessages messages;
    const RunResult r = runOnce(d, list, messages, settings());
    EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
    EXPECT_EQ(r.downloaded, 4);
    EXPECT_EQ(readFile(book()), NovelSite::bookFor(4));
    EXPECT_EQ(r.bookPath, gbk(book()));
    ASSERT_EQ(messages.shown.size(), 1u);
    // The one message shown is the summary with the count, then the book path on its own line.
    EXPECT_EQ(messages.shown[0], gbk("采集完毕！新增 4 章。") + "\n" + gbk(book()));
    for (const auto& row : list.rows()) EXPECT_EQ(row[0], gbk("完成"));
    // The book, its ledger and the run lock are all that is left in the folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"书.txt", "ledger.db", ".lock"}));
  }
}

TEST_F(Run, ChapterFilesOfAnOlderVersionAreTakenWhenTheyFitTheirRow) {
  NovelSite site(3);
  MemoryChapterList list = listFor(site);
  fs::create_directories(folder());
  // Row 1's file is that chapter's record; row 2's belongs to another chapter (rows moved).
  const Text kept = gbk(NovelSite::title(2)) + "\r\nkept\r\n";
  writeFile(folder() + "/1.txt", kept);
  writeFile(folder() + "/2.txt", gbk(NovelSite::title(7)) + "\r\nother\r\n");
  // 1.txt sits at row index 1 and carries chapter 2's title, so it is counted as existing and
  // chapter 2 is never requested. 2.txt carries chapter 7's title, not row index 2's chapter 3, so
  // chapter 3 is fetched.
  const RunResult r = runOnce(list);
  EXPECT_EQ(r.existing, 1);
  EXPECT_EQ(site.requests(2), 0);
  EXPECT_EQ(site.requests(3), 1);
  EXPECT_EQ(list.rows()[1][0], gbk("存在"));
  // Each chapter in the book is followed by one CRLF, the taken record included.
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(1) + kept + "\r\n" + NovelSite::chapterRecord(3) +
                                  "\r\n");
  // The taken file is removed once it is in the book.
  EXPECT_FALSE(fs::exists(folder() + "/1.txt"));
  EXPECT_TRUE(fs::exists(folder() + "/2.txt"));  // not ours to take, so not ours to delete
}

TEST_F(Run, AtMostTenRequestsStartedAtAPace) {
  NovelSite site(25);
  site.delay = 1500ms;  // long enough for the limit, not the pause, to bound the requests
  MemoryChapterList list = listFor(site);
  const RunResult r = runOnce(list);
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  // With 25 chapters held 1.5 s each, the limit of ten open requests is what the site sees.
  EXPECT_EQ(site.maxInFlight(), 10);
  // The gate's own record of when it let each request go: the server's clock would add the
  // scheduling of a busy machine to the figure.
  ASSERT_EQ(r.requestStarts.size(), 25u);
  for (size_t i = 1; i < r.requestStarts.size(); ++i) {
    // Every gap is at least 100 ms, so the 25 starts span at least 24 × 100 ms = 2.4 s.
    EXPECT_GE(r.requestStarts[i] - r.requestStarts[i - 1], 100ms) << "request " << i;
  }
  EXPECT_EQ(r.refusals, 0);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(25));
}

// Only chapter 2's first attempt gets a 503 with Retry-After of one second; the second passes the
// hook, so chapter 2 is requested exactly twice.
TEST_F(Run, TransientFailureRetriedIntoSuccess) {
  NovelSite site(3);
  site.hook = [](int chapter, int attempt, httplib::Response& res) {
    if (chapter != 2 || attempt > 1) return false;
    res.status = 503;
    res.set_header("Retry-After", "1");
    return true;
  };
  MemoryChapterList list = listFor(site);
  const RunResult r = runOnce(list, Pacing{});
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(site.requests(2), 2);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3));
}

TEST_F(Run, FailedChaptersAreNotPassedOffAsDone) {
  // Every attempt at chapter 2 fails. 404 and 410 are tried once, while 500, a block page and an
  // empty page are tried three times under quickRetries.
  struct Case {
    const char* what;
    int requests;  // a failure that cannot heal is not tried again
    NovelSite::Hook hook;
  } cases[] = {
      {"404", 1,
       [](int, int, httplib::Response& res) {
         res.status = 404;
         res.set_content("<div id=\"content\">not found</div>", "text/html");
         return true;
       }},
      {"410", 1,
       [](int, int, httplib::Response& res) {
         res.status = 410;
         return true;
       }},
      {"500", 3,
       [](int, int, httplib::Response& res) {
         res.status = 500;
         return true;
       }},
      {"block page", 3,
       [](int, int, httplib::Response& res) {
         res.set_content("<html>please verify you are human</html>", "text/html");
         return true;
       }},
      {"empty page", 3,
       [](int, int, httplib::Response& res) {
         res.set_content("", "text/html");
         return true;
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "out");
    NovelSite site(3);
    // c is captured by reference. The && keeps the case hook from ever running for chapters other
    // than 2.
    site.hook = [&](int chapter, int attempt, httplib::Response& res) {
      return chapter == 2 && c.hook(chapter, attempt, res);
    };
    MemoryChapterList list = listFor(site);
    Downloader d(quickRetries());
    ScriptedMessages messages;
    RunResult r = runOnce(d, list, messages, settings());
    EXPECT_EQ(r.outcome, RunResult::Outcome::ChaptersFailed) << c.what;
    EXPECT_EQ(site.requests(2), c.requests) << c.what;
    ASSERT_EQ(r.failures.size(), 1u) << c.what;
    EXPECT_EQ(r.failures[0].row, 1);
    EXPECT_FALSE(r.failures[0].reason.empty());
    EXPECT_EQ(list.rows()[1][0], gbk("失败"));
    EXPECT_FALSE(fs::exists(book())) << c.what;
    {
      // The ledger goes out of scope with this block, before the rerun uses the folder again.
      auto ledger = Ledger::open(gbk(folder() + "/ledger.db"), Ledger::Open::ReadOnly);
      ASSERT_TRUE(ledger);
      // Chapters 1 and 3 are recorded, so only the failure is left to fetch.
      EXPECT_EQ(ledger->chapters()->size(), 2u);  // waiting for the next run
      ASSERT_EQ(ledger->failures()->size(), 1u);
      EXPECT_EQ(ledger->failures()->at(0).reason, r.failures[0].reason);
    }
    ASSERT_EQ(messages.asked.size(), 1u);
    // The message lists each failed chapter with its reason.
    EXPECT_EQ(messages.asked[0],
              gbk("有 1 章下载失败，书籍尚未合并。再次点击“开始下载”将只重新下载失败的章节。\n"
                  "第 2 章《" + NovelSite::title(2) + "》：") +
                  r.failures[0].reason);

    // The next run fetches only the failed chapter, and the book is whole.
    site.hook = nullptr;
    // Same downloader and list: chapter 1 stays at one request, two rows count as existing, and
    // the book comes out whole.
    r = runOnce(d, list, messages, settings());
    EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
    EXPECT_EQ(r.existing, 2);
    EXPECT_EQ(site.requests(1), 1);
    EXPECT_EQ(readFile(book()), NovelSite::bookFor(3)) << c.what;
  }
}

TEST_F(Run, MergingAnywayKeepsTheFailedTitle) {
  NovelSite site(3);
  // A 404 on chapter 2 cannot heal. Because ScriptedMessages(true) answers the merge question yes,
  // the run still ends Assembled rather than ChaptersFailed.
  site.hook = [](int chapter, int, httplib::Response& res) {
    if (chapter != 2) return false;
    res.status = 404;
    return true;
  };
  MemoryChapterList list = listFor(site);
  Downloader d(quickRetries());
  ScriptedMessages messages(true);
  const RunResult r = runOnce(d, list, messages, settings());
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3, 2));
}

TEST_F(Run, RedirectedChapterFollowed) {
  NovelSite site(2);
  MemoryChapterList list = listFor(site);
  // Row index 1 now points at a moved path, yet the book must match the plain two-chapter book.
  list.setCellText(1, kUrlColumn, site.prefix() + "/moved/2");
  EXPECT_EQ(runOnce(list).outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(2));
}

TEST_F(Run, CancelledRunResumesIntoTheSameBook) {
  NovelSite site(12);
  // Chapters after the third are held until the run has been cancelled, however fast or slow
  // the machine: the cancel always meets a run with chapters done and chapters still to come.
  std::atomic<bool> cancelled{false};
  site.hook = [&](int chapter, int, httplib::Response&) {
    // Each held request waits in 10 ms steps, at most 1000 of them, so a hold never exceeds ten
    // seconds if the cancel never comes.
    for (int i = 0; chapter > 3 && !cancelled && i < 1000; ++i) std::this_thread::sleep_for(10ms);
    return false;
  };
  MemoryChapterList list = listFor(site);
  Downloader d;
  ScriptedMessages messages;
  RecordingProgress progress;
  ASSERT_TRUE(d.startDownload(settings(), list, progress, messages).empty());
  auto done = [&] {
    int n = 0;
    for (const auto& row : list.rows()) n += row[0] == statusDone();
    return n;
  };
  while (done() < 3) std::this_thread::sleep_for(5ms);
  // Cancel only once at least three rows are marked done.
  d.cancel();
  RunResult r = d.wait();
  // Set after wait returns, which releases any request the hook still holds.
  cancelled = true;
  EXPECT_EQ(r.outcome, RunResult::Outcome::Cancelled);
  EXPECT_FALSE(fs::exists(book()));
  EXPECT_TRUE(messages.shown.empty());
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_NE(entry.path().extension(), ".part");  // no half-written chapter
  }

  // The same downloader resumes. The three or more chapters done before the cancel count as
  // existing.
  r = runOnce(d, list, messages, settings());
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_GE(r.existing, 3);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(12));
}

TEST_F(Run, SecondRunFetchesNothingAndKeepsTheBook) {
  NovelSite site(2);
  MemoryChapterList list = listFor(site);
  // The first run uses its own downloader. The second, with a fresh one, must find both chapters
  // already done, leaving each requested once in all.
  runOnce(list);
  Downloader d;
  ScriptedMessages messages;
  const RunResult r = runOnce(d, list, messages, settings());
  EXPECT_EQ(r.existing, 2);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(site.requests(1), 1);
  EXPECT_EQ(site.requests(2), 1);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(2));
  EXPECT_EQ(messages.shown.at(0), gbk("采集完毕！没有新章节。") + "\n" + gbk(book()));
}

TEST_F(Run, HostileNovelNameStaysInsideTheOutputRoot) {
  NovelSite site(1);
  MemoryChapterList list = listFor(site);
  fs::create_directories(dir_ / "out");
  Downloader d;
  ScriptedMessages messages;
  // Slashes in the name become underscores in both the folder and the file name, so
  // "../../.bashrc" gives ".._.._.bashrc".
  const RunResult r = runOnce(d, list, messages, settings("../../.bashrc"));
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(r.bookPath, dir_.path() + "/out/.._.._.bashrc/.._.._.bashrc.txt");
  // Nothing but the output root was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Run, RefusedStarts) {
  NovelSite site(1);
  // The 300 ms delay keeps the accepted run going long enough for the second start to be refused.
  site.delay = 300ms;
  MemoryChapterList list = listFor(site);
  Downloader d;
  ScriptedMessages messages;
  RecordingProgress progress;

  RunSettings noName = settings();
  noName.rules.novelName.clear();
  // An empty novel name is refused before anything else.
  EXPECT_EQ(d.startDownload(noName, list, progress, messages), gbk("请输入小说名称！"));

  writeFile(dir_ / "blocked", "a file, not a folder");
  RunSettings blocked = settings();
  // A regular file stands where a folder of the root would be, so the root cannot be created.
  blocked.outputRoot = dir_.path() + "/blocked/root/";
  const Text why = d.startDownload(blocked, list, progress, messages);
  // rfind at position 0 checks that the reason begins with the message followed by the root.
  EXPECT_EQ(why.rfind(gbk("无法创建输出文件夹：") + blocked.outputRoot, 0), 0u) << why;

  ASSERT_TRUE(d.startDownload(settings(), list, progress, messages).empty());
  EXPECT_FALSE(d.startDownload(settings(), list, progress, messages).empty());  // one at a time
  EXPECT_EQ(d.wait().outcome, RunResult::Outcome::Assembled);
}

TEST_F(Run, EmptyListEndsAtOnce) {
  MemoryChapterList list;
  Downloader d;
  ScriptedMessages messages;
  const RunResult r = runOnce(d, list, messages, settings());
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  // An empty list still ends Assembled. The summary has no count or path, and no book folder is
  // made.
  EXPECT_EQ(messages.shown, std::vector<Text>{gbk("采集完毕！")});
  EXPECT_FALSE(fs::exists(folder()));
}

TEST(PumpingDelay, UnitsAndStop) {
  const auto begin = std::chrono::steady_clock::now();
  // Returns true after waiting at least the 20 ms asked for.
  EXPECT_TRUE(pumpingDelay(20));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
  std::stop_source stop;
  stop.request_stop();
  // Returns false when its stop token is already stopped, instead of sitting out the wait.
  EXPECT_FALSE(pumpingDelay(2, 3, stop.get_token()));  // two hours, but stopped
}

}  // namespace
}  // namespace ravelkin
