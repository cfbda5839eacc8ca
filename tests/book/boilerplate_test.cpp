/*
 * Tests that decide which paragraphs recur often enough across a book's chapters to be the site's
 * own text. BoilerplateCounter takes chapters one at a time through addChapter, and result()
 * yields a Boilerplate whose paragraphs are listed most frequent first. A paragraph qualifies when
 * it appears in at least five chapters and in at least 30 percent of them. Matching ignores
 * spaces, character width and case, and withoutBoilerplate then drops the matching paragraphs from
 * a chapter.
 */
#include "book/boilerplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "html/readable.h"
#include "net/charset.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

// Turns a UTF-8 source literal into the program's Text through utf8ToText, so the cases below can
// be written readably.
Text gbk(const std::string& utf8) { return utf8ToText(utf8); }

// A book of `chapters` chapters of their own text, `ad` in the first `withAd` of them.
Boilerplate bookWithAd(int chapters, int withAd, const Text& ad) {
  // Each chapter's first paragraph carries its own number, so the ad is the only paragraph that
  // can recur.
  BoilerplateCounter counter;
  for (int i = 0; i < chapters; ++i) {
    std::vector<Text> paragraphs = {gbk("第") + numberToText(i) + gbk("章的正文")};
    if (i < withAd) paragraphs.push_back(ad);
    counter.addChapter(paragraphs);
  }
  return counter.result();
}

