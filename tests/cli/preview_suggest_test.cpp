// ravelkin-cli preview and suggest, run as a user runs them, against sites on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "rules/rulefile.h"
#include "support/fixed_site.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::FixedSite;
using test::gbk;
using test::smallBook;
using test::NovelSite;
using test::ProcessResult;
using test::readFile;
using test::runProcess;
using test::TempDir;
namespace fs = std::filesystem;

// Fixture: every CLI run in a test uses one temporary directory as its working directory, so
// relative outputs such as "s.zjp" or "--output-root a" land there and are read back through dir_.
class CliPreview : public ::testing::Test {
 protected:
  // Prepends the binary and the subcommand, so callers pass only the subcommand's own options.
  ProcessResult cli(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {RAVELKIN_CLI, command});
    return runProcess(args, dir_.path());
  }
  // A complete rule set for a NovelSite: catalogue URL, chapter pattern, URL prefix, body markers
  // and a fixed book name. The case table below overrides one field by appending the same option
  // again, so each case expects the later value to take effect.
  std::vector<std::string> ruleOptions(const NovelSite& site) {
    return {"--url",    site.catalogueUrl(),    "--pattern", NovelSite::pattern(),
            "--prefix", site.prefix(),          "--start",   NovelSite::startMarker(),
            "--end",    NovelSite::endMarker(), "--name",    "书"};
  }
  // Byte-wise substring test, so the part must be in the encoding the CLI prints.
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // Shared by every run in one test, so a later run sees files an earlier one wrote, as the
  // suggest-then-download tests need.
  TempDir dir_;
};

// With 8 chapters and --chapter 7, preview lists the rows, prints chapter 7, and must fetch no
// other chapter page.
TEST_F(CliPreview, ShowsRowsTheChosenChapterAndOnlyFetchesItsPages) {
  NovelSite site(8, NovelSite::Charset::Utf8);
  std::vector<std::string> args = ruleOptions(site);
  args.insert(args.end(), {"--chapter", "7"});
  const ProcessResult r = cli("preview", args);
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_TRUE(has(r.out, "章节：8 章")) << r.out;
  // Each row is expected as title, tab, then the prefix joined with the row's path. Rows 1–3 and
  // 6–8 must be printed and row 4 must not, so the list is shortened in the middle.
  for (int i : {1, 2, 3, 6, 7, 8}) {
    EXPECT_TRUE(has(r.out, NovelSite::title(i) + "\t" + site.prefix() + "/c/" +
                               std::to_string(i) + ".html"))
        << i << r.out;
  }
  EXPECT_FALSE(has(r.out, NovelSite::title(4))) << r.out;
  EXPECT_TRUE(has(r.out, "第 7 章《" + NovelSite::title(7) + "》")) << r.out;
  EXPECT_TRUE(has(r.out, NovelSite::cleanBody(7))) << r.out;
  // Exactly one counted request, and it is chapter 7's page.
  EXPECT_EQ(site.totalRequests(), 1);
  EXPECT_EQ(site.requests(7), 1);

  // Readable text: the paragraphs, indented, without the page's markup.
  args.push_back("--readable");
  const ProcessResult readable = cli("preview", args);
  // Readable text is expected as paragraphs indented by two U+3000 spaces and separated by CRLF.
  EXPECT_TRUE(has(readable.out, "\u3000\u3000第7章的正文。\r\n\u3000\u3000第二段：")) << readable.out;
  // --readable is the rule option --text readable, and the last of the two given wins.
  args.pop_back();
  args.insert(args.end(), {"--text", "readable"});
  EXPECT_EQ(cli("preview", args).out, readable.out);
  // The options now end with --text readable, --readable, --text exact; the last, exact, must win
  // and give back the clean body.
  args.insert(args.end(), {"--readable", "--text", "exact"});
  EXPECT_TRUE(has(cli("preview", args).out, NovelSite::cleanBody(7)));
}

