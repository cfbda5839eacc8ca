// ravelkin-cli run as a user runs it, against sites on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "book/ledger.h"
#include "rules/rulefile.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::ProcessResult;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// Each test gets a fresh TempDir, and every command runs with it as the working directory, so the
// relative paths the CLI prints (such as "自建规则TXT/书/书.txt") and book() point at the same files.
class Cli : public ::testing::Test {
 protected:
  // Builds the six classic rule options from the site as flag/value pairs, with the URL value at
  // index 1. An empty name is passed on as given, which lets a test provoke the missing-name
  // error.
  std::vector<std::string> ruleOptions(const NovelSite& site, const std::string& name = "书") {
    return {"--url",    site.catalogueUrl(),    "--pattern", NovelSite::pattern(),
            "--prefix", site.prefix(),          "--start",   NovelSite::startMarker(),
            "--end",    NovelSite::endMarker(), "--name",    name};
  }
  // `during`, when set, is handed to runProcess along with the child's pid. The callbacks in these
  // tests return true until they have acted (killed the child or started a second run) and false
  // after that.
  ProcessResult cli(const std::string& command, std::vector<std::string> args,
                    const std::function<bool(pid_t)>& during = {}) {
    // The binary goes first and the subcommand second, so every caller's options follow the
    // subcommand.
    args.insert(args.begin(), {RAVELKIN_CLI, command});
    return runProcess(args, dir_.path(), during);
  }
  // The default output root "自建规则TXT" holds one folder per novel name, and the book inside it
  // carries the same name, so the name "书" gives 自建规则TXT/书/书.txt.
  std::string book() const { return dir_ / "自建规则TXT/书/书.txt"; }

  TempDir dir_;
};

// The titles are compared without gbk(), so the printed rows are in the form NovelSite::title
// returns. Each row is number, title and prefixed URL, separated by tabs.
TEST_F(Cli, ChaptersListsTheRows) {
  NovelSite site(2, NovelSite::Charset::Utf8);
  const ProcessResult r = cli("chapters", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\t" + NovelSite::title(1) + "\t" + site.prefix() + "/c/1.html\n2\t" +
                       NovelSite::title(2) + "\t" + site.prefix() + "/c/2.html\n");
}

// stdout carries only the book's path relative to the working directory. Progress, including the
// finishing message, goes to stderr.
TEST_F(Cli, DownloadWritesTheBookAndPrintsItsPath) {
  NovelSite site(3);
  const ProcessResult r = cli("download", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "自建规则TXT/书/书.txt\n");
  EXPECT_NE(r.err.find("采集完毕！"), std::string::npos);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3));
}

