// Proposals for the six saved real sites, served from 127.0.0.1 at the paths their rules.json
// names: the proposed rules must list the same chapters as the hand-written pattern and, through
// the chapter unit in readable text (the run's own extraction path), give the same text as the
// hand-written rules on every saved chapter page.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "download/chapter.h"
#include "net/charset.h"
#include "suggest/suggest.h"
#include "suggest/tokens.h"
#include "support/http_server.h"
#include "text/cleanup.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

namespace fs = std::filesystem;

// ../shared/realpages beside the repository; a worktree further down finds it in a parent.
fs::path findRealPages() {
  for (fs::path dir = fs::path(RAVELKIN_SOURCE_DIR); !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir.parent_path() / "shared" / "realpages";
    if (fs::is_directory(candidate)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return fs::path(RAVELKIN_SOURCE_DIR) / ".." / "shared" / "realpages";
}

const fs::path kRealPages = findRealPages();

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text as a reader would compare it: markup gone, white space runs as one space.
std::string readable(const Text& cut) {
  const std::string utf8 = textToUtf8(stripHtml(cut));
  std::string out;
  bool space = false;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const bool ws = std::isspace(c) || utf8.compare(i, 3, "\u3000") == 0;
    const size_t len = c < 0x80 ? 1 : utf8.compare(i, 3, "\u3000") == 0 ? 3 : 1;
    if (ws) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out.append(utf8, i, len);
    }
    i += len;
  }
  return out;
}

struct Row {
  std::string title;
  std::string url;
  bool operator==(const Row&) const = default;
};

std::vector<Row> absoluteRows(const Text& page, const Text& pattern, const Text& prefix,
                              const std::string& pageUrl) {
  std::vector<Row> rows;
  for (const ChapterRow& r : chaptersFromPage(page, pattern, prefix).rows) {
    rows.push_back({textToUtf8(r.title),
                    suggest::resolveUrl(pageUrl, textToUtf8(r.url)).value_or("?" + r.url)});
  }
  return rows;
}

// A string member of a JSON object, or empty when it is missing or no string.
std::string str(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Site {
  std::string name;
  nlohmann::json rules;
  std::map<std::string, fs::path> serve;  // URL path -> file
  std::vector<std::string> chapterPaths;  // URL paths of the saved chapter pages
};

Site loadSite(const std::string& name) {
  Site site;
  site.name = name;
  const fs::path dir = kRealPages / name;
  const std::string json = readFile(dir / "rules.json");
  site.rules = nlohmann::json::parse(json);
  if (const auto serve = site.rules.find("serve"); serve != site.rules.end()) {
    for (const auto& [path, file] : serve->items()) site.serve[path] = dir / file.get<std::string>();
  } else {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") continue;
      site.serve["/" + entry.path().filename().string()] = entry.path();
    }
  }
  // The chapter pages: every served page that is no catalogue.
  std::set<std::string> catalogues = {str(site.rules, "url")};
  if (site.rules.contains("catalogue_check")) catalogues.insert(str(site.rules["catalogue_check"], "url"));
  for (const auto& [path, file] : site.serve) {
    if (!catalogues.count(path)) site.chapterPaths.push_back(path);
  }
  return site;
}

// The hand-written rules of rules.json, as the run would take them.
RuleSet handRules(const Site& site, const std::string& catalogueUrl) {
  RuleSet r{.catalogueUrl = catalogueUrl,
            .urlPrefix = utf8ToText(str(site.rules, "prefix")),
            .startMarker = utf8ToText(str(site.rules, "start")),
            .chapterPattern = utf8ToText(str(site.rules, "pattern")),
            .novelName = utf8ToText(str(site.rules, "name")),
            .endMarker = utf8ToText(str(site.rules, "end"))};
  return r;
}

