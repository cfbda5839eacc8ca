/*
 * Tests decodePage, which turns fetched bytes and an optional Content-Type value into Text. Every
 * expected value is GBK or GB18030 bytes, whatever encoding the page arrived in. The cases fix an
 * order of evidence. A byte-order mark counts only when the bytes after it fit it. A header label
 * comes next, but a Western label gives way to a Chinese meta or to bytes that are valid GB18030.
 * Then comes a meta declaration, and after that the bytes themselves. One test serves the same
 * kinds of pages over a local HTTP server, and the last test covers the conversions by code page
 * number.
 */
#include "net/charset.h"

#include <gtest/gtest.h>

#include "net/fetch.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

using test::bytes;
using test::gbk;

const std::string kUtf8Zhongwen = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文 in UTF-8
const std::string kGbkZhongwen = "\xD6\xD0\xCE\xC4";           // 中文 in GBK

// A declaration is overridden when the bytes are not valid in it, as with GBK bytes under a utf-8
// label. An unknown header label is skipped in favour of the meta. A bare "=gbk" counts only when
// nothing is declared. Decoding stops at the first zero byte.
TEST(DecodePage, DecisionOrder) {
  struct Case {
    const char* what;
    Bytes page;
    std::string contentType;
    Text want;
  } cases[] = {
      {"UTF-8 without any declaration", kUtf8Zhongwen, "", kGbkZhongwen},
      {"GBK without any declaration", kGbkZhongwen, "", kGbkZhongwen},
      {"plain ASCII", "<p>hello</p>", "", "<p>hello</p>"},
      {"empty page", "", "", ""},
      {"byte-order mark beats everything",
       "\xEF\xBB\xBF"
       "=gbk" +
           kUtf8Zhongwen,
       "text/html; charset=gbk", "=gbk" + kGbkZhongwen},
      {"header label gbk", kGbkZhongwen, "text/html; charset=GBK", kGbkZhongwen},
      {"header label utf-8", "<meta charset=gbk>" + kUtf8Zhongwen, "text/html;charset=\"UTF-8\"",
       "<meta charset=gbk>" + kGbkZhongwen},
      {"bare header label", kUtf8Zhongwen, "utf-8", kGbkZhongwen},
      {"unknown header label is passed over", "<meta charset=gbk>" + kGbkZhongwen,
       "text/html; charset=x-nonsense", "<meta charset=gbk>" + kGbkZhongwen},
      {"meta charset gb2312", "<META CHARSET=\"gb2312\">" + kGbkZhongwen, "",
       "<META CHARSET=\"gb2312\">" + kGbkZhongwen},
      {"meta Gbk in mixed case", "<meta charset=Gbk>" + kGbkZhongwen, "",
       "<meta charset=Gbk>" + kGbkZhongwen},
      {"meta http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb18030\">" + kGbkZhongwen,
       "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb18030\">" + kGbkZhongwen},
      {"meta utf-8 beats =gbk in a link",
       "<meta charset=utf-8><a href=\"?enc=gbk\">" + kUtf8Zhongwen + "</a>", "",
       "<meta charset=utf-8><a href=\"?enc=gbk\">" + kGbkZhongwen + "</a>"},
      {"=gbk alone still means GBK", "<a href=\"?enc=gbk\">" + kGbkZhongwen, "",
       "<a href=\"?enc=gbk\">" + kGbkZhongwen},
      {"UTF-8 page linking to =GBK without declaration", "?x=GBK" + kGbkZhongwen, "",
       "?x=GBK" + kGbkZhongwen},
      {"declared UTF-8 but GBK bytes", "<meta charset=utf-8>" + kGbkZhongwen, "",
       "<meta charset=utf-8>" + kGbkZhongwen},
      {"declared UTF-8 by header but GBK bytes", kGbkZhongwen, "text/html; charset=utf-8",
       kGbkZhongwen},
      {"other label converted", "\xA4\xA4\xA4\xE5", "text/html; charset=big5", kGbkZhongwen},
      {"a 16-bit label in a page that reads as ASCII", "<meta charset=unicode>" + kUtf8Zhongwen, "",
       "<meta charset=unicode>" + kGbkZhongwen},
      {"ends at the first zero byte, GBK", bytes("<meta charset=gbk>a\0b"), "",
       "<meta charset=gbk>a"},
      {"ends at the first zero byte, UTF-8", kUtf8Zhongwen + bytes("\0") + kUtf8Zhongwen, "",
       kGbkZhongwen},
  };
  for (const Case& c : cases) EXPECT_EQ(decodePage(c.page, c.contentType), c.want) << c.what;
}