// Each case breaks one field of a working rule set. Exit 1 covers fields that find nothing and a
// pattern that fails to compile, 2 a malformed --next-page selector or a row out of range, 3 a
// catalogue that cannot be downloaded; the message names the field.
TEST_F(CliPreview, FieldsThatFindNothingSayWhyAndTheExitStatusTellsTheKind) {
  NovelSite site(3, NovelSite::Charset::Utf8);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exitCode;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"pattern does not compile", {"--pattern", "<a href=\"(/c/\\d+"}, 1, "章节正则："},
      {"pattern matches nothing", {"--pattern", "<b>(x)(y)</b>"}, 1, "没有匹配到任何章节"},
      {"start marker not on the page", {"--start", "<div id=\"body\">"}, 1, "开始标记：页面中没有开始标记"},
      {"end marker not after the start", {"--end", "</article>"}, 1, "结束标记：开始标记之后没有结束标记"},
      {"selector matches nothing", {"--body-selector", "css:#text"}, 1, "正文选择器：正文选择器没有选中任何元素"},
      {"purge rule without a hit", {"--purge", "text:广告"}, 1, "第 1 条净化规则在本章没有命中"},
      {"wrong prefix", {"--prefix", site.prefix() + "/x"}, 1, "HTTP 404"},
      {"catalogue unreachable", {"--url", "http://127.0.0.1:1/book/"}, 3, "目录页网址：目录页下载失败"},
      {"malformed extension", {"--next-page", "css:a[["}, 2, "章节下一页"},
      {"no such row", {"--chapter", "0"}, 2, "--chapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = ruleOptions(site);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = cli("preview", args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // The message may be on either stream, so both are searched together.
    EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
  }
}

