// The reader's choices a rule set carries, as the window's menus show them: the text mode, the
// spacing of readable paragraphs, the book's format, whether the site's recurring paragraphs stay,
// and the script conversion. They are fields of the rule set; each left at its default writes
// nothing to a rule file, so a rule set that keeps every default is still the six-line file.
#pragma once

#include <string>
#include <vector>

#include "book/writers.h"
#include "rules/rulefile.h"

namespace ravelkin {

struct ReadingChoices {
  bool readable = false;  // exact text otherwise
  bool blankLineBetweenParagraphs = false;
  BookFormat format = BookFormat::Txt;
  bool keepBoilerplate = false;
  ScriptConversion conversion = ScriptConversion::None;

  bool operator==(const ReadingChoices&) const = default;
};

// The choices the rules carry; a value this version does not read counts as the default.
ReadingChoices readingChoices(const RuleSet& rules);

// The rules with these choices; every other field stays as it was.
void setReadingChoices(RuleSet& rules, const ReadingChoices& choices);

}  // namespace ravelkin