TEST_F(Cli, RuleFileWithOverridesAndExport) {
  NovelSite site(2);
  RuleSet rules{gbk("http://127.0.0.1:1/wrong"), gbk(site.prefix()), gbk(NovelSite::startMarker()),
                gbk(NovelSite::pattern()),       gbk("书"),          gbk(NovelSite::endMarker())};
  writeFile(dir_ / "rules.zjp", encodeRuleFile(rules));

  ProcessResult r = cli("download", {"--url", site.catalogueUrl(), "rules.zjp"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(2));

  // Export writes <name>.zjp under --output-root. The expected bytes are the original rules
  // re-encoded with only novelName replaced.
  r = cli("export", {"--name", "新书", "--output-root", "规则", "rules.zjp"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "规则/新书.zjp\n");
  rules.novelName = gbk("新书");
  EXPECT_EQ(readFile(dir_ / "规则/新书.zjp"), encodeRuleFile(rules));
}

// A hook that returns true takes over the response, here a 404 for chapter 2 only. Returning false
// leaves the site's normal page.
TEST_F(Cli, FailedChaptersExitOneAndMergeAnywayAssembles) {
  NovelSite site(3);
  site.hook = [](int chapter, int, httplib::Response& res) {
    if (chapter != 2) return false;
    res.status = 404;
    return true;
  };
  ProcessResult r = cli("download", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("第 2 章《" + NovelSite::title(2) + "》下载失败：HTTP 404"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("有 1 章下载失败"), std::string::npos);
  EXPECT_FALSE(fs::exists(book()));

  // The immediately-invoked lambda copies the classic options and appends --merge-anyway.
  r = cli("download", [&] {
    auto args = ruleOptions(site);
    args.push_back("--merge-anyway");
    return args;
  }());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3, 2));
}

// --purge appears twice, once as "--purge=value". Both values must reach the rules in command-line
// order.
TEST_F(Cli, ExtensionOptionsReachTheRulesAndTheRuleFile) {
  NovelSite site(2, NovelSite::Charset::Utf8);
  auto options = ruleOptions(site);
  options.insert(options.end(),
                 {"--list-selector", "css:li a", "--next-page", "css:a.next", "--purge", "text:广告",
                  "--purge=甲.*乙", "--header", "User-Agent: Test/1", "--resolve-links",
                  "--purge-titles", "--body-selector", "css:#content", "--toc-next-page",
                  "xpath://a[@rel='next']"});
  ProcessResult r = cli("chapters", options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\t" + NovelSite::title(1) + "\t" + site.prefix() + "/c/1.html\n2\t" +
                       NovelSite::title(2) + "\t" + site.prefix() + "/c/2.html\n");

  r = cli("export", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Without --output-root, export writes <name>.zjp directly under 自建规则TXT, beside the book
  // folders rather than inside them.
  const auto exported = decodeRuleFile(readFile(dir_ / "自建规则TXT/书.zjp"));
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->listSelector, "css:li a");
  EXPECT_EQ(exported->nextPage, "css:a.next");
  EXPECT_EQ(exported->tocNextPage, "xpath://a[@rel='next']");
  EXPECT_EQ(exported->bodySelector, "css:#content");
  // The option values are stored as GBK Text. The "--purge=" form keeps only the text after '='.
  EXPECT_EQ(exported->purge, (std::vector<Text>{gbk("text:广告"), gbk("甲.*乙")}));
  EXPECT_EQ(exported->headers, (std::vector<Text>{"User-Agent: Test/1"}));
  EXPECT_TRUE(exported->resolveLinks);
  EXPECT_TRUE(exported->purgeTitles);

  // A malformed rule stops the command before anything is fetched, saying where.
  r = cli("chapters", {"--url", site.catalogueUrl(), "--list-selector", "css:li >"});
  // "css:li >" has 8 characters, so character 9 is the position just past the end, where the
  // dangling '>' expects a selector. Exit 2 means the run stopped before any fetch.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("章节列表选择器"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("第 9 个字符"), std::string::npos) << r.err;
}

// The exit codes checked: 3 when the catalogue page fails, 2 for bad rule files, options or a
// missing name, 0 for --help.
TEST_F(Cli, ErrorsAndTheirExitCodes) {
  NovelSite site(1);
  auto options = ruleOptions(site);
  // Index 1 is the --url value, replaced here with a path the site answers with 404.
  options[1] = site.prefix() + "/nothing-here";
  ProcessResult r = cli("download", options);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("目录页下载失败：HTTP 404"), std::string::npos) << r.err;

  // Three CRLF-separated lines, while the classic rule file holds six.
  writeFile(dir_ / "bad.zjp", "only\r\nthree\r\nlines");
  r = cli("download", {"bad.zjp"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("请用最新版本软件！"), std::string::npos);

  r = cli("download", {"--no-such-option"});
  EXPECT_EQ(r.exitCode, 2);
  r = cli("download", {"--url"});
  EXPECT_EQ(r.exitCode, 2);

  r = cli("download", ruleOptions(site, ""));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("请输入小说名称！"), std::string::npos);

  // Every subcommand's --help exits 0 and prints a usage line that names that subcommand.
  for (const std::string command : {"chapters", "download", "export"}) {
    r = cli(command, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("ravelkin-cli " + command), std::string::npos);
  }
}

// The 150 ms delay per response keeps the run going long enough for the callback to see chapter 4
// requested and send SIGINT mid-download. The expected 130 is 128 + SIGINT (2).
TEST_F(Cli, InterruptedRunResumesIntoTheSameBook) {
  NovelSite site(15);
  site.delay = std::chrono::milliseconds(150);
  ProcessResult r = cli("download", ruleOptions(site), [&](pid_t pid) {
    if (site.requests(4) == 0) return true;
    kill(pid, SIGINT);
    return false;
  });
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_FALSE(fs::exists(book()));

  r = cli("download", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(15));
}

