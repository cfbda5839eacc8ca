/*
 * Finds site boilerplate by streaming chapters through a counter. Each paragraph is normalized
 * with comparableText, hashed to a 64-bit key, and counted at most once per chapter. result()
 * keeps the keys that reached the threshold, ordered by count and then by first appearance.
 * Boilerplate::contains and withoutBoilerplate then match other paragraphs by the same key.
 */
#include "book/boilerplate.h"

#include <algorithm>

#include "html/readable.h"

namespace ravelkin {
namespace {

// Paragraphs are told apart by this hash alone, so two different texts with equal hashes count as
// one paragraph.
uint64_t keyOf(const Text& comparable) { return std::hash<std::string_view>{}(comparable); }

// A letter, a digit or a character of the GB18030 rows outside the symbol rows 0xA1 to 0xA9
// (Chinese characters, and every four-byte character).
bool hasWordCharacter(const Text& comparable) {
  for (size_t i = 0; i < comparable.size(); ++i) {
    const auto b = static_cast<unsigned char>(comparable[i]);
    if (b < 0x80) {
      if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
      continue;
    }
    if (b < 0xA1 || b > 0xA9) return true;
    ++i;  // the trail byte of a symbol
  }
  return false;
}

}  // namespace

bool Boilerplate::contains(std::string_view paragraph) const {
  return !keys_.empty() && keys_.count(keyOf(comparableText(paragraph))) > 0;
}

void BoilerplateCounter::addChapter(const std::vector<Text>& paragraphs) {
  ++chapters_;
  for (const Text& paragraph : paragraphs) {
    const Text comparable = comparableText(paragraph);
    if (!hasWordCharacter(comparable)) continue;
    const uint64_t key = keyOf(comparable);
    auto [it, added] = entries_.try_emplace(key);
    Entry& e = it->second;
    // The map size right after insertion numbers distinct paragraphs 1, 2, 3… in the order first
    // met, across all chapters.
    if (added) e.firstOrder = static_cast<uint32_t>(entries_.size());
    // chapters_ is already incremented, so it is 1 or more and the default lastChapter of 0 never
    // matches; a match means this chapter already counted the paragraph.
    if (e.lastChapter == chapters_) continue;
    e.lastChapter = chapters_;
    // The text is kept only once a paragraph recurs: most paragraphs occur once in a book.
    if (++e.chapters == 2) texts_.emplace(key, paragraph);
  }
}

Boilerplate BoilerplateCounter::result() const {
  Boilerplate out;
  // Rounds the share up: 17 chapters × 30 = 510, +99 = 609, /100 = 6, so least = max(5, 6) = 6.
  const uint64_t byShare = (static_cast<uint64_t>(chapters_) * kBoilerplateMinPercent + 99) / 100;
  const uint32_t least =
      std::max<uint32_t>(kBoilerplateMinChapters, static_cast<uint32_t>(byShare));
  std::vector<std::pair<uint64_t, const Entry*>> found;
  for (const auto& [key, entry] : entries_) {
    if (entry.chapters >= least) found.emplace_back(key, &entry);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second->chapters != b.second->chapters) return a.second->chapters > b.second->chapters;
    return a.second->firstOrder < b.second->firstOrder;
  });
  for (const auto& [key, entry] : found) {
    // least is at least 5 and texts_ gets each key on its second chapter, so at() always finds the
    // text.
    out.paragraphs_.push_back({texts_.at(key), static_cast<int>(entry->chapters)});
    out.keys_.insert(key);
  }
  return out;
}

Boilerplate detectBoilerplate(const ParagraphSource& chapters) {
  BoilerplateCounter counter;
  chapters([&](const std::vector<Text>& paragraphs) { counter.addChapter(paragraphs); });
  return counter.result();
}

std::vector<Text> withoutBoilerplate(std::vector<Text> paragraphs, const Boilerplate& boilerplate) {
  if (boilerplate.empty()) return paragraphs;
  std::erase_if(paragraphs, [&](const Text& p) { return boilerplate.contains(p); });
  return paragraphs;
}

}  // namespace ravelkin
