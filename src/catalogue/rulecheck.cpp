/*
 * Checks a rule set's fields before use, stopping at the first bad one. It reports that field, a
 * position within its text and a Chinese message naming the rule. The checks run in a fixed order:
 * next-page rules, selectors, purge rules, header lines, then the three named choices. An empty
 * field passes every check.
 */
#include "catalogue/rulecheck.h"

#include <algorithm>
#include <span>
#include <string>

#include "html/selector.h"
#include "rules/purge.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

tl::unexpected<RuleCheckError> fieldError(RuleCheckError::Field field, const char* name,
                                          int position, const Text& why) {
  // The position comes from the compiler's error; the header and choice checks pass 0.
  return tl::unexpected(RuleCheckError{
      field, position, utf8ToText(std::string("规则“") + name + "”有误：") + why});
}

}  // namespace

tl::expected<void, RuleCheckError> checkRules(const RuleSet& rules) {
  using F = RuleCheckError::Field;
  struct LinkField {
    const Text& text;
    F field;
    const char* name;
  };
  for (const LinkField& f : {LinkField{rules.nextPage, F::NextPage, "章节下一页"},
                             LinkField{rules.tocNextPage, F::TocNextPage, "目录下一页"}}) {
    if (f.text.empty()) continue;
    // The compiled rule is discarded; refreshChapters compiles these fields again and dereferences
    // the result.
    auto compiled = NextLinkRule::compile(f.text);
    if (!compiled) return fieldError(f.field, f.name, compiled.error().position, compiled.error().message);
  }
  for (const LinkField& f : {LinkField{rules.listSelector, F::ListSelector, "章节列表选择器"},
                             LinkField{rules.bodySelector, F::BodySelector, "正文选择器"}}) {
    if (f.text.empty()) continue;
    auto compiled = Selector::compile(f.text);
    if (!compiled) return fieldError(f.field, f.name, compiled.error().position, compiled.error().message);
  }
  if (auto purger = Purger::compile(rules.purge); !purger) {
    return fieldError(F::Purge, "净化规则", purger.error().position, purger.error().message);
  }
  for (size_t i = 0; i < rules.headers.size(); ++i) {
    const Text& line = rules.headers[i];
    const size_t colon = line.find(':');
    // Whitespace-only lines pass. Any other line needs a colon, a non-blank name before the first
    // colon, and no CR or LF. So "User-Agent: x" passes, while ": x" and "Accept" fail. The line
    // number in the message is 1-based.
    const bool blank = trimText(line).empty();
    if (!blank && (colon == Text::npos || trimText(line.substr(0, colon)).empty() ||
                   line.find_first_of("\r\n") != Text::npos)) {
      return fieldError(F::Header, "请求头", 0,
                        utf8ToText("第 " + std::to_string(i + 1) +
                                   " 行应写成“名称: 值”，如 User-Agent: Mozilla/5.0"));
    }
  }
  struct Choice {
    const Text& value;
    F field;
    const char* name;
    std::span<const std::string_view> names;
  };
  for (const Choice& c : {Choice{rules.textMode, F::TextMode, "文本模式", kTextModeNames},
                          Choice{rules.outputFormat, F::OutputFormat, "输出格式", kOutputFormatNames},
                          Choice{rules.conversion, F::Conversion, "简繁转换", kConversionNames}}) {
    // Any non-empty value must equal one of the listed names exactly.
    if (c.value.empty() || std::find(c.names.begin(), c.names.end(), c.value) != c.names.end()) {
      continue;
    }
    std::string allowed;
    // The names are joined with "、": for names txt and epub the message reads "应为 txt、epub 之一".
    for (const std::string_view n : c.names) allowed += (allowed.empty() ? "" : "、") + std::string(n);
    return fieldError(c.field, c.name, 0, utf8ToText("应为 " + allowed + " 之一"));
  }
  return {};
}

}  // namespace ravelkin
