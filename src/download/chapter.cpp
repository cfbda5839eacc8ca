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
  if (auto checked = checkRules(rules); !checked) return tl::unexpected(checked.error().message);
  ChapterRules r;
  r.startMarker_ = rules.startMarker;
  r.endMarker_ = rules.endMarker;
  r.extraHeaders_ = requestHeaders(rules);
  if (!rules.nextPage.empty()) r.nextPage_ = *NextLinkRule::compile(rules.nextPage);
  if (!rules.bodySelector.empty()) r.bodySelector_ = *Selector::compile(rules.bodySelector);
  r.purger_ = *Purger::compile(rules.purge);
  r.purgeTitles_ = rules.purgeTitles;
  return r;
}

CatalogueUrls::CatalogueUrls(const std::vector<Text>& urls) {
  urls_.reserve(urls.size());
  for (const Text& u : urls) urls_.insert(normalizeUrl(u));
}

bool CatalogueUrls::contains(const Text& url) const {
  return !urls_.empty() && urls_.count(normalizeUrl(url)) > 0;
}

namespace {

ChapterError pageError(ChapterError::Kind kind, int page, const Text& why) {
  ChapterError e;
  e.kind = kind;
  e.page = page;
  e.reason = page > 1 ? utf8ToText("第 " + std::to_string(page) + " 页：") + why : why;
  return e;
}

}  // namespace

tl::expected<ChapterContent, ChapterError> downloadChapter(
    const Text& url, const Text& title, const ChapterRules& rules, const CatalogueUrls& catalogue,
    const PageFetcher& fetchPage, std::stop_token stop, const FetchLimits& limits) {
  ChapterContent content;
  std::unordered_set<Text> fetched;
  Text pageUrl = url;
  Text raw;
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
    const FetchResponse response = fetchPage ? fetchPage(request) : fetch(request);
    if (!response.ok()) {
      return tl::unexpected(pageError(ChapterError::Kind::Network, page, response.error));
    }
    if (response.status >= 400) {
      ChapterError e = pageError(ChapterError::Kind::HttpStatus, page,
                                 "HTTP " + numberToText(response.status));
      if (response.status == 429 || response.status == 503) {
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
    raw += *fragment;
    content.rawFragments.push_back(std::move(*fragment));

    if (!rules.nextPage()) break;
    const std::optional<PageLink> next = rules.nextPage()->find(text, doc.get());
    if (!next || isEndOfPagesText(next->text)) break;
    const Text base = response.finalUrl.empty() ? pageUrl : response.finalUrl;
    const std::optional<Text> nextUrl = resolveUrl(base, next->href);
    // A site labels its next page and its next chapter alike ("下一章"): only the URL tells them
    // apart, so a link to a catalogue row ends the chapter.
    if (!nextUrl || fetched.count(normalizeUrl(*nextUrl)) || catalogue.contains(*nextUrl)) break;
    if (page >= kMaxChapterPages) {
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

  content.body = stripHtml(raw);
  content.title = title;
  const Purger& purger = rules.purger();
  content.purgeHits.assign(purger.size(), 0);
  if (!purger.empty()) {
    PurgeResult purged = purger.apply(content.body);
    content.body = std::move(purged.text);
    content.purgeHits = purged.hits;
    if (purged.warning) {
      char percent[16];
      std::snprintf(percent, sizeof percent, "%.0f", purged.heaviestShare * 100);
      content.purgeWarning = utf8ToText("第 " + std::to_string(purged.heaviestRule + 1) +
                                        " 条净化规则删去了本章 " + percent +
                                        "% 的文字，请检查该规则");
    }
    if (rules.purgeTitles()) {
      PurgeResult t = purger.apply(title);
      content.title = std::move(t.text);
      for (size_t i = 0; i < t.hits.size(); ++i) content.purgeHits[i] += t.hits[i];
    }
  }
  return content;
}

}  // namespace ravelkin
