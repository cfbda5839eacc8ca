/*
 * Fixes the bytes of the rule file: the percent codec that protects each field, the six classic
 * CRLF-separated lines, and the key=value extension lines after them, with unknown keys kept. It
 * also covers the import and export commands with their error kinds, and the purge rules that cut
 * text from a chapter. Encoding and decoding are checked against exact expected bytes and on
 * random inputs from seeded generators, so every run repeats the same cases. The demo file test
 * checks that a real classic file survives import and export byte for byte.
 */
#include "rules/rulefile.h"

#include <gtest/gtest.h>

#include <random>

#include "rules/purge.h"
#include "support/temp_dir.h"

#include "support/literals.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

using test::bytes;
using test::gbk;

// With the second flag only ASCII letters, digits, "-" and "." stay as they are. Space, "/", "_",
// "~", line ends and every other byte become %XX with upper-case hex. Without the flag even
// letters are escaped, so "A" becomes "%41".
TEST(PercentEncode, KeepsOnlyPlainBytes) {
  EXPECT_EQ(percentEncode("-.09AZaz", true), "-.09AZaz");
  EXPECT_EQ(percentEncode("a b/c_d~e", true), "a%20b%2Fc%5Fd%7Ee");
  EXPECT_EQ(percentEncode("A"), "%41");
  EXPECT_EQ(percentEncode("\r\n", true), "%0D%0A");
  EXPECT_EQ(percentEncode("", true), "");
  EXPECT_EQ(percentEncode(gbk("第一章"), true), "%B5%DA%D2%BB%D5%C2");
  EXPECT_EQ(percentEncode("</div>", true), "%3C%2Fdiv%3E");
  // The third flag writes a different byte sequence than the GBK bytes of the same text, and
  // percentDecode's second flag reverses it, as the decode test checks.
  EXPECT_EQ(percentEncode(gbk("中"), true, true), "%E4%B8%AD");
}

// Decoding copies unescaped bytes as they are and reads hex in either case. Malformed input still
// yields bytes rather than failing. A trailing "%" is dropped, a single digit is taken as the high
// nibble so "%4" gives 0x40, and "%00" produces nothing.
TEST(PercentDecode, WellFormedAndMalformedEscapes) {
  struct Case {
    Text in;
    Bytes want;
  } cases[] = {
      {"%41", "A"},
      {"%e4", "\xE4"},
      {"a%2fb", "a/b"},
      {"%B5%DA", gbk("第")},
      {"%00", ""},
      {"a%", "a"},
      {"%4", "\x40"},
      {"%G1", "\xE1"},
      {"%1G", "\x0E"},
      {"%GG", "\xDE"},
      {"%%41",
       "\xE4"
       "1"},
      {gbk("未编码的中文"), gbk("未编码的中文")},  // copied byte by byte
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in), c.want) << c.in;
  EXPECT_EQ(percentDecode("%E4%B8%AD", true), gbk("中"));
}

TEST(PercentCodec, DecodeOfEncodeIsIdentity) {
  std::mt19937 rng(7);
  for (int n = 0; n < 500; ++n) {
    Text t;
    const int len = static_cast<int>(rng() % 40);
    // Characters run from 1 to 255 because a zero byte does not survive decoding, as "%00" shows.
    // Both encoder modes must round-trip every other byte.
    for (int i = 0; i < len; ++i) t += static_cast<char>(1 + rng() % 255);
    EXPECT_EQ(percentDecode(percentEncode(t, true)), t);
    EXPECT_EQ(percentDecode(percentEncode(t, false)), t);
  }
}

// Each of the six fields is percent-encoded on its own line, in the order catalogue URL, URL
// prefix, start marker, chapter pattern, novel name, end marker. The lines are joined by CRLF with
// no trailing line end, and an empty field stays an empty line.
TEST(RuleFile, ExactBytesAndReadBack) {
  const RuleSet rules{"a", "", "<p>", "b", gbk("书"), "</p>"};
  const Text content = encodeRuleFile(rules);
  EXPECT_EQ(content, "a\r\n\r\n%3Cp%3E\r\nb\r\n%CA%E9\r\n%3C%2Fp%3E");
  const auto back = decodeRuleFile(content);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rules);
}