// A chapter's readable text as a run would put it in the book.
std::string readableChapter(const std::string& url, const Text& title, RuleSet rules,
                            const CatalogueUrls& catalogue, std::vector<Text>* pages = nullptr) {
  rules.textMode = "readable";
  const auto compiled = ChapterRules::compile(rules);
  if (!compiled) return "（规则有误）" + textToUtf8(compiled.error());
  const auto content = downloadChapter(url, title, *compiled, catalogue);
  if (!content) return "（失败）" + textToUtf8(content.error().reason);
  if (pages) *pages = content->pageUrls;
  return textToUtf8(content->body);
}

class RealSites : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kRealPages)) GTEST_SKIP() << "no saved real pages at " << kRealPages;
  }
};

TEST_P(RealSites, ProposalListsAndCutsLikeTheHandWrittenRules) {
  const Site site = loadSite(GetParam());
  test::HttpServer server;
  for (const auto& [path, file] : site.serve) {
    const std::string body = readFile(file);
    server.routes().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/html");
    });
  }
  server.start();
  std::atomic<int> fetches = 0;
  const FetchFunction fetchPage = [&](const Text& url) {
    ++fetches;
    return fetch({.url = url});
  };

  // The chapter list, on the catalogue the hand-written check runs on.
  const nlohmann::json check = site.rules.value("catalogue_check", nlohmann::json::object());
  const std::string checkPath = check.empty() ? str(site.rules, "url") : str(check, "url");
  const Text checkPattern =
      utf8ToText(check.empty() ? str(site.rules, "pattern") : str(check, "pattern"));
  const std::string checkUrl = server.url(checkPath);
  const Proposal listing = proposeRules(checkUrl, fetchPage);
  EXPECT_LE(fetches.load(), kMaxProposalFetches);
  ASSERT_FALSE(listing.chapterPattern.empty()) << textToUtf8(listing.notes.empty() ? "" : listing.notes[0]);
  const Text checkPage = decodePage(readFile(site.serve.at(checkPath)));
  // A prefix naming the saved book's folder names the checked catalogue's own folder when the
  // check runs on another book of the same site.
  std::string handPrefix = str(site.rules, "prefix");
  const std::string bookPath = str(site.rules, "url");
  if (!handPrefix.empty() && handPrefix == bookPath.substr(0, bookPath.rfind('/') + 1)) {
    handPrefix = checkPath.substr(0, checkPath.rfind('/') + 1);
  }
  const auto want = absoluteRows(checkPage, checkPattern, utf8ToText(handPrefix), checkUrl);
  const auto got = absoluteRows(checkPage, listing.chapterPattern, listing.urlPrefix, checkUrl);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first: " << (got.empty() ? "" : got[0].title + " " + got[0].url)
                           << " / " << want[0].title + " " + want[0].url;
  RecordProperty("chapters", static_cast<int>(got.size()));

  // The body, on the catalogue whose chapters were saved.
  fetches = 0;
  const std::string url = server.url(str(site.rules, "url"));
  const Proposal proposal = url == checkUrl ? listing : proposeRules(url, fetchPage);
  EXPECT_LE(fetches.load(), kMaxProposalFetches);
  ASSERT_FALSE(proposal.startMarker.empty()) << textToUtf8(proposal.notes.empty() ? "" : proposal.notes.back());
  const Text start = utf8ToText(str(site.rules, "start"));
  const Text end = utf8ToText(str(site.rules, "end"));
  for (const std::string& path : site.chapterPaths) {
    const Text page = decodePage(readFile(site.serve.at(path)));
    const std::string hand = readable(textBetween(page, start, end));
    ASSERT_FALSE(hand.empty()) << path;
    EXPECT_EQ(readable(textBetween(page, proposal.startMarker, proposal.endMarker)), hand) << path;
  }

  // Readable text through the chapter unit, page by page: every saved chapter page (a chapter's
  // later pages too) read as a chapter of one page by the hand-written rules and by the proposed
  // ones. The proposal's purge lines are given to both: they take whole recurring paragraphs
  // (shown below), and what is compared is the cut.
  const RuleSet hand = handRules(site, url);
  RuleSet proposed = toRuleSet(proposal);
  RuleSet handPurged = hand;
  handPurged.purge = proposed.purge;
  RuleSet onePage = proposed;
  onePage.nextPage.clear();
  std::vector<Text> rowUrls;
  std::map<std::string, Text> titles;
  for (const ChapterRow& row : proposal.chapters) {
    rowUrls.push_back(row.url);
    titles[textToUtf8(row.url)] = row.title;
  }
  const CatalogueUrls catalogue(rowUrls);
  int chapterPages = 0;
  for (const std::string& path : site.chapterPaths) {
    const std::string pageUrl = server.url(path);
    const Text title = titles.count(pageUrl) ? titles[pageUrl] : Text();
    const std::string want = readableChapter(pageUrl, title, handPurged, catalogue);
    ASSERT_FALSE(want.empty() || want.starts_with("（")) << path << want;
    EXPECT_EQ(readableChapter(pageUrl, title, onePage, catalogue), want) << path;
    ++chapterPages;
  }
  // Whole chapters where the proposal follows next pages: the hand-written rules have no
  // next-page field, so they are given the proposal's.
  int wholeChapters = 0;
  int withContinuations = 0;
  if (!proposed.nextPage.empty()) {
    RuleSet handPaged = handPurged;
    handPaged.nextPage = proposed.nextPage;
    for (const ChapterRow& row : proposal.chapters) {
      const std::string rowUrl = textToUtf8(row.url);
      const std::string path = rowUrl.substr(server.url("").size());
      if (!site.serve.count(path)) continue;
      std::vector<Text> handPages, proposedPages;
      const std::string want = readableChapter(rowUrl, row.title, handPaged, catalogue, &handPages);
      EXPECT_EQ(readableChapter(rowUrl, row.title, proposed, catalogue, &proposedPages), want)
          << rowUrl;
      EXPECT_EQ(proposedPages, handPages);
      // The saved continuations are the pages the chapter is read from.
      if (const auto more = site.rules.value("continuations", nlohmann::json::object());
          more.contains(path)) {
        std::vector<Text> saved = {row.url};
        for (const auto& next : more[path]) saved.push_back(server.url(next.get<std::string>()));
        EXPECT_EQ(proposedPages, saved);
        ++withContinuations;
      }
      ++wholeChapters;
    }
  }
  // What the proposal's purge rules take from the saved chapters, to be seen in the log.
  for (const Text& rule : proposed.purge) {
    int hits = 0;
    for (const std::string& path : site.chapterPaths) {
      RuleSet one = proposed;
      one.nextPage.clear();
      one.textMode = "readable";
      one.purge = {rule};
      const auto content = downloadChapter(server.url(path), Text(), *ChapterRules::compile(one),
                                           catalogue);
      if (content) hits += content->purgeHits.at(0);
    }
    std::cout << site.name << ": purge " << textToUtf8(rule) << " hit " << hits << " times\n";
  }
  std::cout << site.name << ": readable text equal on " << chapterPages << " pages, "
            << wholeChapters << " whole chapters (" << withContinuations
            << " read over their saved continuations)\n";
  EXPECT_EQ(textToUtf8(proposal.novelName), str(site.rules, "name"));
  std::cout << site.name << ": " << got.size() << " chapters, pattern "
            << textToUtf8(listing.chapterPattern) << " prefix " << textToUtf8(listing.urlPrefix)
            << ", markers " << textToUtf8(proposal.startMarker) << " ... "
            << textToUtf8(proposal.endMarker) << ", next page "
            << textToUtf8(proposal.chapterNextPage) << ", " << proposal.pagesFetched
            << " pages fetched\n";
}

INSTANTIATE_TEST_SUITE_P(Saved, RealSites,
                         ::testing::Values("52mb-mirror", "999wx", "biquge-com-tw", "biquge-info",
                                           "biquku-la", "zongheng"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace ravelkin
