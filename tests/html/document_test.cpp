#include "html/document.h"

#include <gtest/gtest.h>
#include <libxml/HTMLtree.h>

#include "text/codepage.h"

namespace ravelkin {
namespace {

// A GBK-only character (U+4E42 "乂" is GBK, not GB2312) must not stop the parse: the text after
// it survives, as it would not when libxml2 picks the encoding from a gb2312 label itself.
TEST(Document, ParsesDecodedTextWhateverThePageClaims) {
  const Text page = utf8ToText(
      "<html><head><meta charset=gb2312></head><body><p id=a>前乂后</p><p id=b>尾</p></body>"
      "</html>");
  const XmlDocPtr doc = parseHtml(page);
  ASSERT_TRUE(doc);
  EXPECT_EQ(nodeTextUtf8(xmlDocGetRootElement(doc.get())), "前乂后尾");
}

TEST(Document, EmptyAndBrokenInputGiveADocument) {
  for (const char* input : {"", "<", "</div></p>", "\x01\x02"}) {
    const XmlDocPtr doc = parseHtmlUtf8(input);
    EXPECT_TRUE(doc) << input;
  }
}

}  // namespace
}  // namespace ravelkin
