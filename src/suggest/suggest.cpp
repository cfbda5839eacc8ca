/*
 * Drives one proposal. proposeRules fetches the catalogue through the caller's callback and
 * decodes it. It takes the name from proposeNovelName and the chapter list from
 * proposeChapterList, then fetches a few chapter pages and hands them to proposeBody. Each stage
 * copies its fields and appends its notes into one Proposal, and an early return leaves the later
 * fields empty. toRuleSet turns a finished Proposal into a RuleSet, while the local helpers search
 * libxml trees and classify fetch results.
 */
#include "suggest/suggest.h"

#include <libxml/tree.h>

#include <set>

#include "html/document.h"
#include "net/charset.h"
#include "suggest/tokens.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

// Depth-first in document order: each sibling is tested, then its subtree, before the next
// sibling, so the first matching element of the page wins. Names compare without regard to case,
// and a null node gives nullptr.
const xmlNode* firstElement(const xmlNode* node, const char* name) {
  for (const xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0) return n;
    if (const xmlNode* found = firstElement(n->children, name)) return found;
  }
  return nullptr;
}

// Trailing ASCII white space goes first, then any leading copies of the three-byte sequence, then
// leading ASCII white space. Input made only of these gives an empty string.
std::string trimSpace(std::string s) {
  const char* space = " \t\r\n";
  while (!s.empty() && std::string_view(space).find(s.back()) != std::string_view::npos) s.pop_back();
  while (s.rfind("\xE3\x80\x80", 0) == 0) s.erase(0, 3);
  const auto first = s.find_first_not_of(space);
  return first == std::string::npos ? std::string() : s.substr(first);
}

// A heading or title without the site's decorations.
std::string cleanName(std::string s) {
  // The first piece before a separator: the rest names the site or the author.
  for (const char* sep : {"_", "|", "－", "—", " - ", "-"}) {
    // Each separator in turn cuts the string at its first occurrence, but never at position 0, so
    // "X_Site|Author" becomes "X" after the first pass, while "_X" is kept whole by that
    // separator.
    const size_t at = s.find(sep);
    if (at != std::string::npos && at > 0) s = s.substr(0, at);
  }
  // Words the site adds to the name, longest first.
  for (const char* word : {"最新章节列表", "最新章节目录", "最新章节", "章节目录", "章节列表", "全文阅读",
                           "在线阅读", "免费阅读", "无弹窗", "TXT下载", "txt下载", "全文", "目录",
                           "列表", "正文"}) {
    // Every occurrence is erased, not only the first. Because longer phrases come first, "X最新章节列表"
    // loses the whole phrase at once and becomes "X".
    for (size_t at; (at = s.find(word)) != std::string::npos;) s.erase(at, std::string(word).size());
  }
  // Brackets around the name, and notes in parentheses after it.
  for (const auto& [open, close] : {std::pair{"（", "）"}, std::pair{"(", ")"}}) {
    const size_t at = s.find(open);
    if (at == std::string::npos) continue;
    const size_t end = s.find(close, at);
    // Only the first opening bracket of each kind is handled. It is erased through the next
    // matching close, or through the end of the string when no close follows.
    s.erase(at, end == std::string::npos ? std::string::npos : end + std::string(close).size() - at);
  }
  for (const char* mark : {"《", "》"}) {
    for (size_t at; (at = s.find(mark)) != std::string::npos;) s.erase(at, std::string(mark).size());
  }
  return trimSpace(s);
}

// When the transport succeeded the status number is shown, otherwise the transport's error text.
Text failureText(const FetchResponse& response) {
  return response.ok() ? "HTTP " + numberToText(response.status) : response.error;
}

// A page counts only with a 2xx status and a non-empty body.
bool answered(const FetchResponse& r) {
  return r.ok() && r.status >= 200 && r.status < 300 && !r.body.empty();
}

}  // namespace

Text proposeNovelName(const Text& page) {
  const XmlDocPtr doc = parseHtml(page);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // The heading is cleaned before comparing, but the title is only trimmed, so the containment
  // test sees its full text. Example: <h1> "X最新章节列表" cleans to "X", title "X_Site" contains it, so
  // "X" is returned.
  const std::string heading = cleanName(trimSpace(nodeTextUtf8(firstElement(root, "h1"))));
  const std::string title = trimSpace(nodeTextUtf8(firstElement(root, "title")));
  // The heading names the book when the title says the same; otherwise the title's first piece.
  if (!heading.empty() && (title.empty() || title.find(heading) != std::string::npos)) {
    return utf8ToText(heading);
  }
  const std::string fromTitle = cleanName(title);
  // The cleaned title wins. An empty one falls back to the heading, which may itself be empty.
  return utf8ToText(fromTitle.empty() ? heading : fromTitle);
}

