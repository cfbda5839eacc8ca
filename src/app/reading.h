// The reader's choices a rule set carries: the text mode, the spacing of readable paragraphs,
// the book's format, whether the site's recurring paragraphs stay, and the script conversion.
// They travel with the rules through export and import, as extension lines of the rule file;
// each left at its default writes nothing, so a rule set that keeps every default is still the
// six-line file.
#pragma once

#include <string>
#include <vector>

#include "book/writers.h"
#include "rules/rulefile.h"

namespace ravelkin {

struct ReadingChoices {
  bool readable = false;                    // "text-mode=readable"; exact text otherwise
  bool blankLineBetweenParagraphs = false;  // "blank-lines=1"
  BookFormat format = BookFormat::Txt;      // "format=txt-gb18030|txt-utf8|epub"
  bool keepBoilerplate = false;             // "keep-boilerplate=1"
  ScriptConversion conversion = ScriptConversion::None;  // "convert=s2t|t2s"

  bool operator==(const ReadingChoices&) const = default;
};

// The choices the rules carry; a value this version does not read counts as the default.
ReadingChoices readingChoices(const RuleSet& rules);

// The rules with these choices; every other field and extension line stays as it was.
void setReadingChoices(RuleSet& rules, const ReadingChoices& choices);

// The rule-file keys of the choices.
const std::vector<std::string>& readingKeys();

// True when every extension line the codec left unread is one of the choices: an import that
// warned only about these has nothing to warn about.
bool onlyReadingLinesUnread(const RuleSet& rules);

}  // namespace ravelkin
