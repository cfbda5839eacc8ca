// Site boilerplate: paragraphs a site puts into every chapter (ads, "请记住本书首发域名",
// "本章未完，请点击下一页继续阅读", navigation text) rather than the author's text. It is told
// apart by recurrence over the whole book, so it needs no hand-written rule per site.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/text.h"

namespace ravelkin {

// A paragraph is the site's when it recurs in at least this many chapters...
inline constexpr int kBoilerplateMinChapters = 5;
// ...and in at least this share of the book's chapters, in percent.
inline constexpr int kBoilerplateMinPercent = 30;

struct BoilerplateParagraph {
  Text text;     // as it appeared in one of the chapters (GB18030)
  int chapters;  // how many chapters hold it
};

// The paragraphs found to be boilerplate; paragraphs are matched as comparableText (spaces,
// full/half width and ASCII case do not matter).
class Boilerplate {
 public:
  // Most frequent first, then in the order they were first met.
  const std::vector<BoilerplateParagraph>& paragraphs() const { return paragraphs_; }
  bool empty() const { return paragraphs_.empty(); }
  bool contains(std::string_view paragraph) const;

 private:
  friend class BoilerplateCounter;
  std::vector<BoilerplateParagraph> paragraphs_;
  std::unordered_set<uint64_t> keys_;
};

// Counts, chapter by chapter, in how many chapters each paragraph occurs, so that a book of
// thousands of chapters can be streamed through it. Memory holds a 64-bit key and two counters per
// distinct paragraph and the text of those met in two chapters or more, never a whole chapter.
// Paragraphs without a letter, digit or Chinese character ("……", "“”", "***") are never
// boilerplate: they are the author's even when every chapter has them.
class BoilerplateCounter {
 public:
  // Adds one chapter's paragraphs (each counted once per chapter however often it occurs).
  void addChapter(const std::vector<Text>& paragraphs);
  int chapters() const { return chapters_; }
  // The paragraphs in at least kBoilerplateMinChapters and kBoilerplateMinPercent % of the
  // chapters added so far.
  Boilerplate result() const;

 private:
  struct Entry {
    uint32_t chapters = 0;
    uint32_t lastChapter = 0;  // 1-based number of the chapter that counted it last
    uint32_t firstOrder = 0;
  };
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<uint64_t, Text> texts_;
  uint32_t chapters_ = 0;
};

// A chapter source for whole-book passes: calls visit with each chapter's paragraphs in order.
using ParagraphSource =
    std::function<void(const std::function<void(const std::vector<Text>&)>& visit)>;

// Runs every chapter of the source through a BoilerplateCounter.
Boilerplate detectBoilerplate(const ParagraphSource& chapters);

// The paragraphs in order, without those that are boilerplate.
std::vector<Text> withoutBoilerplate(std::vector<Text> paragraphs, const Boilerplate& boilerplate);

}  // namespace ravelkin
