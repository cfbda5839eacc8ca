/*
 * Tests for readableParagraphs, renderParagraphs and comparableText. Fragments and titles are
 * written in UTF-8 and converted to Text on the way in and back to UTF-8 on the way out, so each
 * case can be read as it is written. Most tests are tables of cases, each run through paragraphsOf
 * and compared as whole paragraph lists. The tests on bytes and sizes call readableParagraphs
 * directly with raw Text, so they can hold bytes that have no UTF-8 spelling.
 */
#include "html/readable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/codepage.h"

namespace ravelkin {
namespace {

using Lines = std::vector<std::string>;

// The paragraphs of a fragment written in UTF-8, as UTF-8.
Lines paragraphsOf(const std::string& fragmentUtf8, const std::string& titleUtf8 = {}) {
  Lines out;
  // An empty title converts to empty Text. The last title case shows that an empty title never
  // drops a first paragraph.
  for (const Text& p : readableParagraphs(utf8ToText(fragmentUtf8), utf8ToText(titleUtf8))) {
    out.push_back(textToUtf8(p));
  }
  return out;
}

// expected is compared as a whole vector, so an extra empty paragraph or a changed order fails the
// case; what only labels the failure message.
struct Case {
  const char* what;
  std::string fragment;
  Lines expected;
};

// A paragraph breaks only at block elements and br runs, never at inline tags. Source line breaks
// become spaces, except between Chinese characters, where they vanish. Ordinary, no-break,
// full-width and zero-width spaces are trimmed from paragraph ends. Inside a paragraph, the last
// case keeps a full-width space, while a zero-width space vanishes.
TEST(Readable, BlocksBreakParagraphs) {
  const Case cases[] = {
      {"paragraphs", "<p>一</p><p>二</p>", {"一", "二"}},
      {"runs of br are one break", "一<br>二<br/><br />\r\n<br>三", {"一", "二", "三"}},
      {"nbsp indentation trimmed", "&nbsp;&nbsp;&nbsp;&nbsp;一段<br><br>&nbsp;&nbsp;&nbsp;&nbsp;二段",
       {"一段", "二段"}},
      {"headings, lists, hr",
       "<h2>小标题</h2>正文<ul><li>一</li><li>二</li></ul><hr>尾",
       {"小标题", "正文", "一", "二", "尾"}},
      {"inline elements do not break", "一<span>二</span><b>三</b><a href=x>四</a>", {"一二三四"}},
      {"source line breaks are spaces, and nothing between Chinese", "一\r\n二 \n 三\nb c\nd",
       {"一二三 b c d"}},
      {"spaces inside collapse", "a  \t b", {"a b"}},
      {"full-width and zero-width spaces trimmed",
       "\xE3\x80\x80\xE3\x80\x80 \xE2\x80\x8B\xEF\xBB\xBF正文\xE3\x80\x80二 \xC2\xA0\xE3\x80\x80",
       {"正文\xE3\x80\x80二"}},
      {"zero-width spaces inside vanish", "正\xE2\x80\x8B文", {"正文"}},
      {"empty", "", {}},
      {"only breaks and spaces", "<br><br>&nbsp;<p> </p>\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphsOf(c.fragment), c.expected) << c.what;
}

// For example, &copy2019 gives the symbol and then 2019, so a legacy name without ';' ends where
// the known name ends. References that are zero, surrogates or beyond the code range vanish
// completely rather than leaving a marker. &amp;nbsp; becomes the literal &nbsp;, so decoding runs
// once.
TEST(Readable, EntitiesAreDecoded) {
  const Case cases[] = {
      {"named", "&ldquo;你好&rdquo;&hellip;&mdash;&amp;&lt;&gt;&quot;&apos;&middot;",
       {"\xE2\x80\x9C你好\xE2\x80\x9D\xE2\x80\xA6\xE2\x80\x94&<>\"'\xC2\xB7"}},
      {"numeric", "&#20320;&#x597D;&#X597d;", {"你好好"}},
      {"legacy names without ';'", "&nbsp&nbsp前&amp后&copy2019&lt", {"前&后\xC2\xA9" "2019<"}},
      {"numeric without ';'", "&#20320x&#x597D", {"你x好"}},
      {"out of range and zero references vanish, text stays",
       "甲&#x110000;乙&#0;丙&#xD800;丁&#99999999999;戊", {"甲乙丙丁戊"}},
      {"unknown names stay as written", "&nosuchname;&zz &", {"&nosuchname;&zz &"}},
      {"an escaped reference is not decoded twice", "&amp;nbsp;&amp;amp", {"&nbsp;&amp"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphsOf(c.fragment), c.expected) << c.what;
}

// These names are decoded beyond what libxml2 knows. Matching is case-sensitive and needs the
// exact full name. &fjlig; shows that one name can give two characters. Only names with a legacy
// no-semicolon form may drop the ';'.
TEST(Readable, Html5NamesLibxml2DoesNotKnowAreDecoded) {
  const Case cases[] = {
      {"script letters", "&HilbertSpace;&Lfr;&bigstar;", {"\xE2\x84\x8B\xF0\x9D\x94\x8F\xE2\x98\x85"}},
      {"arrows and math", "&rarrw;&NotSubset;&angmsdaa;", {"\xE2\x86\x9D\xE2\x8A\x82\xE2\x83\x92\xE2\xA6\xA8"}},
      {"two code points", "a&NotEqualTilde;b&fjlig;", {"a\xE2\x89\x82\xCC\xB8" "bfj"}},
      {"the longest name", "&CounterClockwiseContourIntegral;", {"\xE2\x88\xB3"}},
      {"spaces and breaks they name are white space",
       "一&NonBreakingSpace;二&ZeroWidthSpace;三&NewLine;d&Tab;e", {"一 二三 d e"}},
      {"names are case-sensitive", "&hilbertspace;&BIGSTAR;", {"&hilbertspace;&BIGSTAR;"}},
      {"upper-case legacy names without ';'", "&COPY&AMP&LT&GT&QUOT&REG",
       {"\xC2\xA9&<>\"\xC2\xAE"}},
      {"names listed only with ';' need it", "&bigstar &hellip &apos x",
       {"&bigstar &hellip &apos x"}},
      {"a known prefix does not make an unknown name", "&bigstarx;", {"&bigstarx;"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphsOf(c.fragment), c.expected) << c.what;
}

// Markup that a browser would recover from still yields its text. A '<' that does not start a tag
// stays literal text, and a tag cut off at the end is dropped along with its attribute.
TEST(Readable, BrokenMarkupKeepsTheText) {
  const Case cases[] = {
      {"unclosed tags", "<div><p>一<p>二<div>三<span>四", {"一", "二", "三四"}},
      {"stray end tags", "一</div></span>二</td>三", {"一二三"}},
      {"nested p", "<p>一<p>二</p>三</p>", {"一", "二", "三"}},
      {"lone angle brackets", "a < b <第一章> c<>d", {"a < b <第一章> c<>d"}},
      {"a tag cut off at the end", "正文<br>尾<a href=\"x", {"正文", "尾"}},
      {"comments", "一<!-- 广告 -->二<!--go-->", {"一二"}},
      {"'>' inside a quoted attribute", "<a title=\"a>b\">一</a><p>二", {"一", "二"}},
      {"an attribute quote never closed ends at '>'", "<font color=\"red>一<br>二", {"一", "二"}},
      {"declarations", "<!DOCTYPE html><?xml x?>一", {"一"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphsOf(c.fragment), c.expected) << c.what;
}

// Script, style, noscript and template content is dropped, even when it is unclosed or contains
// markup that looks like paragraphs.
TEST(Readable, ScriptAndStyleNeverAppear) {
  const Case cases[] = {
      {"blocks", "<script>document.write('<p>广告</p>')</script>正文<style>p{x:1}</style>二",
       {"正文二"}},
      {"noscript and template", "<noscript>请开启</noscript>正文<template>t</template>", {"正文"}},
      {"unclosed script", "正文<br><script>var x = 1;", {"正文"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphsOf(c.fragment), c.expected) << c.what;
}

// Only the first paragraph is compared with the title, and the comparison ignores spaces, width
// and case, as "ＣＨＡＰＴＥＲ 1" against "chapter1" shows. A longer first paragraph such as 第一章 开始了 is
// kept.
TEST(Readable, FirstParagraphRepeatingTheTitleIsDropped) {
  const struct {
    const char* fragment;
    const char* title;
    Lines expected;
  } cases[] = {
      {"<p>第一章　开始</p><p>正文</p>", "第一章 开始", {"正文"}},
      {"<h1>ＣＨＡＰＴＥＲ 1</h1>正文", "chapter1", {"正文"}},
      {"<p>正文</p><p>第一章 开始</p>", "第一章 开始", {"正文", "第一章 开始"}},
      {"<p>第一章 开始了</p>", "第一章 开始", {"第一章 开始了"}},
      {"<p>第一章</p>", "", {"第一章"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paragraphsOf(c.fragment, c.title), c.expected) << c.fragment;
  }
}

TEST(Readable, BytesThatAreNoCharactersDoNotStopTheText) {
  // Each byte that starts no character, the 0xFF inside and the lone trailing lead byte, becomes
  // one '?'.
  const Text invalid = utf8ToText("甲") + "\xFF" + utf8ToText("乙") + "\x81";
  EXPECT_EQ(readableParagraphs(invalid), std::vector<Text>{utf8ToText("甲?乙?")});
  // The sizeof-1 length keeps the embedded NUL. The first 6 bytes are "<p>" plus the 3-byte 甲, so
  // substr(7) skips the NUL and the test rebuilds the text with a NUL between 甲 and 乙.
  const std::string withZero("<p>甲\0乙</p>", sizeof("<p>甲\0乙</p>") - 1);
  EXPECT_EQ(readableParagraphs(utf8ToText(withZero.substr(0, 6)) + '\0' +
                               utf8ToText(withZero.substr(7))),
            std::vector<Text>{utf8ToText("甲乙")});
  // Four bytes in GB18030's ranges that iconv does not map (here joined once the NUL between
  // them is dropped) are no character either: the text stays convertible.
  for (const std::string& bytes : {std::string("\x84\x31\x83\x33", 4),
                                  std::string("\x84\x31\x83\0\x33", 5)}) {
    // Whatever comes out of readableParagraphs must still be valid GB18030, whether or not the
    // bytes are reported.
    for (const Text& p : readableParagraphs(bytes)) EXPECT_TRUE(isValidGb18030(p));
  }
}

TEST(Readable, HugeParagraphAndDeepNestingSurvive) {
  Text longParagraph;
  // 1,000,000 two-byte characters make one paragraph of 2,000,000 bytes. It must come back whole,
  // with the decoded entity appended, and be followed by the second paragraph.
  for (int i = 0; i < 1'000'000; ++i) longParagraph += "\xD2\xBB";  // 2 MB of one character
  const std::vector<Text> big = readableParagraphs("<p>" + longParagraph + "&hellip;</p><p>b");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0], longParagraph + utf8ToText("…"));
  EXPECT_EQ(big[1], "b");

  std::string deep;
  // This builds 40,000 open elements, none of them closed, and the single character inside them
  // must still come out as one paragraph.
  for (int i = 0; i < 20'000; ++i) deep += "<div><span>";
  deep += "x";
  EXPECT_EQ(readableParagraphs(deep), std::vector<Text>{"x"});
}

// Each paragraph gets the indent bytes in front. Paragraphs are joined with CRLF, or with two
// CRLFs for BlankLine, and there is no trailing line break. An empty list renders as empty Text.
TEST(Readable, RenderIndentsEachParagraphOnItsOwnLine) {
  const std::vector<Text> paragraphs = {utf8ToText("一"), utf8ToText("二")};
  const Text indent = "\xA1\xA1\xA1\xA1";
  EXPECT_EQ(renderParagraphs(paragraphs), indent + utf8ToText("一") + "\r\n" + indent +
                                              utf8ToText("二"));
  EXPECT_EQ(renderParagraphs(paragraphs, ParagraphSpacing::BlankLine),
            indent + utf8ToText("一") + "\r\n\r\n" + indent + utf8ToText("二"));
  EXPECT_EQ(renderParagraphs({}), "");
}

TEST(Readable, ComparableTextIgnoresSpacesWidthAndCase) {
  const struct {
    std::string a, b;
  } same[] = {
      {"第一章 Ａｂ", "第一章ab"},
      {"\xE3\x80\x80一\xC2\xA0二\xE2\x80\x8B\t三\r\n", "一二三"},
      {"ＣＨＡＰＴＥＲ　１２", "chapter12"},
  };
  for (const auto& c : same) {
    EXPECT_EQ(comparableText(utf8ToText(c.a)), comparableText(utf8ToText(c.b))) << c.a;
  }
  EXPECT_NE(comparableText(utf8ToText("第一章")), comparableText(utf8ToText("第二章")));
  // A lone lead byte at the end stays as it is in the comparable form, so truncated input still
  // compares by its bytes.
  EXPECT_EQ(comparableText("\x81"), "\x81");  // a cut-off character is kept, not lost
}

}  // namespace
}  // namespace ravelkin