// This is the UTF-8 byte-order mark, three bytes long.
const std::string kBom = "\xEF\xBB\xBF";
// 第一章 in GBK: valid GB18030, not valid UTF-8, and read as Latin-1 it is accented letters.
const std::string kGbkChapter = "\xB5\xDA\xD2\xBB\xD5\xC2";
// 中文 in Big5.
const std::string kBig5Zhongwen = "\xA4\xA4\xA4\xE5";

// The mark is dropped from the output even when it is not believed. With an odd byte count after a
// UTF-16LE mark, the bytes are read as GB18030 instead. A lone surrogate after the mark gives
// empty Text, so even the 'A' after it is lost.
TEST(DecodePage, ByteOrderMarksAreBelievedOnlyWhenTheBytesAgree) {
  struct Case {
    const char* what;
    Bytes page;
    std::string contentType;
    Text want;
  } cases[] = {
      {"UTF-8 mark before UTF-8", kBom + kUtf8Zhongwen, "", kGbkZhongwen},
      {"UTF-8 mark before GBK, undeclared", kBom + kGbkZhongwen, "", kGbkZhongwen},
      {"UTF-8 mark before GBK declared in meta", kBom + "<meta charset=gbk>" + kGbkZhongwen, "",
       "<meta charset=gbk>" + kGbkZhongwen},
      {"UTF-8 mark before GBK declared UTF-8", kBom + kGbkZhongwen, "text/html; charset=utf-8",
       kGbkZhongwen},
      {"UTF-8 mark before Big5 declared Big5", kBom + kBig5Zhongwen, "text/html; charset=big5",
       kGbkZhongwen},
      {"UTF-16LE mark", bytes("\xFF\xFE\x2D\x4E\x87\x65"), "", kGbkZhongwen},
      {"UTF-16BE mark", bytes("\xFE\xFF\x4E\x2D\x65\x87"), "text/html; charset=gbk", kGbkZhongwen},
      {"UTF-16LE mark before an odd byte count", "\xFF\xFE" + kGbkChapter + "a", "",
       kGbkChapter + "a"},
      {"UTF-16LE mark before a lone surrogate", bytes("\xFF\xFE\x00\xD8\x41\x00"), "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodePage(c.page, c.contentType), c.want) << c.what;
}

// Builds the expected text of a real Latin-1 page with the same conversion call, so those cases
// need no hand-encoded output.
Text latin1(const std::string& bytes) { return convertCharset(bytes, "ISO-8859-1", "GB18030"); }

// The header labels iso-8859-1, windows-1252, latin1 and us-ascii give way to a Chinese meta or to
// GB18030-valid bytes. Valid UTF-8 bytes and a utf-8 meta are not treated as Chinese evidence, so
// in those cases the Latin-1 reading stands.
TEST(DecodePage, WesternHeaderLabelsYieldToChineseEvidence) {
  struct Case {
    const char* what;
    Bytes page;
    std::string contentType;
    Text want;
  } cases[] = {
      {"iso-8859-1 header, gbk meta", "<meta charset=gbk>" + kGbkChapter,
       "text/html; charset=iso-8859-1", "<meta charset=gbk>" + kGbkChapter},
      {"windows-1252 header, gb2312 meta",
       "<meta http-equiv=Content-Type content=\"text/html; charset=gb2312\">" + kGbkChapter,
       "text/html; charset=windows-1252",
       "<meta http-equiv=Content-Type content=\"text/html; charset=gb2312\">" + kGbkChapter},
      {"latin1 header, big5 meta", "<meta charset=big5>" + kBig5Zhongwen,
       "text/html; charset=latin1", "<meta charset=big5>" + kGbkZhongwen},
      {"iso-8859-1 header, GB18030 bytes, no meta", kGbkChapter, "text/html; charset=ISO-8859-1",
       kGbkChapter},
      {"us-ascii header, GB18030 bytes", kGbkChapter, "text/html; charset=us-ascii", kGbkChapter},
      // The label stands when the page gives no Chinese evidence.
      {"iso-8859-1 header, real Latin-1", "caf\xE9 cr\xE8me", "text/html; charset=iso-8859-1",
       latin1("caf\xE9 cr\xE8me")},
      {"iso-8859-1 header, UTF-8 bytes", kUtf8Zhongwen, "text/html; charset=iso-8859-1",
       latin1(kUtf8Zhongwen)},
      {"iso-8859-1 header, utf-8 meta", "<meta charset=utf-8>caf\xE9",
       "text/html; charset=iso-8859-1", latin1("<meta charset=utf-8>caf\xE9")},
      // Only the header's label yields; a page that labels itself Latin-1 is believed.
      {"iso-8859-1 meta, no header", "<meta charset=iso-8859-1>caf\xE9", "",
       latin1("<meta charset=iso-8859-1>caf\xE9")},
  };
  for (const Case& c : cases) EXPECT_EQ(decodePage(c.page, c.contentType), c.want) << c.what;
}

// The same repairs with the page and its label arriving over HTTP, as a site serves them.
TEST(DecodePage, MisdeclaredPagesFromALocalServer) {
  struct Route {
    const char* path;
    std::string body;
    std::string contentType;
    Text want;
  } routes[] = {
      {"/bom-gbk", kBom + "<p>" + kGbkChapter + "</p>", "text/html", "<p>" + kGbkChapter + "</p>"},
      {"/latin1-gbk-meta", "<meta charset=gbk><p>" + kGbkChapter, "text/html; charset=iso-8859-1",
       "<meta charset=gbk><p>" + kGbkChapter},
      {"/latin1-gbk-bytes", "<p>" + kGbkChapter, "text/html; charset=ISO-8859-1",
       "<p>" + kGbkChapter},
      {"/cp1252-utf8-bom", kBom + kUtf8Zhongwen, "text/html; charset=windows-1252", kGbkZhongwen},
  };
  // routes is declared before server, so it outlives the server, and the handlers that capture r
  // by reference stay valid while the server runs.
  test::HttpServer server;
  for (const Route& r : routes) {
    server.routes().Get(r.path, [&r](const httplib::Request&, httplib::Response& res) {
      res.set_content(r.body, r.contentType);
    });
  }
  server.start();
  for (const Route& r : routes) {
    const FetchResponse response = fetch({.url = server.url(r.path)});
    ASSERT_TRUE(response.ok()) << r.path;
    // The header value must reach decodePage unchanged, with its original case, for example
    // ISO-8859-1.
    EXPECT_EQ(response.contentType, r.contentType);
    EXPECT_EQ(decodePage(response.body, response.contentType), r.want) << r.path;
  }
}

TEST(DecodePage, BadUtf8BytesBecomeQuestionMarks) {
  // Declared UTF-8, neither valid UTF-8 nor valid GBK: converted, each bad byte one '?'.
  EXPECT_EQ(decodePage("<meta charset=utf-8>a\xFF"
                       "b" +
                       kUtf8Zhongwen),
            "<meta charset=utf-8>a?b" + kGbkZhongwen);
}

TEST(CodePages, ConversionsByNumber) {
  EXPECT_EQ(utf8PageToGbk(kUtf8Zhongwen), kGbkZhongwen);
  EXPECT_EQ(utf8PageToGbk(""), "");
  EXPECT_EQ(convertCodePage(kGbkZhongwen, 936, 65001), kUtf8Zhongwen);
  EXPECT_EQ(convertCodePage(kUtf8Zhongwen, 65001, 936), kGbkZhongwen);
  EXPECT_EQ(convertCodePage("", 936, 65001), "");
  // An unrecognised code page number such as 12345 gives empty output rather than the input
  // unchanged.
  EXPECT_EQ(convertCodePage("abc", 936, 12345), "");
  // textToUtf16 reads its input as UTF-8 by default or as the given code page, and it ends its
  // output with two zero bytes. utf16ToText stops at the first zero unit, so the "x" after it is
  // ignored.
  EXPECT_EQ(textToUtf16("A" + kUtf8Zhongwen), bytes("A\0\x2D\x4E\x87\x65\0\0"));
  EXPECT_EQ(textToUtf16(kGbkZhongwen, 936), bytes("\x2D\x4E\x87\x65\0\0"));
  EXPECT_EQ(utf16ToText(bytes("\x2D\x4E\x87\x65\0\0x\0")), kGbkZhongwen);
  EXPECT_EQ(utf16ToText(bytes("A\0"), 65001), "A");
  EXPECT_EQ(utf16ToText(""), "");
  // A character GBK lacks is kept (as GB18030), never replaced.
  EXPECT_EQ(convertCodePage(convertCodePage("\xF0\x9F\x98\x80", 65001, 936), 936, 65001),
            "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ravelkin
