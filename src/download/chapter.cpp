/*
 * Turns one chapter URL into its cleaned text. ChapterRules::compile reduces a RuleSet to what
 * chapters need, once per run. downloadChapter then fetches page 1, follows next-page links, and
 * collects each page's body fragment in order, and cleanChapter joins, purges and renders those
 * fragments. CatalogueUrls keeps normalized catalogue URLs so paging can stop at a link that is
 * another chapter's row. After the body, the title is purged and its hit counts are added to the
 * body's.
 */
#include "download/chapter.h"

#include <cstdio>

#include "catalogue/catalogue.h"
#include "catalogue/rulecheck.h"
#include "net/charset.h"
#include "net/url.h"
#include "text/cleanup.h"
#include "text/codepage.h"

namespace ravelkin {

tl::expected<ChapterRules, Text> ChapterRules::compile(const RuleSet& rules) {
  // checkRules runs first, so the dereferenced compile results below only ever see fields it has
  // already accepted; a bad field returns its message unchanged.
  if (auto checked = checkRules(rules); !checked) return tl::unexpected(checked.error().message);
  ChapterRules r;
  r.startMarker_ = rules.startMarker;
  r.endMarker_ = rules.endMarker;
  r.extraHeaders_ = requestHeaders(rules);
  if (!rules.nextPage.empty()) r.nextPage_ = *NextLinkRule::compile(rules.nextPage);
  if (!rules.bodySelector.empty()) r.bodySelector_ = *Selector::compile(rules.bodySelector);
  // The purger is compiled even from an empty list, so purger() always exists and its size() fixes
  // the length of every hit vector.
  r.purger_ = *Purger::compile(rules.purge);
  r.purgeTitles_ = rules.purgeTitles;
  r.textMode_ = textModeOf(rules);
  r.spacing_ = rules.blankLines ? ParagraphSpacing::BlankLine : ParagraphSpacing::Tight;
  return r;
}

CatalogueUrls::CatalogueUrls(const std::vector<Text>& urls) {
  urls_.reserve(urls.size());
  // Two spellings that normalize alike become one entry.
  for (const Text& u : urls) urls_.insert(normalizeUrl(u));
}

bool CatalogueUrls::contains(const Text& url) const {
  // With no catalogue given, no URL is normalized and nothing matches.
  return !urls_.empty() && urls_.count(normalizeUrl(url)) > 0;
}

namespace {

ChapterError pageError(ChapterError::Kind kind, int page, const Text& why) {
  ChapterError e;
  e.kind = kind;
  e.page = page;
  // Page 1 keeps the reason as given; a later page gets a prefix naming it, e.g. page 3 gives "第 3
  // 页：" followed by why.
  e.reason = page > 1 ? utf8ToText("第 " + std::to_string(page) + " 页：") + why : why;
  return e;
}

// Spaces a purge can leave at a paragraph's edges: ASCII and full-width.
std::string_view trimParagraph(std::string_view p) {
  // Loops rather than trimming once, so a mixed run such as a tab, a two-byte space and a space is
  // all removed.
  for (;;) {
    if (p.starts_with(' ') || p.starts_with('\t')) {
      p.remove_prefix(1);
    } else if (p.starts_with("\xA1\xA1")) {
      p.remove_prefix(2);
    } else {
      break;
    }
  }
  for (;;) {
    if (p.ends_with(' ') || p.ends_with('\t')) {
      p.remove_suffix(1);
    } else if (p.ends_with("\xA1\xA1")) {  // in GB18030 the last two bytes are then one character
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  return p;
}

}  // namespace

CleanText cleanChapter(const std::vector<Text>& fragments, const Text& title,
                       const ChapterRules& rules) {
  CleanText out;
  const Purger& purger = rules.purger();
  // One count per rule, all zero unless a purge runs.
  out.purgeHits.assign(purger.size(), 0);
  Text text;
  if (rules.textMode() == TextMode::Exact) {
    // Fragments are joined with no separator before stripHtml, so the pages become one continuous
    // text.
    for (const Text& f : fragments) text += f;
    text = stripHtml(text);
  } else {
    // Paragraphs never hold a line break, so '\n' can separate them while the purge rules run
    // over the chapter's text in one pass (their hit counts and share are the chapter's).
    for (const Text& f : fragments) {
      for (Text& p : readableParagraphs(f, title)) {
        if (!text.empty()) text += '\n';
        text += p;
      }
    }
  }
  if (!purger.empty()) {
    PurgeResult purged = purger.apply(text);
    text = std::move(purged.text);
    out.purgeHits = purged.hits;
    if (purged.warning) {
      char percent[16];
      // "%.0f" rounds the share to a whole percent, e.g. 0.374 prints 37; heaviestRule is 0-based,
      // so the message counts rules from 1.
      std::snprintf(percent, sizeof percent, "%.0f", purged.heaviestShare * 100);
      out.purgeWarning = utf8ToText("第 " + std::to_string(purged.heaviestRule + 1) +
                                    " 条净化规则删去了本章 " + percent +
                                    "% 的文字，请检查该规则");
    }
  }
  if (rules.textMode() == TextMode::Exact) {
    out.body = std::move(text);
    return out;
  }
  std::vector<Text> paragraphs;
  // Splitting on '\n' recovers the paragraphs joined above; one the purge emptied or left as
  // spaces only is dropped after trimming.
  for (const Text& p : splitText(text, "\n")) {
    const std::string_view kept = trimParagraph(p);
    if (!kept.empty()) paragraphs.emplace_back(kept);
  }
  out.body = renderParagraphs(paragraphs, rules.spacing());
  return out;
}

tl::expected<ChapterContent, ChapterError> downloadChapter(
    const Text& url, const Text& title, const ChapterRules& rules, const CatalogueUrls& catalogue,
    const PageFetcher& fetchPage, std::stop_token stop, const FetchLimits& limits) {
  ChapterContent content;
  // Normalized URLs of this chapter's pages, so a pager linking back to an earlier page ends
  // paging instead of looping.
  std::unordered_set<Text> fetched;
  Text pageUrl = url;
  for (int page = 1;; ++page) {
    if (stop.stop_requested()) {
      ChapterError e = pageError(ChapterError::Kind::Cancelled, page, utf8ToText("已停止"));
      e.retryable = false;
      return tl::unexpected(e);
    }
    fetched.insert(normalizeUrl(pageUrl));
    content.pageUrls.push_back(pageUrl);
    const FetchRequest request{
        .url = pageUrl, .extraHeaders = rules.extraHeaders(), .stop = stop, .limits = limits};
    // An empty fetcher falls back to a plain fetch with no gate in front.
    const FetchResponse response = fetchPage ? fetchPage(request) : fetch(request);
    if (!response.ok()) {
      return tl::unexpected(pageError(ChapterError::Kind::Network, page, response.error));
    }
    // Any status below 400 is treated as a page and searched for its body.
    if (response.status >= 400) {
      ChapterError e = pageError(ChapterError::Kind::HttpStatus, page,
                                 "HTTP " + numberToText(response.status));
      if (response.status == 429 || response.status == 503) {
        // Only 429 and 503 read Retry-After; for other statuses retryAfter stays empty.
        if (const auto after = retryAfter(response)) e.retryAfter = *after;
      }
      return tl::unexpected(e);
    }
    if (response.body.empty()) {
      return tl::unexpected(pageError(ChapterError::Kind::EmptyPage, page,
                                      utf8ToText("服务器返回了空白页面")));
    }
    const Text text = decodePage(response.body, response.contentType);
    // The tree is built only when a rule needs it: six-field rules cost what they always did.
    XmlDocPtr doc;
    // doc stays null when no rule needs a tree, and that null is what find and selectOuterHtml
    // receive.
    if (rules.bodySelector() || (rules.nextPage() && rules.nextPage()->usesSelector())) {
      doc = parseHtml(text);
    }
    std::optional<Text> fragment;
    if (rules.bodySelector()) {
      fragment = selectOuterHtml(doc.get(), *rules.bodySelector());
      if (!fragment) {
        return tl::unexpected(pageError(ChapterError::Kind::BodyMissing, page,
                                        utf8ToText("正文选择器在页面中没有选中任何元素")));
      }
    } else {
      fragment = findBetween(text, rules.startMarker(), rules.endMarker());
      if (!fragment) {
        return tl::unexpected(pageError(ChapterError::Kind::BodyMissing, page,
                                        utf8ToText("页面中找不到正文的开始标记或结束标记")));
      }
    }
    content.rawFragments.push_back(std::move(*fragment));

    if (!rules.nextPage()) break;
    const std::optional<PageLink> next = rules.nextPage()->find(text, doc.get());
    if (!next || isEndOfPagesText(next->text)) break;
    // A relative next link resolves against the URL after redirects when the response reports one.
    const Text base = response.finalUrl.empty() ? pageUrl : response.finalUrl;
    const std::optional<Text> nextUrl = resolveUrl(base, next->href);
    // A site labels its next page and its next chapter alike ("下一章"): only the URL tells them
    // apart, so a link to a catalogue row ends the chapter.
    if (!nextUrl || fetched.count(normalizeUrl(*nextUrl)) || catalogue.contains(*nextUrl)) break;
    // Checked only after a new link was found, so a chapter of exactly kMaxChapterPages pages
    // whose last page has no next link still succeeds.
    if (page >= kMaxChapterPages) {
      // Page 1 is passed so the reason carries no page prefix; e.page is then set to the page that
      // would have come next, e.g. 51.
      ChapterError e = pageError(
          ChapterError::Kind::TooManyPages, 1,
          utf8ToText("章节超过 " + std::to_string(kMaxChapterPages) +
                     " 页仍有下一页链接，已放弃（请检查章节下一页规则）"));
      // Another try would fetch the same pages again.
      e.retryable = false;
      e.page = page + 1;
      return tl::unexpected(e);
    }
    pageUrl = *nextUrl;
  }

  CleanText clean = cleanChapter(content.rawFragments, title, rules);
  content.body = std::move(clean.body);
  content.purgeHits = std::move(clean.purgeHits);
  content.purgeWarning = std::move(clean.purgeWarning);
  content.title = title;
  const Purger& purger = rules.purger();
  if (!purger.empty()) {
    if (rules.purgeTitles()) {
      PurgeResult t = purger.apply(title);
      content.title = std::move(t.text);
      // Adds the title's hits to the body's by index; both vectors come from the same purger, so
      // their lengths match.
      for (size_t i = 0; i < t.hits.size(); ++i) content.purgeHits[i] += t.hits[i];
    }
  }
  return content;
}

}  // namespace ravelkin