// A file is accepted only with exactly six CRLF-separated fields. One trailing CRLF after the
// sixth field is ignored, and after only five fields it is read as an empty sixth. A zero byte
// ends the content, so anything after it is ignored, and bare LF line ends do not count.
TEST(RuleFile, WhatCountsAsSixFields) {
  const Text six = "u\r\nq\r\ns\r\np\r\nn\r\ne";
  struct Case {
    const char* what;
    Bytes content;
    bool accepted;
  } cases[] = {
      {"six lines", six, true},
      {"one extra line end", six + "\r\n", true},
      {"zero byte after the sixth line", six + bytes("\0junk\r\nmore"), true},
      {"empty sixth field written by the encoder", "u\r\nq\r\ns\r\np\r\nn\r\n", true},
      {"seven lines", six + "\r\nx", false},
      {"five lines", "u\r\nq\r\ns\r\np\r\nn", false},
      {"empty file", "", false},
      {"LF only", "u\nq\ns\np\nn\ne", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decodeRuleFile(c.content).has_value(), c.accepted) << c.what;
  EXPECT_EQ(decodeRuleFile(six + "\r\n")->endMarker, "e");
  EXPECT_EQ(decodeRuleFile("u\r\nq\r\ns\r\np\r\nn\r\n")->endMarker, "");
}

TEST(RuleFile, EveryEncodedRuleSetReadsBack) {
  std::mt19937 rng(11);
  // The alphabet holds raw CRLF and "%", which must be escaped for the line split and the decoder
  // to read fields back. Zero to three pieces per field makes empty fields common.
  const Text alphabet[] = {"", "a", "\r\n", "%", gbk("第"), " ", "<", "\"", "\x81\x41"};
  auto field = [&] {
    Text t;
    const int parts = static_cast<int>(rng() % 4);  // often empty
    for (int i = 0; i < parts; ++i) t += alphabet[rng() % std::size(alphabet)];
    return t;
  };
  for (int n = 0; n < 1000; ++n) {
    const RuleSet rules{field(), field(), field(), field(), field(), field()};
    const auto back = decodeRuleFile(encodeRuleFile(rules));
    ASSERT_TRUE(back) << encodeRuleFile(rules);
    EXPECT_EQ(*back, rules);
  }
}

// Sets every extension so the encoder writes one line per known key. Two purge rules and three
// headers give repeated keys.
RuleSet everyExtension() {
  RuleSet r{"http://m.example.com/b/", "", "<div id=\"nr1\">", "<a href=\"(.*?)\">(.*?)</a>",
            gbk("书"), "</div>"};
  r.nextPage = gbk(R"re(<a href="([^"]+)">下一页</a>)re");
  r.tocNextPage = gbk("css:.page a:last-child");
  r.listSelector = "xpath://dd/a";
  r.bodySelector = "css:#content";
  r.resolveLinks = true;
  r.purge = {gbk("请记住本书首发域名[^。]*。"), gbk("text:（本章未完，请点击下一页继续阅读）")};
  r.purgeTitles = true;
  r.headers = {"User-Agent: Mozilla/5.0", "Referer: http://m.example.com/", "Cookie: a=1; b=2"};
  r.textMode = "readable";
  r.blankLines = true;
  r.outputFormat = "txt-utf8";
  r.keepBoilerplate = true;
  r.conversion = "s2t";
  return r;
}

TEST(RuleFile, ExtensionsFollowTheSixLinesAndRoundTripByteForByte) {
  const RuleSet rules = everyExtension();
  EXPECT_TRUE(rules.usesExtensions());
  const Text content = encodeRuleFile(rules);
  const RuleSet classic{rules.catalogueUrl, rules.urlPrefix,  rules.startMarker,
                        rules.chapterPattern, rules.novelName, rules.endMarker};
  EXPECT_FALSE(classic.usesExtensions());
  // The classic six lines come first, unchanged; each extension is one more line.
  ASSERT_EQ(content.rfind(encodeRuleFile(classic) + "\r\nnext-page=", 0), 0u);
  const std::vector<Text> lines = splitText(content, "\r\n");
  // Six classic lines, then four for the next-page keys and selectors, resolve-links, two purge
  // rules, purge-titles, three headers and five closing settings: 22 in all. Values are
  // percent-encoded and true flags are written as 1.
  ASSERT_EQ(lines.size(), 6u + 4 + 1 + 2 + 1 + 3 + 5);
  EXPECT_EQ(lines[9], "body-selector=css%3A%23content");
  EXPECT_EQ(lines[10], "resolve-links=1");
  EXPECT_EQ(lines[13], "purge-titles=1");
  EXPECT_EQ(lines[14], "header=User-Agent%3A%20Mozilla%2F5.0");
  EXPECT_EQ(std::vector<Text>(lines.begin() + 17, lines.end()),
            (std::vector<Text>{"text-mode=readable", "blank-lines=1", "format=txt-utf8",
                               "keep-boilerplate=1", "convert=s2t"}));
  const auto back = decodeRuleFile(content);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rules);
  EXPECT_EQ(encodeRuleFile(*back), content);
}

// Unknown keys are named once each in first-seen order, so future-mode appears once. Every unknown
// line is still kept whole, including one with an empty value.
TEST(RuleFile, UnknownKeysAreKeptWrittenBackAndNamed) {
  const Text six = "u\r\nq\r\ns\r\np\r\nn\r\ne";
  const Text content = six + "\r\nfuture-mode=readable\r\nnext-page=%28x%29\r\nfuture-mode=2\r\nx.y=";
  std::vector<std::string> unknown;
  const auto rules = decodeRuleFile(content, &unknown);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->nextPage, "(x)");
  EXPECT_EQ(unknown, (std::vector<std::string>{"future-mode", "x.y"}));
  EXPECT_EQ(rules->unknownLines,
            (std::vector<Text>{"future-mode=readable", "future-mode=2", "x.y="}));
  // Written back after the known keys, each line as it was read.
  EXPECT_EQ(encodeRuleFile(*rules),
            six + "\r\nnext-page=%28x%29\r\nfuture-mode=readable\r\nfuture-mode=2\r\nx.y=");
}

// After the six lines each non-blank line must be key=value with a non-empty ASCII key. Blank
// lines and a final CRLF are skipped, and one bad line rejects the whole file.
TEST(RuleFile, WhatMayFollowTheSixLines) {
  const Text six = "u\r\nq\r\ns\r\np\r\nn\r\ne";
  struct Case {
    const char* what;
    Bytes content;
    bool accepted;
  } cases[] = {
      {"a key", six + "\r\nnext-page=x", true},
      {"a key after an empty end marker", "u\r\nq\r\ns\r\np\r\nn\r\n\r\nnext-page=x", true},
      {"a line end after the last key", six + "\r\npurge=a\r\n", true},
      {"a blank line between keys", six + "\r\npurge=a\r\n\r\npurge=b", true},
      {"a line without '='", six + "\r\npurge=a\r\nplain", false},
      {"a key that is not ASCII", six + "\r\n" + gbk("键") + "=1", false},
      {"an empty key", six + "\r\n=1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeRuleFile(c.content).has_value(), c.accepted) << c.what;
  }
  EXPECT_EQ(decodeRuleFile(six + "\r\npurge=a\r\n\r\npurge=b")->purge, (std::vector<Text>{"a", "b"}));
  // A flag reads as false for "0" and as true for "yes".
  const auto flags = decodeRuleFile(six + "\r\nresolve-links=0\r\npurge-titles=yes");
  EXPECT_FALSE(flags->resolveLinks);
  EXPECT_TRUE(flags->purgeTitles);
}

// ruleFileKeys lists the known keys in the order the encoder writes them. requestHeaders joins the
// header lines with CRLF and gives an empty string when there are none.
TEST(RuleFile, KeysAreOneTable) {
  const std::vector<std::string> keys = ruleFileKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{"next-page", "toc-next-page", "list-selector",
                                            "body-selector", "resolve-links", "purge",
                                            "purge-titles", "header", "text-mode",
                                            "blank-lines", "format", "keep-boilerplate",
                                            "convert"}));
  EXPECT_EQ(requestHeaders(everyExtension()),
            "User-Agent: Mozilla/5.0\r\nReferer: http://m.example.com/\r\nCookie: a=1; b=2");
  EXPECT_EQ(requestHeaders(RuleSet{}), "");
}

