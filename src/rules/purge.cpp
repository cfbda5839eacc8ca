/*
 * Compiles purge rules once into a shared, read-only list and removes their matches from chapter
 * text. compile turns each rule into a regex or a plain string. It keeps empty rules as empty
 * entries, so positions match the rules as written, and it stops at the first pattern that fails.
 * apply works on the UTF-8 form of the text, rule after rule, each on what the previous rules
 * left, and counts the hits of each rule and the largest share any one rule removed.
 */
#include "rules/purge.h"

#include <optional>

#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {

struct Purger::Rules {
  struct One {
    std::optional<Regex> regex;  // absent for plain text and for an empty rule
    std::string plain;           // UTF-8
  };
  std::vector<One> list;
};

// Starts with an empty list, so a default Purger removes nothing.
Purger::Purger() : rules_(std::make_shared<Rules>()) {}
Purger::~Purger() = default;
// Copies share the one compiled list; apply only reads it.
Purger::Purger(const Purger&) = default;
Purger& Purger::operator=(const Purger&) = default;
Purger::Purger(Purger&&) noexcept = default;
Purger& Purger::operator=(Purger&&) noexcept = default;

bool Purger::empty() const { return rules_->list.empty(); }
size_t Purger::size() const { return rules_->list.size(); }

tl::expected<Purger, PurgeError> Purger::compile(const std::vector<Text>& rules) {
  auto compiled = std::make_shared<Rules>();
  for (size_t i = 0; i < rules.size(); ++i) {
    Rules::One one;
    const Text& rule = rules[i];
    // The prefix matches in any case: "TEXT:广告" removes "广告". The rest is kept exactly as written,
    // spaces included.
    if (toLower(textLeft(rule, 5)) == "text:") {
      one.plain = textToUtf8(rule.substr(5));
    } else if (!rule.empty()) {
      Regex re(textToUtf8(rule));
      if (!re.ok()) {
        // A 0-based error offset becomes a 1-based position, so offset 3 gives 4. A negative
        // offset gives 0, and the message then names no position.
        const int position = re.error().offset >= 0 ? re.error().offset + 1 : 0;
        Text message = utf8ToText("第 " + std::to_string(i + 1) + " 条净化规则");
        if (position > 0) message += utf8ToText("第 " + std::to_string(position) + " 个字符处");
        message += utf8ToText("有误：" + re.error().message);
        return tl::unexpected(PurgeError{i, position, message});
      }
      one.regex.emplace(std::move(re));
    }
    compiled->list.push_back(std::move(one));
  }
  Purger p;
  p.rules_ = std::move(compiled);
  return p;
}

PurgeResult Purger::apply(const Text& text) const {
  PurgeResult result;
  result.hits.assign(rules_->list.size(), 0);
  // This return also keeps the share below from dividing by a zero length.
  if (rules_->list.empty() || text.empty()) {
    result.text = text;
    return result;
  }
  std::string s = textToUtf8(text);
  const size_t original = s.size();
  // Reused by every regex rule to receive its match offsets.
  std::vector<size_t> offsets;
  for (size_t r = 0; r < rules_->list.size(); ++r) {
    const Rules::One& one = rules_->list[r];
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) byte ranges to remove
    if (one.regex) {
      // A run over the match limit removes nothing: a runaway rule must not cost the chapter.
      if (!one.regex->matchAll(s, true, offsets)) continue;
      // Each match fills 2 × (captures + 1) offsets, whole match first. With 2 capture groups the
      // stride is 6, and only offsets[k] and offsets[k+1] are used.
      const size_t stride = 2 * (static_cast<size_t>(one.regex->captureCount()) + 1);
      for (size_t k = 0; k + 1 < offsets.size(); k += stride) {
        // Empty matches remove nothing and are not counted as hits.
        if (offsets[k + 1] > offsets[k]) spans.emplace_back(offsets[k], offsets[k + 1]);
      }
    } else if (!one.plain.empty()) {
      // The search resumes after each hit, so hits never overlap: "aa" in "aaa" hits once.
      for (size_t at = s.find(one.plain); at != std::string::npos;
           at = s.find(one.plain, at + one.plain.size())) {
        spans.emplace_back(at, at + one.plain.size());
      }
    }
    if (spans.empty()) continue;
    std::string kept;
    kept.reserve(s.size());
    size_t from = 0;
    size_t removed = 0;
    for (const auto& [b, e] : spans) {
      kept.append(s, from, b - from);
      removed += e - b;
      from = e;
    }
    kept.append(s, from, std::string::npos);
    s = std::move(kept);
    result.hits[r] = static_cast<int>(spans.size());
    // Shares are measured against the original length. A rule removing 400 bytes of a 1000-byte
    // chapter gives 0.4, which is above 0.30, so the warning is set.
    const double share = static_cast<double>(removed) / static_cast<double>(original);
    if (share > result.heaviestShare) {
      result.heaviestShare = share;
      result.heaviestRule = static_cast<int>(r);
    }
  }
  result.warning = result.heaviestShare > kPurgeWarningShare;
  result.text = utf8ToText(s);
  return result;
}

}  // namespace ravelkin