TEST(Boilerplate, AParagraphInFiveChaptersAndThirtyPercentIsTheSites) {
  const Text ad = gbk("请记住本书首发域名");
  // Both limits are at work here: 5 of 16 is 31.25 percent and qualifies, while 5 of 17 is 29.4
  // percent and does not. 4 of 10 is 40 percent but falls short of five chapters, and an empty
  // book yields nothing.
  const struct {
    int chapters, withAd;
    bool boilerplate;
  } cases[] = {
      {5, 5, true},     {4, 4, false},   {16, 5, true},  {17, 5, false},  {10, 4, false},
      {100, 30, true},  {100, 29, false}, {1000, 300, true}, {1000, 299, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    const Boilerplate b = bookWithAd(c.chapters, c.withAd, ad);
    EXPECT_EQ(b.contains(ad), c.boilerplate) << c.withAd << " of " << c.chapters;
    if (c.boilerplate) {
      ASSERT_EQ(b.paragraphs().size(), 1u);
      EXPECT_EQ(b.paragraphs()[0].text, ad);
      EXPECT_EQ(b.paragraphs()[0].chapters, c.withAd);
    } else {
      EXPECT_TRUE(b.empty());
    }
  }
}

TEST(Boilerplate, SpacesWidthAndCaseDoNotMatter) {
  // The variants differ only in full-width letters and colon, inserted spaces, upper case, a
  // trailing U+3000, and a U+00A0 before the colon; all five must fold into one counted paragraph.
  const std::vector<std::string> variants = {
      "请记住本书首发域名：ｗｗｗ．ＢＩＱＵＧＥ．ｃｏｍ", "请记住本书首发域名:www.biquge.com",
      "请记住 本书首发域名 : WWW.biquge.com", "请记住本书首发域名：www.biquge.com\xE3\x80\x80",
      "请记住本书首发域名\xC2\xA0:www.biquge.com"};
  BoilerplateCounter counter;
  for (size_t i = 0; i < variants.size(); ++i) {
    counter.addChapter({gbk(variants[i]), gbk("正文") + numberToText(i)});
  }
  const Boilerplate b = counter.result();
  ASSERT_EQ(b.paragraphs().size(), 1u);
  EXPECT_EQ(b.paragraphs()[0].chapters, 5);
  // Every variant matches the folded form, but a different domain ending does not.
  for (const std::string& v : variants) EXPECT_TRUE(b.contains(gbk(v))) << v;
  EXPECT_FALSE(b.contains(gbk("请记住本书首发域名:www.biquge.org")));
}

TEST(Boilerplate, CountsAChapterOnceAndNeverTakesPunctuationOnly) {
  BoilerplateCounter counter;
  const Text ellipsis = gbk("……");
  const Text ad = gbk("本章未完，请点击下一页继续阅读");
  // The ad appears five times in one chapter yet counts as a single chapter, and the ellipsis is
  // punctuation only.
  counter.addChapter({ad, ad, ad, ad, ad, ellipsis});
  // The punctuation-only paragraphs appear in all five chapters so far and still never qualify.
  for (int i = 0; i < 4; ++i) counter.addChapter({ellipsis, gbk("“……”"), gbk("＊＊＊")});
  EXPECT_TRUE(counter.result().empty());
  counter.addChapter({ad});
  EXPECT_TRUE(counter.result().empty());  // in 2 chapters, not 5
  for (int i = 0; i < 3; ++i) counter.addChapter({ad});
  const Boilerplate b = counter.result();
  ASSERT_EQ(b.paragraphs().size(), 1u);
  EXPECT_EQ(b.paragraphs()[0].chapters, 5);
  // 1 + 4 + 1 + 3 chapters were added; the ad is in 5 of these 9, about 56 percent.
  EXPECT_EQ(counter.chapters(), 9);
}

TEST(Boilerplate, MostFrequentFirstAndFilteredInOrder) {
  const Text a = gbk("广告甲"), b = gbk("广告乙");
  std::vector<std::vector<Text>> book;
  for (int i = 0; i < 10; ++i) {
    std::vector<Text> chapter = {gbk("正文") + numberToText(i)};
    if (i < 6) chapter.push_back(a);
    chapter.push_back(b);
    book.push_back(chapter);
  }
  // detectBoilerplate takes a callable that is handed the visit function and feeds it each chapter
  // in turn.
  const Boilerplate found = detectBoilerplate([&](const auto& visit) {
    for (const auto& chapter : book) visit(chapter);
  });
  ASSERT_EQ(found.paragraphs().size(), 2u);
  // b, in 10 of 10 chapters, ranks ahead of a, in 6 of 10.
  EXPECT_EQ(found.paragraphs()[0].text, b);
  EXPECT_EQ(found.paragraphs()[0].chapters, 10);
  EXPECT_EQ(found.paragraphs()[1].text, a);
  EXPECT_EQ(found.paragraphs()[1].chapters, 6);
  // Every occurrence of a and b is removed, and the remaining paragraphs keep their order.
  EXPECT_EQ(withoutBoilerplate({a, gbk("一"), b, gbk("二"), a}, found),
            (std::vector<Text>{gbk("一"), gbk("二")}));
  EXPECT_EQ(withoutBoilerplate({gbk("一")}, Boilerplate()), std::vector<Text>{gbk("一")});
}

// The mirrored mobile site splits each chapter over three pages and ends the first two with a
// "continued on the next page" line; taken page by page that line is the only thing that recurs.
TEST(Boilerplate, RealPagesLoseOnlyTheSitesLine) {
  namespace fs = std::filesystem;
  fs::path site;
  // The later candidate overwrites the earlier one, so "../.." wins when both directories exist.
  for (const char* up : {"..", "../.."}) {
    const fs::path p = fs::path(RAVELKIN_SOURCE_DIR) / up / "shared" / "realpages" / "52mb-mirror";
    if (fs::is_directory(p)) site = p;
  }
  // The sample pages live outside the source tree, so the test skips rather than fails when they
  // are absent.
  if (site.empty()) GTEST_SKIP() << "no ../shared/realpages beside the source tree";
  BoilerplateCounter counter;
  std::vector<std::vector<Text>> pages;
  for (const char* chapter : {"1047591", "1047592", "1047593"}) {
    for (const char* part : {"", "_2", "_3"}) {
      std::ifstream in(site / (std::string(chapter) + part + ".html"), std::ios::binary);
      // Each of the 9 pages counts as its own chapter, which puts the "continued" line in 6 of 9.
      const Text page = decodePage(std::string(std::istreambuf_iterator<char>(in), {}));
      pages.push_back(
          readableParagraphs(textBetween(page, "<div id=\"nr1\">", "</div>")));
      counter.addChapter(pages.back());
    }
  }
  const Boilerplate b = counter.result();
  ASSERT_EQ(b.paragraphs().size(), 1u);
  EXPECT_EQ(textToUtf8(b.paragraphs()[0].text), "（本章未完，请点击下一页继续阅读）");
  EXPECT_EQ(b.paragraphs()[0].chapters, 6);
  size_t kept = 0, all = 0;
  for (const auto& page : pages) {
    all += page.size();
    kept += withoutBoilerplate(page, b).size();
  }
  // Exactly one paragraph is dropped from each of the six pages that end with the line.
  EXPECT_EQ(kept, all - 6);
}

}  // namespace
}  // namespace ravelkin