// exportRuleFile writes exactly encodeRuleFile's bytes, and importRuleFile returns the rules
// together with a warning that names any unknown key.
TEST(RuleFileCommands, ImportAndExportForTheWindowAndTheCli) {
  test::TempDir dir;
  const Text path = utf8ToText(dir / "新建/书.zjp");
  const RuleSet rules = everyExtension();
  ASSERT_TRUE(exportRuleFile(rules, path));  // the folder is made when missing
  EXPECT_EQ(test::readFile(dir / "新建/书.zjp"), encodeRuleFile(rules));
  auto imported = importRuleFile(path);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->rules, rules);
  EXPECT_TRUE(imported->warning.empty());

  test::writeFile(dir / "newer.zjp", encodeRuleFile(rules) + "\r\nepub-cover=x");
  imported = importRuleFile(utf8ToText(dir / "newer.zjp"));
  ASSERT_TRUE(imported);
  EXPECT_NE(textToUtf8(imported->warning).find("epub-cover"), std::string::npos);

  // A missing file, a directory and an empty path all fail with the same message.
  for (const std::string& bad : {dir / "missing.zjp", dir.path(), std::string()}) {
    auto refused = importRuleFile(utf8ToText(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, gbk("请用最新版本软件！"));
  }
  // A readable file with seven classic lines is refused with its own kind, NotARuleFile.
  test::writeFile(dir / "seven.zjp", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7");
  EXPECT_EQ(importRuleFile(utf8ToText(dir / "seven.zjp")).error().kind,
            RuleFileError::Kind::NotARuleFile);

  // A regular file stands where the folder would go, so the export cannot create it and reports
  // Unwritable.
  test::writeFile(dir / "file", "");
  auto unwritable = exportRuleFile(rules, utf8ToText(dir / "file/x.zjp"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, RuleFileError::Kind::Unwritable);
}

// The demo file uses no extensions and re-encodes to the same bytes it was read from.
TEST(RuleFileCommands, TheDemoRuleFileImportsAndExportsUnchanged) {
  const std::string demo = std::string(RAVELKIN_SOURCE_DIR) + "/demo/道德经.zjp";
  const Bytes content = test::readFile(demo);
  ASSERT_FALSE(content.empty());
  auto imported = importRuleFile(utf8ToText(demo));
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->rules.usesExtensions());
  EXPECT_EQ(encodeRuleFile(imported->rules), content);
}

// A rule is a regular expression unless it starts with "text:", which matches the rest literally,
// so "text:a.c" removes "a.c" but not "abc". An empty rule hits nothing, and hits are counted per
// rule in rule order.
TEST(Purge, RegexOrPlainTextWithHitsPerRule) {
  const auto purger = Purger::compile({gbk("请记住本书首发域名[^。]*。"),
                                       gbk("text:（本章未完，请点击下一页继续阅读）"), "",
                                       "text:a.c"});
  ASSERT_TRUE(purger);
  const PurgeResult r = purger->apply(gbk(
      "请记住本书首发域名：x.com。正文一（本章未完，请点击下一页继续阅读）正文二abc a.c"
      "请记住本书首发域名：y.com。"));
  EXPECT_EQ(r.text, gbk("正文一正文二abc "));
  EXPECT_EQ(r.hits, (std::vector<int>{2, 1, 0, 1}));
  EXPECT_EQ(r.heaviestRule, 0);  // the two domain notices are the longest cut
}

// The warning depends on how much of the text the purge removes: 2 of 11 characters passes, 8 of
// 14 is flagged, and empty text is never flagged. When the warning is raised, heaviestRule names
// the single rule.
TEST(Purge, ARuleThatEatsTheChapterIsFlagged) {
  struct Case {
    const char* rule;
    const char* text;
    bool warning;
  } cases[] = {
      {".*", "整章正文都被删掉了", true},
      {"[^。]+。", "第一句。第二句。", true},
      {"text:广告", "正文正文正文正文广告", false},      // 2 of 11 characters
      {"text:广告广告广告广告", "正文正文正文广告广告广告广告", true},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    const PurgeResult r = Purger::compile({gbk(c.rule)})->apply(gbk(c.text));
    EXPECT_EQ(r.warning, c.warning) << c.rule;
    if (c.warning) {
      EXPECT_EQ(r.heaviestRule, 0);
    }
  }
}

// error().rule is zero-based, so the second rule is 1, while the message counts from one. position
// is where in the pattern the error was found.
TEST(Purge, MalformedRuleSaysWhichAndWhere) {
  const auto purger = Purger::compile({"ok", "a(b"});
  ASSERT_FALSE(purger);
  EXPECT_EQ(purger.error().rule, 1u);
  EXPECT_GT(purger.error().position, 0);
  EXPECT_NE(textToUtf8(purger.error().message).find("第 2 条"), std::string::npos);
}

}  // namespace
}  // namespace ravelkin