// SIGKILL gives the process no chance to clean up. The second run must still make the exact book
// and leave only three names in the folder.
TEST_F(Cli, KilledRunResumesIntoTheSameBook) {
  NovelSite site(20);
  site.delay = std::chrono::milliseconds(100);
  ProcessResult r = cli("download", ruleOptions(site), [&](pid_t pid) {
    if (site.requests(5) == 0) return true;
    kill(pid, SIGKILL);
    return false;
  });
  // 128 + SIGKILL is 137, the shell's convention for a child killed by signal 9.
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);

  r = cli("download", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(20));
  // Nothing half-written left behind: the book, its ledger and the lock file.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "自建规则TXT/书")) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"书.txt", "ledger.db", ".lock"}));
}

// /proc/self accepts no new directories, so creating the book folder fails. The message ends with
// the folder path and its trailing slash.
TEST_F(Cli, OutputRootThatTakesNoWrites) {
  NovelSite site(2);
  auto options = ruleOptions(site);
  options.insert(options.end(), {"--output-root", "/proc/self"});
  const ProcessResult r = cli("download", options);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("无法创建输出文件夹：/proc/self/书/："), std::string::npos) << r.err;
}

// 131 is odd, so every 256 consecutive values of i give each byte value exactly once. The 4096
// bytes therefore hold each value 16 times.
TEST_F(Cli, HostileRuleFilesGiveAnErrorOrABoundedRun) {
  NovelSite site(2);
  // Binary junk is no rule file.
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
  writeFile(dir_ / "junk.zjp", junk);
  ProcessResult r = cli("chapters", {"junk.zjp"});
  EXPECT_EQ(r.exitCode, 2);

  // A huge pattern and a catastrophic one end with a reason, not a crash or a hang.
  RuleSet rules{gbk(site.catalogueUrl()),
                gbk(site.prefix()),
                gbk(NovelSite::startMarker()),
                std::string(8 * 1024 * 1024, 'a') + "(",
                gbk("书"),
                gbk(NovelSite::endMarker())};
  // 8 MiB of 'a' followed by an unclosed "(": the pattern error is reported with exit 3, the same
  // code as a failed catalogue.
  writeFile(dir_ / "huge.zjp", encodeRuleFile(rules));
  r = cli("chapters", {"huge.zjp"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("章节正则表达式有误："), std::string::npos);

  // A pattern known for heavy backtracking. Only a nonzero exit and a message are required, not a
  // particular code.
  r = cli("chapters", {"--url", site.catalogueUrl(), "--pattern", "(.*a){20}(.*)+\\d$"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(r.err.empty());

  // Names that look like paths or carry control bytes stay one folder inside the root.
  for (const std::string name : {"../../../escape", "a/../../b", "..", "\x01\x02"}) {
    // Each name arrives in a rule file rather than through --name, and each download must succeed
    // under the output root "root".
    rules = {gbk(site.catalogueUrl()),
             gbk(site.prefix()),
             gbk(NovelSite::startMarker()),
             gbk(NovelSite::pattern()),
             name,
             gbk(NovelSite::endMarker())};
    writeFile(dir_ / "path.zjp", encodeRuleFile(rules));
    r = cli("download", {"--output-root", "root", "path.zjp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // Only the files this test wrote, and the output root, stand beside each other.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    top.push_back(entry.path().filename());
  }
  // directory_iterator yields entries in no set order, so the names are sorted before they are
  // compared.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"huge.zjp", "junk.zjp", "path.zjp", "root"}));
  // Every entry under root is a directory, which shows that each hostile name became a single
  // folder and not a file or a nested path.
  for (const auto& entry : fs::directory_iterator(dir_ / "root")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}


// The root's bytes are not valid UTF-8. The CLI must create and print the path byte for byte, not
// re-encoded.
TEST_F(Cli, OutputRootThatIsNoUtf8IsUsedAsGiven) {
  NovelSite site(2);
  const std::string root = "bytes\xB5\xDA";  // GBK, not UTF-8
  auto options = ruleOptions(site);
  options.insert(options.end(), {"--output-root", root});
  const ProcessResult r = cli("download", options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, root + "/书/书.txt\n");
  EXPECT_EQ(readFile(dir_ / (root + "/书/书.txt")), NovelSite::bookFor(2));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir_.path())) top.push_back(entry.path().filename());
  // A single top-level entry proves that no second, re-encoded folder was made. With one entry, no
  // sort is needed.
  EXPECT_EQ(top, std::vector<std::string>{root});
}

// Each pass kills the child after a growing number of polls, and a pass may also finish first and
// exit 0.
TEST_F(Cli, KilledAtAnyMomentTheNextRunMakesTheExactBook) {
  NovelSite site(30);
  // Kills land while chapters download, while the book is written and while it is rebuilt (the
  // catalogue changes in the middle between runs, so later runs render the whole book).
  NovelSite::Catalogue c = site.catalogue();
  // The count restarts for each pass, so killAfter counts polls within that run only.
  int polls = 0;
  for (const int killAfter : {3, 9, 17, 30, 45, 70}) {
    polls = 0;
    const ProcessResult r = cli("download", ruleOptions(site), [&](pid_t pid) {
      if (++polls < killAfter) return true;
      kill(pid, SIGKILL);
      return false;
    });
    EXPECT_TRUE(r.exitCode == 128 + SIGKILL || r.exitCode == 0) << r.exitCode << r.err;
    if (killAfter == 17) {
      // After the pass with killAfter 17, chapter 40 goes in as the fourth entry and 41 at the
      // end. A mid-list insertion can't be appended, so later runs must render the whole book.
      c.insert(c.begin() + 3, {40, NovelSite::title(40)});
      c.emplace_back(41, NovelSite::title(41));
      site.setCatalogue(c);
    }
  }
  const ProcessResult r = cli("download", ruleOptions(site));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookOf(c));
  // totalRequests stays flat here although the command fetches the catalogue, so it counts chapter
  // requests only. An unchanged count means no chapter was refetched.
  const int before = site.totalRequests();
  EXPECT_EQ(cli("download", ruleOptions(site)).exitCode, 0);
  EXPECT_EQ(site.totalRequests(), before);  // complete: nothing fetched again
  EXPECT_EQ(readFile(book()), NovelSite::bookOf(c));
}

// The ledger is damaged three ways: plain text, the first 100 bytes of a real ledger, and an empty
// file.
TEST_F(Cli, UnreadableLedgerIsNamedAndRebuiltFromTheBook) {
  NovelSite site(4);
  ASSERT_EQ(cli("download", ruleOptions(site)).exitCode, 0);
  const std::string ledger = dir_ / "自建规则TXT/书/ledger.db";
  const Text whole = NovelSite::bookFor(4);
  for (const std::string& damage :
       {std::string("this is not a database at all, just words"), readFile(ledger).substr(0, 100),
        std::string()}) {
    // Only the ledger is overwritten. The refused run must leave the finished book byte-identical.
    writeFile(ledger, damage);
    ProcessResult r = cli("download", ruleOptions(site));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("账本无法读取：自建规则TXT/书/ledger.db："), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--rebuild-ledger"), std::string::npos);
    EXPECT_EQ(readFile(book()), whole);

    const int before = site.totalRequests();
    auto options = ruleOptions(site);
    options.push_back("--rebuild-ledger");
    r = cli("download", options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Rebuilding finds every chapter in the existing book, so nothing is fetched.
    EXPECT_EQ(site.totalRequests(), before);  // every chapter was found in the book
    EXPECT_EQ(readFile(book()), whole);
  }
}

// The second run is started inside the first run's callback once chapter 2 has been requested, so
// it meets the lock the first run holds. Exactly one request per chapter shows the refused run
// fetched nothing.
TEST_F(Cli, SecondRunOverABookBeingWrittenIsRefused) {
  NovelSite site(6);
  site.delay = std::chrono::milliseconds(200);
  ProcessResult second;
  const ProcessResult first = cli("download", ruleOptions(site), [&](pid_t) {
    if (site.requests(2) == 0) return true;
    second = cli("download", ruleOptions(site));
    return false;
  });
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.err.find("另一个下载正在写这本书"), std::string::npos) << second.err;
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(6));
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(site.requests(i), 1);
}

// The first download fails chapter 3 and exits 1. The second completes the book. Chapters 4 and 5
// are then added on the site only, for status and update to discover.
TEST_F(Cli, StatusAndUpdateFollowTheSite) {
  NovelSite site(3);
  site.hook = [](int chapter, int, httplib::Response& res) {
    if (chapter != 3) return false;
    res.status = 404;
    return true;
  };
  EXPECT_EQ(cli("download", ruleOptions(site)).exitCode, 1);
  site.hook = nullptr;
  ASSERT_EQ(cli("download", ruleOptions(site)).exitCode, 0);
  NovelSite::Catalogue c = site.catalogue();
  c.emplace_back(4, NovelSite::title(4));
  c.emplace_back(5, NovelSite::title(5));
  site.setCatalogue(c);

  ProcessResult r = cli("status", {"自建规则TXT/书"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("书中章节：3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("失败章节：0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("网站新章节：2\n  第 4 章《" + NovelSite::title(4) + "》"),
            std::string::npos)
      << r.out;
  // --offline skips the site, so the line about new chapters on the site is absent while the
  // last-update line stays.
  r = cli("status", {"--offline", "自建规则TXT/书"});
  EXPECT_EQ(r.out.find("网站新章节"), std::string::npos);
  EXPECT_NE(r.out.find("最后更新：20"), std::string::npos) << r.out;

  // update takes the rules from the ledger: no rule file, no options.
  r = cli("update", {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "书：新增 2 章，失败 0 章\n");
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(5));

  site.hook = [](int chapter, int, httplib::Response& res) {
    if (chapter != 6) return false;
    res.status = 500;
    return true;
  };
  c.emplace_back(6, NovelSite::title(6));
  site.setCatalogue(c);
  // One book fails chapter 6 with HTTP 500 and so is not merged. The second folder has no ledger.
  // Either failure makes the combined exit code 1.
  r = cli("update", {"自建规则TXT/书", "自建规则TXT/没有这本书"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("书：新增 0 章，失败 1 章，书籍未合并\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("没有这本书：更新失败：没有账本："), std::string::npos) << r.out;
  r = cli("status", {"--offline", "自建规则TXT/书"});
  EXPECT_NE(r.out.find("失败章节：1\n  第 6 章《" + NovelSite::title(6) + "》：HTTP 500"),
            std::string::npos)
      << r.out;
}

// ---- readable text, boilerplate and book formats ----------------------------------------------

// A chapter page whose body is one source line of <br>-separated paragraphs with entities, the
// title repeated at the top and, when `ad` is set, a site line after the text.
std::string readablePage(int i, const std::string& ad) {
  // The chapter number as ASCII digits, spliced into both paragraphs.
  const std::string n = std::to_string(i);
  // Paragraphs start with four &nbsp; and are split by double <br>. &ldquo;, &rdquo; and &hellip;
  // must come out as real characters. The <script> must vanish from the text.
  return "<html><head><meta charset=\"utf-8\"></head><body><div id=\"content\"><p>" +
         NovelSite::title(i) + "</p>&nbsp;&nbsp;&nbsp;&nbsp;第" + n +
         "章，&ldquo;你好&rdquo;他说。<br><br>&nbsp;&nbsp;&nbsp;&nbsp;第" + n +
         "章第二段&hellip;<br><br>" + (ad.empty() ? "" : "<p>" + ad + "</p>") +
         "<script>ad()</script></div></body></html>";
}

// The readable record of that page as the book holds it, without the ad.
Text readableRecord(int i, const std::string& ad = {}) {
  // In the record, the title is its own line, each paragraph is indented with two full-width
  // spaces, lines end in CRLF and entities are decoded.
  const std::string n = std::to_string(i);
  std::string r = NovelSite::title(i) + "\r\n　　第" + n + "章，“你好”他说。\r\n　　第" + n +
                  "章第二段…\r\n";
  // r.size() - 2 is just before the final CRLF, so the ad becomes a third paragraph after the
  // second.
  if (!ad.empty()) r.insert(r.size() - 2, "\r\n　　" + ad);
  // The extra CRLF after the GBK record separates it from the next record in the book.
  return gbk(r) + "\r\n";
}

TEST_F(Cli, ReadableTextLeavesOutBoilerplateAndRebuildsWhenANewChapterChangesIt) {
  NovelSite site(6);
  const std::string ad = "请记住本书首发域名：example.com";
  // Chapter 3 writes it in full-width letters: the same line to a reader.
  const std::string wide = "请记住本书首发域名：ｅｘａｍｐｌｅ．ｃｏｍ";
  // Chapters 1, 2 and 4 carry the ASCII line, chapter 3 the full-width one, chapter 7 the ASCII
  // line, and 5 and 6 none. That is 4 of 6 in the first run and 5 of 7 once chapter 7 exists.
  auto adOf = [&](int i) { return i == 3 ? wide : i <= 4 || i == 7 ? ad : std::string(); };
  // Every chapter's page is replaced with the readable page, with the ad only where adOf gives
  // one.
  site.hook = [&](int i, int, httplib::Response& res) {
    res.set_content(readablePage(i, adOf(i)), "text/html");
    return true;
  };
  auto options = ruleOptions(site);
  options.insert(options.end(), {"--text", "readable"});
  // Four chapters of six hold the line: under the five a paragraph needs to count as the site's.
  ProcessResult r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Text expected;
  for (int i = 1; i <= 6; ++i) expected += readableRecord(i, adOf(i));
  EXPECT_EQ(readFile(book()), expected);
  EXPECT_EQ(r.err.find("网站套话"), std::string::npos) << r.err;

  // A seventh chapter with the line makes it five of seven: the whole book is written anew
  // without it, and only the new chapter is fetched.
  NovelSite::Catalogue seven;
  for (int i = 1; i <= 7; ++i) seven.emplace_back(i, NovelSite::title(i));
  site.setCatalogue(seven);
  r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expected.clear();
  for (int i = 1; i <= 7; ++i) expected += readableRecord(i);
  EXPECT_EQ(readFile(book()), expected);
  EXPECT_NE(r.err.find("网站套话有变，书籍已按账本重建"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("已从书中删去 1 段网站套话"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(ad + "”（5 章）"), std::string::npos) << r.err;
  // Six chapter requests from the first run plus one for chapter 7. The rebuild reuses stored
  // chapters.
  EXPECT_EQ(site.totalRequests(), 7);

  // Nothing new: nothing is rewritten.
  const auto before = fs::last_write_time(book());
  r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An unchanged modification time shows the book file was not rewritten at all.
  EXPECT_EQ(fs::last_write_time(book()), before);
  EXPECT_EQ(readFile(book()), expected);

  // Keeping the boilerplate puts every line back where the site had it, and says so.
  options.push_back("--keep-boilerplate");
  r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expected.clear();
  for (int i = 1; i <= 7; ++i) expected += readableRecord(i, adOf(i));
  EXPECT_EQ(readFile(book()), expected);
  EXPECT_NE(r.err.find("已按设置保留"), std::string::npos) << r.err;
  EXPECT_EQ(site.totalRequests(), 7);
}

// --text exact and --format txt are the defaults and add nothing to the export, so the file keeps
// its six lines.
TEST_F(Cli, BookChoicesAreStoredInTheRuleFileOnlyWhenNotTheDefault) {
  NovelSite site(1);
  auto options = ruleOptions(site);
  ProcessResult r = cli("export", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Bytes classic = readFile(dir_ / "自建规则TXT/书.zjp");
  options.insert(options.end(), {"--text", "exact", "--format", "txt"});
  r = cli("export", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "自建规则TXT/书.zjp"), classic);  // still six lines

  // A later --text overrides the earlier one. The keys are written in a fixed order (text-mode,
  // blank-lines, format, keep-boilerplate, convert), not in option order, with no CRLF after the
  // last one.
  options.insert(options.end(), {"--text", "readable", "--format", "epub", "--convert", "s2t",
                                 "--keep-boilerplate", "--blank-lines"});
  r = cli("export", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "自建规则TXT/书.zjp"),
            classic + "\r\ntext-mode=readable\r\nblank-lines=1\r\nformat=epub\r\n"
                      "keep-boilerplate=1\r\nconvert=s2t");

  // Each unknown value exits 2, and the message names the flag that carried it.
  for (const auto& [flag, value] : {std::pair{"--text", "fancy"}, {"--format", "pdf"},
                                    {"--convert", "x"}}) {
    auto bad = ruleOptions(site);
    bad.insert(bad.end(), {flag, value});
    r = cli("download", bad);
    EXPECT_EQ(r.exitCode, 2) << flag;
    EXPECT_NE(r.err.find(flag), std::string::npos) << r.err;
  }
  // A rule file with a value this version does not know is refused before anything is fetched.
  writeFile(dir_ / "bad.zjp", classic + "\r\nformat=pdf");
  // The file's "format=pdf" is rejected while it is read, so totalRequests stays 0.
  r = cli("download", {"bad.zjp"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("输出格式"), std::string::npos) << r.err;
  EXPECT_EQ(site.totalRequests(), 0);
}

TEST_F(Cli, Utf8BookIsTheGbkBookDecodedAndCharactersGbkLacksAreCounted) {
  NovelSite site(3, NovelSite::Charset::Utf8);
  site.hook = [&](int i, int, httplib::Response& res) {
    // Chapter 2's ad starts with 𠮷, a character outside the Basic Multilingual Plane, which GBK
    // cannot encode. The warning counts exactly 1 such character.
    res.set_content(readablePage(i, i == 2 ? "𠮷野家" : ""), "text/html");
    return true;
  };
  auto options = ruleOptions(site);
  options.insert(options.end(), {"--text", "readable"});
  ProcessResult r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("有 1 个字符 GBK 无法表示"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("txt-utf8"), std::string::npos) << r.err;
  const Bytes gbkBook = readFile(book());

  options.insert(options.end(), {"--format", "txt-utf8"});
  r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "自建规则TXT/书/书.utf8.txt\n");
  EXPECT_EQ(readFile(dir_ / "自建规则TXT/书/书.utf8.txt"), textToUtf8(gbkBook));
  // The txt-utf8 book is written beside the GBK book, which stays as it was. The three requests
  // show the chapters came from storage.
  EXPECT_EQ(readFile(book()), gbkBook);  // the ledger's book stays as it was
  EXPECT_EQ(site.totalRequests(), 3);

  // Traditional script, in both books.
  options.insert(options.end(), {"--convert", "s2t"});
  r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string utf8 = readFile(dir_ / "自建规则TXT/书/书.utf8.txt");
  EXPECT_NE(utf8.find("第二段…"), std::string::npos);
  // s2t turns 说 into 說, while 第二段… has no traditional variant and stays the same. Both books carry
  // the conversion.
  EXPECT_NE(utf8.find("第1章，“你好”他說。"), std::string::npos) << utf8;
  EXPECT_EQ(utf8, textToUtf8(readFile(book())));
}

TEST_F(Cli, EpubOfThreeHundredChaptersFromTheLedgerPassesEpubcheck) {
  const int n = 300;
  NovelSite site(n);
  // The chapters are in the ledger already, as after a run: the command fetches only the
  // catalogue and writes the book from the ledger.
  const fs::path folder = dir_ / "自建规则TXT/书";
  fs::create_directories(folder);
  {
    // The ledger is filled directly, before any run, so the download writes the EPUB from stored
    // records with no chapter fetches.
    auto ledger = Ledger::open(utf8ToText((folder / "ledger.db").string()),
                               Ledger::Open::CreateIfMissing);
    ASSERT_TRUE(ledger);
    for (int i = 1; i <= n; ++i) {
      const Text url = utf8ToText(site.prefix() + "/c/" + std::to_string(i) + ".html");
      // Each record holds quotes, &, <, >, " and ' plus a non-BMP character, so the EPUB writer
      // must escape them for XHTML.
      const Text record = gbk(NovelSite::title(i)) + "\r\n" + gbk("　　第") + numberToText(i) +
                          gbk("章：“引号”&<>\"' 𠮷") + "\r\n" + gbk("　　第二段") + "\r\n";
      ASSERT_TRUE(ledger->putChapter({url, i - 1, gbk(NovelSite::title(i)), std::nullopt, record,
                                      1, false}));
    }
  }
  auto options = ruleOptions(site);
  options.insert(options.end(), {"--text", "readable", "--format", "epub"});
  const ProcessResult r = cli("download", options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "自建规则TXT/书/书.epub\n");
  // Zero chapter requests confirm that every chapter came from the ledger. The catalogue fetch is
  // not counted.
  EXPECT_EQ(site.totalRequests(), 0);
  const std::string epub = folder / "书.epub";
  ASSERT_TRUE(fs::exists(epub));
  // The skip comes after the EPUB has been written and its existence checked, so those assertions
  // still run without epubcheck.
  if (!fs::exists("/usr/bin/epubcheck") || !fs::exists("/usr/bin/java")) {
    GTEST_SKIP() << "epubcheck not installed";
  }
  const ProcessResult check = runProcess({"/usr/bin/java", "-jar", "/usr/bin/epubcheck", epub});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  // Both streams are searched for WARNING and ERROR, because epubcheck can report warnings and
  // still exit 0.
  for (const std::string& output : {check.out, check.err}) {
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace ravelkin
