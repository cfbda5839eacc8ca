// Readable text on pages saved from real novel sites (../shared/realpages beside the source
// tree): each source paragraph comes out as a line of its own, every entity decoded, and nothing
// the exact clean-up keeps is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "html/document.h"
#include "html/readable.h"
#include "net/charset.h"
#include "text/cleanup.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

namespace fs = std::filesystem;

// Beside the source tree, or beside the folder of git worktrees the source tree sits in.
fs::path realPages() {
  for (const char* up : {"..", "../.."}) {
    const fs::path candidate = fs::path(RAVELKIN_SOURCE_DIR) / up / "shared" / "realpages";
    if (fs::is_directory(candidate)) return candidate;
  }
  return {};
}
const fs::path kRealPages = realPages();

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A string field of the site's rules.json (flat string values with \" and \\ escapes only).
std::string jsonField(const std::string& json, const std::string& key) {
  const std::regex field("\"" + key + "\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
  std::smatch m;
  if (!std::regex_search(json, m, field)) return {};
  std::string out;
  const std::string raw = m[1];
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// Code points of UTF-8 text with every kind of space left out.
std::u32string letters(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    i += n;
    const bool space = c <= 0x20 || c == 0xA0 || c == 0x3000 || c == 0x200B || c == 0xFEFF;
    if (!space) out += c;
  }
  return out;
}

bool isSubsequence(const std::u32string& needle, const std::u32string& hay) {
  size_t j = 0;
  for (size_t i = 0; i < hay.size() && j < needle.size(); ++i) {
    if (hay[i] == needle[j]) ++j;
  }
  return j == needle.size();
}

struct Chapter {
  std::string file;
  Text fragment;  // what the markers cut out, GB18030
};

std::vector<Chapter> chaptersOf(const fs::path& site) {
  const std::string rules = readFile(site / "rules.json");
  const Text start = utf8ToText(jsonField(rules, "start"));
  const Text end = utf8ToText(jsonField(rules, "end"));
  std::vector<Chapter> out;
  for (const auto& entry : fs::directory_iterator(site)) {
    if (entry.path().filename() == "rules.json") continue;
    const Text page = decodePage(readFile(entry.path()));
    // Catalogue pages have no chapter markers.
    if (const std::optional<Text> cut = findBetween(page, start, end)) {
      out.push_back({entry.path().filename().string(), *cut});
    }
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.file < b.file; });
  return out;
}

// The source's own paragraphs, found independently of the renderer: the fragment split at block
// tags, each piece's text as libxml2 reads it.
std::vector<std::u32string> sourceParagraphs(const std::string& fragmentUtf8) {
  static const std::regex scripts("<(script|style)[\\s\\S]*?</\\1>", std::regex::icase);
  static const std::regex blocks("<\\s*/?\\s*(p|br|div|h[1-6]|li|hr)\\b[^>]*>", std::regex::icase);
  const std::string withoutScripts = std::regex_replace(fragmentUtf8, scripts, "");
  std::vector<std::u32string> out;
  for (std::sregex_token_iterator it(withoutScripts.begin(), withoutScripts.end(), blocks, -1), e;
       it != e; ++it) {
    const std::u32string text = letters(nodeTextUtf8(
        xmlDocGetRootElement(parseHtmlUtf8(it->str()).get())));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

TEST(ReadableRealPages, ParagraphsEntitiesAndTextSurvive) {
  if (kRealPages.empty()) GTEST_SKIP() << "no ../shared/realpages beside the source tree";
  int sites = 0;
  for (const auto& site : fs::directory_iterator(kRealPages)) {
    if (!fs::exists(site.path() / "rules.json")) continue;
    const std::vector<Chapter> chapters = chaptersOf(site.path());
    ASSERT_FALSE(chapters.empty()) << site.path();
    ++sites;
    size_t source = 0;
    size_t ownLine = 0;
    for (const Chapter& chapter : chapters) {
      SCOPED_TRACE(site.path().filename().string() + "/" + chapter.file);
      const std::vector<Text> paragraphs = readableParagraphs(chapter.fragment);
      std::set<std::u32string> lines;
      std::string joined;
      for (const Text& p : paragraphs) {
        EXPECT_EQ(p.find_first_of("\r\n"), Text::npos);
        lines.insert(letters(textToUtf8(p)));
        joined += textToUtf8(p) + "\n";
      }

      const std::string fragment = textToUtf8(chapter.fragment);
      for (const std::u32string& p : sourceParagraphs(fragment)) {
        ++source;
        ownLine += lines.count(p);
      }

      // Every character the exact clean-up keeps is there, in order.
      EXPECT_TRUE(isSubsequence(letters(textToUtf8(stripHtml(chapter.fragment))), letters(joined)));

      // Every entity is decoded: its character is there as often as the reference, and the
      // reference itself is gone.
      static const std::regex entity("&(#?[A-Za-z0-9]+);");
      std::map<std::string, int> references;
      for (std::sregex_iterator it(fragment.begin(), fragment.end(), entity), e; it != e; ++it) {
        ++references[it->str()];
      }
      for (const auto& [reference, count] : references) {
        const std::string decoded =
            nodeTextUtf8(xmlDocGetRootElement(parseHtmlUtf8("<p>" + reference + "</p>").get()));
        EXPECT_EQ(joined.find(reference), std::string::npos) << reference;
        if (letters(decoded).empty()) continue;  // a space
        int found = 0;
        for (size_t at = joined.find(decoded); at != std::string::npos;
             at = joined.find(decoded, at + 1)) {
          ++found;
        }
        EXPECT_GE(found, count) << reference;
      }
    }
    const double share = source ? static_cast<double>(ownLine) / source : 0;
    std::printf("%-16s %3zu of %3zu source paragraphs as their own line (%.1f %%)\n",
                site.path().filename().c_str(), ownLine, source, 100 * share);
    EXPECT_GE(share, 0.98) << site.path();
  }
  EXPECT_GT(sites, 0);
}

}  // namespace
}  // namespace ravelkin