// With only a URL, suggest prints a ready command line on stdout and the chapter count on stderr;
// with -o it writes a rule file and prints only that file's name.
TEST_F(CliPreview, SuggestWritesRulesThatMakeTheHandWrittenBook) {
  FixedSite site(smallBook(5));
  const ProcessResult printed = cli("suggest", {site.url("/b/")});
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_TRUE(has(printed.out, "--url '" + site.url("/b/") + "'")) << printed.out;
  EXPECT_TRUE(has(printed.out, "--pattern '")) << printed.out;
  EXPECT_TRUE(has(printed.out, "--name '山行记'")) << printed.out;
  EXPECT_TRUE(has(printed.err, "目录中找到 5 章")) << printed.err;
  // suggest must not crawl the book: at most four requests for five chapters.
  EXPECT_LE(site.requests.load(), 4);

  const ProcessResult written = cli("suggest", {site.url("/b/"), "--name", "书", "-o", "s.zjp"});
  EXPECT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "s.zjp\n");
  // --name overrides the proposed name; the stored name is converted back to UTF-8 to compare.
  const auto imported = importRuleFile(gbk(dir_ / "s.zjp"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(textToUtf8(imported->rules.novelName), "书");

  // The proposed rules make the same book as hand-written ones.
  const ProcessResult proposed = cli("download", {"s.zjp", "--output-root", "a"});
  EXPECT_EQ(proposed.exitCode, 0) << proposed.err;
  const ProcessResult hand = cli(
      "download", {"--url", site.url("/b/"), "--pattern", "<dd><a href=\"([^\"]+)\">([^<]+)</a>",
                   "--prefix", site.url(""), "--start", "<div id=\"content\">", "--end",
                   "</div>", "--name", "书", "--output-root", "b"});
  EXPECT_EQ(hand.exitCode, 0) << hand.err;
  const std::string book = readFile(dir_ / "b/书/书.txt");
  // The book is searched for GBK bytes, so the written file is expected in that encoding.
  EXPECT_TRUE(has(book, gbk("第5章第6段")));
  EXPECT_EQ(readFile(dir_ / "a/书/书.txt"), book);
}

// A site with everything the proposal carries as extensions: a catalogue over two pages with a
// "latest chapters" block, chapters over two pages, and a line with spaces every page repeats.
// What `suggest -o` writes, `download` turns into the whole book, in both text modes.
TEST_F(CliPreview, SuggestThenDownloadMakesTheWholeBook) {
  // Each paragraph is unique by chapter, page and line, so the ordered search below catches a
  // missing or misplaced page.
  const auto paragraph = [](int chapter, int page, int line) {
    return "第" + std::to_string(chapter) + "章第" + std::to_string(page) + "页第" +
           std::to_string(line) + "段，山风吹过石阶，少年提着灯笼慢慢往上走。";
  };
  // Closes every chapter page and contains spaces, which the proposed purge rule must keep.
  const std::string notice = "本站网址 www.example.com 请记住 最快更新";
  std::map<std::string, std::string> pages;
  const auto catalogueRow = [](int n) {
    return "<dd><a href=\"/n/" + std::to_string(n) + ".html\">第" + std::to_string(n) +
           "章 长河</a></dd>";
  };
  // Catalogue page 1 lists chapters 6 and 5 in a "latest" block ahead of the real list of 1–4.
  std::string first = "<html><head><title>长河记最新章节_某站</title></head><body>"
                      "<div class=\"latest\"><dl>";
  for (int n = 6; n >= 5; --n) first += catalogueRow(n);
  first += "</dl></div><div id=\"list\"><dl>";
  for (int n = 1; n <= 4; ++n) first += catalogueRow(n);
  // A next-page link leads to catalogue page 2 with chapters 5 and 6; the test expects a catalogue
  // next-page rule for it.
  pages["/n/"] = first + "</dl></div><a href=\"/n/index_2.html\">下一页</a></body></html>";
  std::string second = "<html><head><title>长河记最新章节_某站</title></head><body><div id=\"list\"><dl>";
  for (int n = 5; n <= 6; ++n) second += catalogueRow(n);
  pages["/n/index_2.html"] = second + "</dl></div></body></html>";
  for (int n = 1; n <= 6; ++n) {
    const std::string number = std::to_string(n);
    for (int page = 1; page <= 2; ++page) {
      std::string body;
      // Five &nbsp;-led paragraphs separated by double <br/>, then the notice.
      for (int line = 1; line <= 5; ++line) body += "&nbsp;&nbsp;" + paragraph(n, page, line) + "<br/><br/>\n";
      body += notice + "<br/><br/>\n";
      // Page 1 links to its _2 page as a next page; page 2 links to the following chapter as a
      // next chapter, which must end paging. Chapter 6's link points to a 7.html the site does not
      // have.
      const std::string next = page == 1 ? "<a href=\"/n/" + number + "_2.html\">下一页</a>"
                                         : "<a href=\"/n/" + std::to_string(n + 1) + ".html\">下一章</a>";
      pages["/n/" + number + (page == 1 ? "" : "_2") + ".html"] =
          "<html><head><title>第" + number + "章 长河</title></head><body><div class=\"nav\">"
          "<a href=\"/n/\">目录</a></div><div id=\"content\">" + body + "</div><div class=\"page\">" +
          next + "</div><div class=\"foot\">某站</div></body></html>";
    }
  }
  FixedSite site(pages);

  const ProcessResult suggested = cli("suggest", {site.url("/n/"), "-o", "长河记.zjp"});
  ASSERT_EQ(suggested.exitCode, 0) << suggested.err;
  // At most five requests out of the 14 pages the site serves.
  EXPECT_LE(site.requests.load(), 5);
  const auto imported = importRuleFile(gbk(dir_ / "长河记.zjp"));
  ASSERT_TRUE(imported);
  const RuleSet& rules = imported->rules;
  EXPECT_EQ(textToUtf8(rules.novelName), "长河记");
  EXPECT_FALSE(rules.tocNextPage.empty());
  EXPECT_FALSE(rules.nextPage.empty());
  // Exactly one purge rule: the notice as a literal "text:" rule with its spaces intact.
  ASSERT_EQ(rules.purge.size(), 1u);
  EXPECT_EQ(textToUtf8(rules.purge[0]), "text:" + notice);

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string indent;
  };
  // Both text modes come from the same rule file; readable mode expects the two U+3000 indent
  // before each paragraph, exact mode none.
  for (const Case& c : {Case{"exact", {}, ""}, Case{"readable", {"--text", "readable"}, "\u3000\u3000"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"长河记.zjp", "--output-root", c.name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult run = cli("download", args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string book = textToUtf8(readFile(dir_ / (std::string(c.name) + "/长河记/长河记.txt")));
    // Each search starts at the previous hit, so all 60 paragraphs must appear in chapter, page
    // and line order.
    size_t at = 0;
    for (int n = 1; n <= 6; ++n) {
      for (int page = 1; page <= 2; ++page) {
        for (int line = 1; line <= 5; ++line) {
          const size_t found = book.find(c.indent + paragraph(n, page, line), at);
          ASSERT_NE(found, std::string::npos) << n << "/" << page << "/" << line << "\n" << book;
          at = found;
        }
      }
    }
    // Neither the notice nor any pager label may reach the book.
    EXPECT_EQ(book.find("www.example.com"), std::string::npos) << book;
    EXPECT_EQ(book.find("下一"), std::string::npos) << book;
  }
}

// Chapters too short to tell the body from the page: the list is printed, no file is written.
TEST_F(CliPreview, SuggestWritesNoRuleFileWithoutBodyMarkers) {
  // These chapters give no body markers, so suggest exits 1 either way: with -o it writes nothing
  // and prints nothing on stdout; without -o it still prints the chapter pattern but no --start.
  NovelSite site(4, NovelSite::Charset::Utf8);
  const ProcessResult r = cli("suggest", {site.catalogueUrl(), "-o", "s.zjp"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "正文")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "s.zjp"));
  const ProcessResult printed = cli("suggest", {site.catalogueUrl()});
  EXPECT_EQ(printed.exitCode, 1);
  EXPECT_TRUE(has(printed.out, "--pattern '")) << printed.out;
  EXPECT_FALSE(has(printed.out, "--start")) << printed.out;
}

TEST_F(CliPreview, SuggestOnBadInputProposesNothingAndSaysWhy) {
  // Over 5 MiB of repeated chapter links; although it holds a link family, the expected message
  // says the page was not analysed.
  std::string huge = "<html><head><title>大页</title></head><body>";
  while (huge.size() < 5 * 1024 * 1024) huge += "<p><a href=\"/x/1.html\">第1章 开始</a></p>";
  // A chapter page with a long body and links to the previous chapter and the catalogue; suggest
  // must call it a chapter page, not a catalogue.
  std::string chapter = "<html><head><title>第7章 远行_某书</title></head><body><div id=\"content\">";
  for (int i = 0; i < 8; ++i) chapter += "山风吹过石阶，少年提着灯笼慢慢往上走，数着台阶。<br/><br/>";
  chapter += "</div><a href=\"/b/6.html\">上一章</a><a href=\"/b/\">目录</a></body></html>";
  struct Case {
    const char* name;
    std::string page;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no link family",
       "<html><head><title>首页</title></head><body><a href=\"/a\">关于</a>"
       "<a href=\"/b\">联系</a></body></html>",
       "没有找到像章节标题的一组链接"},
      {"a chapter page", chapter, "像是章节正文页"},
      {"a login page",
       "<html><head><title>登录</title></head><body><form method=\"post\"><input name=\"u\">"
       "<input type=\"password\" name=\"p\"></form></body></html>",
       "登录页面"},
      {"a 5 MB page", huge, "没有分析"},
  };
  // Each bad page is served at /b/; suggest must fetch it exactly once, exit 1, keep stdout empty,
  // write no file and explain on stderr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedSite site({{"/b/", c.page}});
    const ProcessResult r = cli("suggest", {site.url("/b/"), "-o", "bad.zjp"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "bad.zjp"));
    EXPECT_EQ(site.requests.load(), 1);
  }
  // An unreachable catalogue gives exit 3, as preview does.
  const ProcessResult dead = cli("suggest", {"http://127.0.0.1:1/b/"});
  EXPECT_EQ(dead.exitCode, 3) << dead.err;
  EXPECT_EQ(dead.out, "");
  EXPECT_TRUE(has(dead.err, "目录页下载失败")) << dead.err;

  // Usage errors.
  EXPECT_EQ(cli("suggest", {}).exitCode, 2);
  // A missing URL and a rule option such as --pattern are usage errors (2); --name and -o are
  // accepted above.
  EXPECT_EQ(cli("suggest", {"http://127.0.0.1:1/", "--pattern", "x"}).exitCode, 2);
}

}  // namespace
}  // namespace ravelkin
