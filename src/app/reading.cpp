/*
 * Converts between the reader-choice fields of a rule set and the ReadingChoices the menus use.
 * readingChoices reads the fields, falling back to a field's default when its stored name is not
 * recognised. setReadingChoices writes them back and stores each default as the empty text.
 */
#include "app/reading.h"

namespace ravelkin {

ReadingChoices readingChoices(const RuleSet& rules) {
  ReadingChoices c;
  c.readable = textModeOf(rules) == TextMode::Readable;
  c.blankLineBetweenParagraphs = rules.blankLines;
  // value_or(c.format) keeps the Txt default when bookFormatFromName finds no format for the
  // stored name.
  c.format = bookFormatFromName(rules.outputFormat).value_or(c.format);
  c.keepBoilerplate = rules.keepBoilerplate;
  c.conversion = scriptConversionFromName(rules.conversion).value_or(c.conversion);
  return c;
}

void setReadingChoices(RuleSet& rules, const ReadingChoices& choices) {
  // Defaults are stored as the empty text, which is what keeps a default rule set six lines.
  rules.textMode = choices.readable ? "readable" : "";
  rules.blankLines = choices.blankLineBetweenParagraphs;
  rules.outputFormat =
      choices.format == BookFormat::Txt ? Text() : Text(bookFormatName(choices.format));
  rules.keepBoilerplate = choices.keepBoilerplate;
  switch (choices.conversion) {
    case ScriptConversion::SimplifiedToTraditional:
      rules.conversion = "s2t";
      break;
    case ScriptConversion::TraditionalToSimplified:
      rules.conversion = "t2s";
      break;
    case ScriptConversion::None:
      rules.conversion.clear();
      break;
  }
}

}  // namespace ravelkin
