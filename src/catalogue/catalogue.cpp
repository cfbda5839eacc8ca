/*
 * Turns a novel's catalogue into numbered chapter rows. The plain path fetches one page, runs the
 * chapter pattern and makes one row per match. The rule-set path uses that plain path only when no
 * extension and no custom fetcher is in play. Otherwise it runs checkRules, then walks the
 * catalogue pages through fetchPage or fetch, taking links from the list selector or the pattern
 * and optionally resolving them. It follows the next-page rule until a stop condition, drops
 * earlier duplicates and numbers the rows. The choice of which group holds the title is made once
 * and carried across all pages.
 */
#include "catalogue/catalogue.h"

#include <unordered_map>
#include <variant>
#include <unordered_set>

#include "catalogue/rulecheck.h"
#include "html/selector.h"
#include "net/charset.h"
#include "net/fetch.h"
#include "net/url.h"
#include "text/cleanup.h"
#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {

CatalogueResult chaptersFromPage(const Text& page, const Text& pattern, const Text& prefix) {
  CatalogueResult result;
  RegexSession re;
  if (!re.execute(pattern, page)) {
    result.error = utf8ToText("章节正则表达式有误：") + re.errorText();
    return result;
  }
  const int n = re.matchCount();
  if (n == 0) {
    result.error = utf8ToText("章节正则表达式没有匹配到任何章节");
    return result;
  }
  // When group 2 of the first match has any character outside 0x20..0x7F, such as a Chinese title,
  // group 2 is the title. An all-ASCII group 2 such as "12.html" makes group 1 the title.
  const bool titleInGroup2 = !keepNonAscii(re.groupText(1, 2)).empty();
  const int titleGroup = titleInGroup2 ? 2 : 1;
  const int linkGroup = titleInGroup2 ? 1 : 2;
  result.rows.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    // Rows are numbered from 1 in match order, and the prefix is joined to each link as written,
    // with no resolving.
    result.rows.push_back(
        {numberToText(i), re.groupText(i, titleGroup), prefix + re.groupText(i, linkGroup)});
  }
  return result;
}

CatalogueResult refreshChapters(const Text& catalogueUrl, const Text& pattern, const Text& prefix,
                                std::stop_token stop) {
  const FetchResponse response = fetch({.url = catalogueUrl, .stop = stop});
  // A response that arrived with status 400 or above fails as "HTTP " plus the status. A transport
  // failure reports the fetch's own error text.
  if (!response.ok() || response.status >= 400) {
    CatalogueResult failed;
    failed.error = utf8ToText("目录页下载失败：") +
                   (response.ok() ? "HTTP " + numberToText(response.status) : response.error);
    return failed;
  }
  return chaptersFromPage(decodePage(response.body, response.contentType), pattern, prefix);
}

}  // namespace ravelkin

namespace ravelkin {

bool usesCatalogueExtensions(const RuleSet& rules) {
  // Header lines count as an extension because the plain refreshChapters cannot send them.
  return !rules.tocNextPage.empty() || !rules.listSelector.empty() || rules.resolveLinks ||
         !rules.headers.empty();
}

bool isEndOfPagesText(const Text& linkText) {
  static const Text kNoMore = utf8ToText("没有了");
  static const Text kBackToIndex = utf8ToText("返回目录");
  // Removing all spaces lets a link text such as "没有 了" match too.
  const Text t = removeAllSpaces(linkText);
  return t == kNoMore || t == kBackToIndex;
}

namespace {

struct RawLink {
  Text title;
  Text link;
};

// The links of one catalogue page through the pattern. titleInGroup2 is decided by the first
// match of the first page that has one and then holds for every page.
std::variant<std::vector<RawLink>, Text> patternLinks(const Text& page, const Text& pattern,
                                                      std::optional<bool>& titleInGroup2) {
  RegexSession re;
  if (!re.execute(pattern, page)) return utf8ToText("章节正则表达式有误：") + re.errorText();
  const int n = re.matchCount();
  std::vector<RawLink> links;
  // An empty list is a normal result here, so a page without chapters is allowed; only a bad
  // pattern returns the error Text.
  if (n == 0) return links;
  // titleInGroup2 stays unset while pages have no matches, so the first page with a match decides
  // it for the rest.
  if (!titleInGroup2) titleInGroup2 = !keepNonAscii(re.groupText(1, 2)).empty();
  const int titleGroup = *titleInGroup2 ? 2 : 1;
  const int linkGroup = *titleInGroup2 ? 1 : 2;
  links.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) links.push_back({re.groupText(i, titleGroup), re.groupText(i, linkGroup)});
  return links;
}

Text failedPage(int page, const Text& why) {
  Text out = utf8ToText("目录页下载失败：");
  // Page 1 gets no page number, so a failure there reads like the single-page message.
  if (page > 1) out += utf8ToText("第 " + std::to_string(page) + " 页：");
  return out + why;
}

}  // namespace