Proposal proposeRules(const Text& catalogueUrl, const FetchFunction& fetchPage) {
  Proposal p;
  p.catalogueUrl = catalogueUrl;
  const auto note = [&](const std::string& utf8) { p.notes.push_back(utf8ToText(utf8)); };

  const FetchResponse catalogue = fetchPage(catalogueUrl);
  // The catalogue counts against kMaxProposalFetches, so at most four chapter pages are fetched
  // later.
  ++p.pagesFetched;
  if (!answered(catalogue)) {
    p.notes.push_back(utf8ToText("目录页下载失败：") + failureText(catalogue) +
                      utf8ToText("，什么也没有提出"));
    return p;
  }
  // Set before the size check, so an oversized page still reports that it arrived.
  p.catalogueAnswered = true;
  if (catalogue.body.size() > kMaxProposalPageBytes) {
    note("目录页超过 " + std::to_string(kMaxProposalPageBytes / 1024 / 1024) +
         " MB，不像目录页，没有分析");
    return p;
  }
  const Text page = decodePage(catalogue.body, catalogue.contentType);
  // After a redirect, relative links resolve against the address that actually served the page.
  const Text pageUrl = catalogue.finalUrl.empty() ? catalogueUrl : catalogue.finalUrl;
  p.novelName = proposeNovelName(page);
  if (p.novelName.empty()) note("页面没有标题或 <h1>，没有提出小说名字");

  ChapterListProposal list = proposeChapterList(page, pageUrl);
  p.chapters = list.chapters;
  p.tocNextPage = list.tocNextPage;
  p.notes.insert(p.notes.end(), list.notes.begin(), list.notes.end());
  // Pattern and prefix are proposed only when they reproduce the list exactly. A closest attempt
  // stays out of the rule fields.
  if (list.exact) {
    p.chapterPattern = list.pattern;
    p.urlPrefix = list.prefix;
  }
  // With no chapters, the page is classified for the notes only and no chapter sampling follows. A
  // password field means a login page; otherwise a body found on the page alone suggests a chapter
  // page.
  if (list.chapters.empty()) {
    const std::string lower = textToUtf8(toLower(page));
    if (lower.find("type=\"password\"") != std::string::npos ||
        lower.find("type='password'") != std::string::npos ||
        lower.find("type=password") != std::string::npos) {
      note("目录页是一个登录页面（有密码框），请先在浏览器里登录或换一个目录地址");
    } else {
      const BodyProposal asChapter = proposeBody({{pageUrl, page}});
      if (!asChapter.startMarker.empty()) note("这一页像是章节正文页，不是目录页");
    }
    return p;
  }

  // Chapter pages in catalogue order, until three answer or the fetch budget is spent.
  std::vector<SamplePage> samples;
  // All catalogue URLs go to proposeBody, not just the sampled ones, so it can tell a next-chapter
  // link from a page of the same chapter.
  std::vector<Text> urls;
  for (const ChapterRow& row : list.chapters) urls.push_back(row.url);
  std::set<Text> tried;
  for (const ChapterRow& row : list.chapters) {
    if (samples.size() >= 3 || p.pagesFetched >= kMaxProposalFetches) break;
    // A repeated URL is skipped without a fetch and costs none of the budget.
    if (!tried.insert(row.url).second) continue;
    const FetchResponse r = fetchPage(row.url);
    ++p.pagesFetched;
    // Failed or oversized chapter pages still count as fetched.
    if (!answered(r) || r.body.size() > kMaxProposalPageBytes) continue;
    samples.push_back({r.finalUrl.empty() ? row.url : r.finalUrl, decodePage(r.body, r.contentType)});
  }
  if (samples.empty()) {
    // Subtracting one leaves out the catalogue, e.g. pagesFetched 5 reports 4 chapter pages tried.
    note("试下载的 " + std::to_string(p.pagesFetched - 1) + " 个章节页都没有下载成功");
  }
  // Called even with no samples, so its notes still join the proposal.
  BodyProposal body = proposeBody(samples, urls);
  p.startMarker = body.startMarker;
  p.endMarker = body.endMarker;
  p.chapterNextPage = body.chapterNextPage;
  p.purgeLines = body.purgeLines;
  p.notes.insert(p.notes.end(), body.notes.begin(), body.notes.end());
  return p;
}

RuleSet toRuleSet(const Proposal& p) {
  RuleSet rules{.catalogueUrl = p.catalogueUrl,
                .urlPrefix = p.urlPrefix,
                .startMarker = p.startMarker,
                .chapterPattern = p.chapterPattern,
                .novelName = p.novelName,
                .endMarker = p.endMarker};
  // The catalogue's next page was seen as one address; the rule finds the link on every page.
  if (!p.tocNextPage.empty()) rules.tocNextPage = utf8ToText(kTocNextPageRule);
  rules.nextPage = p.chapterNextPage;
  // The "text:" prefix makes each purge line a literal-text purge rule.
  for (const Text& line : p.purgeLines) rules.purge.push_back("text:" + line);
  return rules;
}

}  // namespace ravelkin
