/*
 * Tests rule compilation and element selection on one fixed page. Selector::compile turns plain or
 * "css:" rules and "xpath:" rules into a selector. select returns element nodes that the tests
 * compare as space-joined ids, and xpath() shows what a CSS rule compiled to. The page is given as
 * GBK bytes through test::gbk and parsed with parseHtml. The same compiled selectors feed
 * selectLinks and selectOuterHtml. NextLinkRule accepts either a selector rule or a regex pattern
 * and finds a PageLink using both the raw page and the parsed document.
 */
#include "html/selector.h"

#include <gtest/gtest.h>

#include "support/literals.h"

namespace ravelkin {
namespace {

using test::gbk;

// Every element that a case may pick carries an id; a case lists the ids it expects in order.
const char* const kPage = R"(<html><body>
<div id="main" class="box wide" data-x="alpha-beta">
  <h1 id="h">标题</h1>
  <p id="p1" class="txt">一</p>
  <p id="p2" class="txt ad">二</p>
  <span id="s1">s</span>
  <p id="p3" lang="en-US">三</p>
  <ul id="list"><li id="l1"><a id="a1" href="1.html">第一章</a></li><li id="l2"><a id="a2" href="/2.html">第二章</a></li><li id="l3"><a id="a3" href="//other.example/3.html">第三章</a></li><li id="l4"></li></ul>
</div>
<DIV ID="foot"><A id="next" HREF="?page=2"> 下一页 </A></DIV>
</body></html>)";

// The ids are joined in the order select returned the nodes, so the expected strings also check
// order.
std::string ids(const std::vector<xmlNode*>& nodes) {
  std::string out;
  for (const xmlNode* n : nodes) out += (out.empty() ? "" : " ") + attributeUtf8(n, "id");
  return out;
}

// Element names match in any case but class names do not, so "P.TXT" finds nothing. A selector
// list returns its matches in document order, not in rule order, and extra spaces inside a rule or
// an nth formula are accepted.
TEST(Selector, CssPicksWhatBrowsersPick) {
  const XmlDocPtr doc = parseHtml(gbk(kPage));
  struct Case {
    const char* css;
    const char* want;
  } cases[] = {
      {"p", "p1 p2 p3"},
      {"#main", "main"},
      {"div#foot", "foot"},
      {".txt", "p1 p2"},
      {".txt.ad", "p2"},
      {"P.TXT", ""},  // class names keep their case; element names do not
      {"DIV > P.txt", "p1 p2"},
      {"[lang]", "p3"},
      {"[lang=en-US]", "p3"},
      {"[lang='en-US']", "p3"},
      {"[data-x*=ha-b]", "main"},
      {"[data-x^=\"alpha\"]", "main"},
      {"[data-x$=beta]", "main"},
      {"[class~=wide]", "main"},
      {"[lang|=en]", "p3"},
      {"div a", "a1 a2 a3 next"},
      {"ul > li > a", "a1 a2 a3"},
      {"#main > a", ""},
      {"h1 + p", "p1"},
      {"h1 + span", ""},
      {"span ~ p", "p3"},
      {"li:first-child", "l1"},
      {"li:last-child", "l4"},
      {"li:nth-child(2)", "l2"},
      {"li:nth-child(odd)", "l1 l3"},
      {"li:nth-child(even)", "l2 l4"},
      {"li:nth-child(2n+1)", "l1 l3"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(n+3)", "l3 l4"},
      {"p:nth-of-type(2)", "p2"},
      {"p:nth-of-type(3)", "p3"},
      {"p:not(.ad)", "p1 p3"},
      {"li:not(:first-child)", "l2 l3 l4"},
      {"#main *:not(li):not(a):not(ul)", "h p1 p2 s1 p3"},
      {"h1, #foot a", "h next"},
      {"#a3, #a1", "a1 a3"},  // document order, as a browser returns them
      {"  p  >  nothing  ", ""},
      {"li:nth-child( 2N + 0 )", "l2 l4"},
  };
  for (const Case& c : cases) {
    auto selector = Selector::compile(c.css);
    ASSERT_TRUE(selector) << c.css << ": " << textToUtf8(selector.error().message);
    // On a mismatch, the message includes the compiled XPath.
    EXPECT_EQ(ids(selector->select(doc.get())), c.want) << c.css << " -> " << selector->xpath();
  }
}

// The prefix is matched without regard to case. An XPath that selects attributes yields no ids
// because only element nodes are returned.
TEST(Selector, PrefixesAndXPath) {
  const XmlDocPtr doc = parseHtml(gbk(kPage));
  struct Case {
    const char* rule;
    const char* want;
  } cases[] = {
      {"css:#foot a", "next"},
      {"CSS:p.ad", "p2"},
      {"xpath://li[2]/a", "a2"},
      {"xpath://a[contains(., '第三')]", "a3"},
      {"xpath://a/@href", ""},  // attribute nodes are not elements
  };
  for (const Case& c : cases) {
    auto selector = Selector::compile(gbk(c.rule));
    ASSERT_TRUE(selector) << c.rule;
    EXPECT_EQ(ids(selector->select(doc.get())), c.want) << c.rule;
  }
  // A rule counts as a selector only with a css: or xpath: prefix. Any other text is a regex
  // pattern.
  EXPECT_TRUE(isSelectorRule("css:a"));
  EXPECT_TRUE(isSelectorRule("XPath://a"));
  EXPECT_FALSE(isSelectorRule("<a href=\"(.*?)\">"));
}

// A CSS error position is 1-based, counts characters, and includes any prefix. "div >" has 5
// characters, so the missing part is at 6, and the 4-character "css:" moves it to 10. In
// "第一:hover" the ':' is character 3, although it is byte 5 in GBK. XPath errors give no position.
TEST(Selector, MalformedRulesSayWhereBeforeAnythingIsFetched) {
  struct Case {
    const char* rule;
    SelectorError::Kind kind;
    int position;  // 1-based, prefix included
  } cases[] = {
      {"div >", SelectorError::Kind::Css, 6},
      {"css:div >", SelectorError::Kind::Css, 10},
      {"a[href", SelectorError::Kind::Css, 7},
      {"a[href='x]", SelectorError::Kind::Css, 11},
      {"a:hover", SelectorError::Kind::Css, 2},
      {"第一:hover", SelectorError::Kind::Css, 3},  // characters, not bytes
      {"li:nth-child(x)", SelectorError::Kind::Css, 14},
      {"li:nth-child(2", SelectorError::Kind::Css, 15},
      {"*:nth-of-type(2)", SelectorError::Kind::Css, 2},
      {"p:not(a b)", SelectorError::Kind::Css, 9},
      {"p:not(:not(a))", SelectorError::Kind::Css, 7},
      {"#", SelectorError::Kind::Css, 2},
      {"a,", SelectorError::Kind::Css, 3},
      {"a | b", SelectorError::Kind::Css, 3},
      {"xpath://a[", SelectorError::Kind::XPath, 0},
      {"xpath:count(//a)", SelectorError::Kind::XPath, 0},
      {"xpath:", SelectorError::Kind::Empty, 0},
      {"", SelectorError::Kind::Empty, 0},
  };
  for (const Case& c : cases) {
    auto selector = Selector::compile(gbk(c.rule));
    // selector->xpath() is evaluated only if this assertion fails, that is, when compile
    // unexpectedly returned a selector.
    ASSERT_FALSE(selector) << c.rule << " -> " << selector->xpath();
    EXPECT_EQ(selector.error().kind, c.kind) << c.rule;
    if (c.position > 0) {
      EXPECT_EQ(selector.error().position, c.position) << c.rule;
      // The message must mention the same position as a number.
      EXPECT_NE(selector.error().message.find(std::to_string(c.position)), Text::npos)
          << textToUtf8(selector.error().message);
    }
    EXPECT_FALSE(selector.error().message.empty()) << c.rule;
  }
}

// The attribute value holds both an apostrophe and double quotes, which no single XPath 1.0 string
// literal can contain, and the CSS literal still has to match it.
TEST(Selector, LiteralsWithBothQuoteKinds) {
  const XmlDocPtr doc = parseHtmlUtf8(R"(<p id=a title="it's &quot;x&quot;">1</p><p id=b>2</p>)");
  auto selector = Selector::compile(R"(p[title="it's \"x\""])");
  ASSERT_TRUE(selector);
  EXPECT_EQ(ids(selector->select(doc.get())), "a");
}

// An href is returned exactly as written, whether relative, rooted or protocol-relative. Selecting
// list items yields each item's first link.
TEST(SelectLinks, TextAndHrefOfLinksOrOfTheFirstLinkInside) {
  const XmlDocPtr doc = parseHtml(gbk(kPage));
  const std::vector<PageLink> want = {{gbk("第一章"), "1.html"},
                                      {gbk("第二章"), "/2.html"},
                                      {gbk("第三章"), "//other.example/3.html"}};
  EXPECT_EQ(selectLinks(doc.get(), *Selector::compile("css:#list a")), want);
  // Picking the list items gives the links inside them; the empty item is passed over.
  EXPECT_EQ(selectLinks(doc.get(), *Selector::compile("css:#list li")), want);
  EXPECT_TRUE(selectLinks(doc.get(), *Selector::compile("css:#nothing a")).empty());
}

// Only the first of the two #content elements is returned. It is serialised as HTML, so <br/>
// becomes <br>, the &nbsp; and &lt; references stay as references, and the GBK-only character
// survives. A rule that matches nothing gives nullopt.
TEST(SelectOuterHtml, GivesTheElementForTheUsualCleanUp) {
  const Text page = gbk(
      "<html><body><div id=\"content\">第一段&nbsp;&nbsp;乂<br/>第二段 &lt;注&gt;</div>"
      "<div id=\"content\">不是这个</div></body></html>");
  const XmlDocPtr doc = parseHtml(page);
  const std::optional<Text> html = selectOuterHtml(doc.get(), *Selector::compile("css:#content"));
  ASSERT_TRUE(html);
  EXPECT_EQ(*html, gbk("<div id=\"content\">第一段&nbsp;&nbsp;乂<br>第二段 &lt;注&gt;</div>"));
  EXPECT_FALSE(selectOuterHtml(doc.get(), *Selector::compile("css:#none")));
}

// A pattern's first group is the href and an optional second group is the link text. With no
// second group, the text is empty. Selector rules take the link text trimmed, so " 下一页 " becomes
// 下一页.
TEST(NextLinkRule, PatternOrSelector) {
  const Text page = gbk(kPage);
  const XmlDocPtr doc = parseHtml(page);
  struct Case {
    const char* rule;
    PageLink want;
  } cases[] = {
      // Patterns ignore letter case, as every pattern of the rules does.
      {R"re(<a id="next" href="([^"]+)">)re", {"", "?page=2"}},
      {R"re(<A id="next" HREF="([^"]+)">([^<]*)<)re", {gbk("下一页"), "?page=2"}},
      {R"re(href="([^"]+)">第二章)re", {"", "/2.html"}},
      {"css:#foot a", {gbk("下一页"), "?page=2"}},
      {"xpath://a[contains(., '下一页')]", {gbk("下一页"), "?page=2"}},
  };
  for (const Case& c : cases) {
    auto rule = NextLinkRule::compile(gbk(c.rule));
    ASSERT_TRUE(rule) << c.rule;
    const std::optional<PageLink> found = rule->find(page, doc.get());
    ASSERT_TRUE(found) << c.rule;
    EXPECT_EQ(*found, c.want) << c.rule;
  }
  EXPECT_FALSE(NextLinkRule::compile("css:#nothing")->find(page, doc.get()));
  // A pattern without a group cannot say where the link is; a broken one says where it breaks.
  EXPECT_FALSE(NextLinkRule::compile("href=\"[^\"]+\""));
  // A pattern that is not a valid regex is reported as Kind::Regex with a positive position.
  auto broken = NextLinkRule::compile("href=\"([^\"]+\"");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, SelectorError::Kind::Regex);
  EXPECT_GT(broken.error().position, 0);
}

}  // namespace
}  // namespace ravelkin