CatalogueResult refreshChapters(const RuleSet& rules, std::stop_token stop,
                                const PageFetcher& fetchPage) {
  CatalogueResult result;
  // A fetchPage given without extensions still goes through the loop below, so every request uses
  // it. The plain path leaves pages at 0, hence the explicit 1.
  if (!usesCatalogueExtensions(rules)) {
    if (!fetchPage) {
      result = refreshChapters(rules.catalogueUrl, rules.chapterPattern, rules.urlPrefix, stop);
      result.pages = 1;
      return result;
    }
  }
  if (auto checked = checkRules(rules); !checked) {
    result.error = checked.error().message;
    return result;
  }
  std::optional<Selector> listSelector;
  // checkRules has already compiled both fields with these same compile calls, so the dereferences
  // hold a value.
  if (!rules.listSelector.empty()) listSelector = *Selector::compile(rules.listSelector);
  std::optional<NextLinkRule> nextRule;
  if (!rules.tocNextPage.empty()) nextRule = *NextLinkRule::compile(rules.tocNextPage);
  const Text headers = requestHeaders(rules);

  std::vector<ChapterRow> rows;
  std::unordered_set<Text> fetched;
  std::optional<bool> titleInGroup2;
  Text url = rules.catalogueUrl;
  for (int page = 1;; ++page) {
    // The normalized URL is recorded before fetching, so a next link back to any page already
    // read, the first included, ends paging.
    fetched.insert(normalizeUrl(url));
    FetchRequest request{.url = url, .extraHeaders = headers, .stop = stop};
    const FetchResponse response = fetchPage ? fetchPage(request) : fetch(request);
    // pages counts the failed attempt too: a failure on page 3 leaves pages at 3.
    result.pages = page;
    if (!response.ok() || response.status >= 400) {
      result.error =
          failedPage(page, response.ok() ? "HTTP " + numberToText(response.status) : response.error);
      return result;
    }
    // After a redirect, links and the next page resolve against the final URL rather than the
    // requested one.
    const Text pageUrl = response.finalUrl.empty() ? url : response.finalUrl;
    const Text text = decodePage(response.body, response.contentType);
    XmlDocPtr doc;
    // HTML is parsed only when the selector or the next rule needs it; otherwise doc stays empty
    // and find is given a null document.
    if (listSelector || (nextRule && nextRule->usesSelector())) doc = parseHtml(text);

    std::vector<RawLink> links;
    if (listSelector) {
      for (PageLink& l : selectLinks(doc.get(), *listSelector)) {
        links.push_back({std::move(l.text), std::move(l.href)});
      }
    } else {
      auto found = patternLinks(text, rules.chapterPattern, titleInGroup2);
      if (Text* error = std::get_if<Text>(&found)) {
        result.error = *error;
        return result;
      }
      links = std::move(std::get<std::vector<RawLink>>(found));
    }
    for (RawLink& l : links) {
      Text link = rules.urlPrefix + l.link;
      if (rules.resolveLinks) {
        // A link curl cannot make sense of stays as written, so the row still shows it.
        link = resolveUrl(pageUrl, link).value_or(link);
      }
      // Status stays empty here and is filled only after duplicates are dropped.
      rows.push_back({{}, std::move(l.title), std::move(link)});
    }

    if (!nextRule) break;
    const std::optional<PageLink> next = nextRule->find(text, doc.get());
    if (!next || isEndOfPagesText(next->text)) break;
    const std::optional<Text> nextUrl = resolveUrl(pageUrl, next->href);
    if (!nextUrl || fetched.count(normalizeUrl(*nextUrl))) break;
    // The limit is checked after the other stop conditions, so the note appears only when there
    // really was another page to read.
    if (page >= kMaxCataloguePages) {
      result.note = utf8ToText("目录超过 " + std::to_string(kMaxCataloguePages) +
                               " 页，只读取了前 " + std::to_string(kMaxCataloguePages) +
                               " 页（请检查目录下一页规则）");
      break;
    }
    // A stop between pages ends quietly, keeping the rows gathered so far without an error.
    if (stop.stop_requested()) break;
    url = *nextUrl;
  }

  if (nextRule) {
    // The "最新章节" block at the top of many catalogues repeats the newest chapters: a URL seen
    // twice keeps its later place, the one in the full list.
    std::unordered_map<Text, size_t> last;
    // last maps each URL to its final index. For rows A,B,C,A,B it ends with A=3, B=4 and C=2, so
    // the kept rows are C,A,B. Without a next rule, duplicates are left as they are.
    for (size_t i = 0; i < rows.size(); ++i) last[rows[i].url] = i;
    std::vector<ChapterRow> kept;
    kept.reserve(last.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (last[rows[i].url] == i) kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
  }
  // Numbering after the removal keeps the numbers consecutive.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].status = numberToText(i + 1);
  if (rows.empty()) {
    // The message names whichever method supplied the links.
    result.error = listSelector ? utf8ToText("章节列表选择器没有选中任何链接")
                                : utf8ToText("章节正则表达式没有匹配到任何章节");
    return result;
  }
  result.rows = std::move(rows);
  return result;
}

}  // namespace ravelkin
