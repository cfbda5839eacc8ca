#include "app/reading.h"

#include <algorithm>
#include <optional>

namespace ravelkin {
namespace {

constexpr const char* kText = "text-mode";
constexpr const char* kSpacing = "blank-lines";
constexpr const char* kFormat = "format";
constexpr const char* kKeepBoilerplate = "keep-boilerplate";
constexpr const char* kConvert = "convert";

// The key of an extension line, or empty when the line has no '='.
std::string keyOf(const Text& line) {
  const size_t equals = line.find('=');
  return equals == Text::npos ? std::string() : line.substr(0, equals);
}

// The rule codec keeps the extension lines it does not read among the unknown lines, written
// back as they were; the choices live there.

// The decoded value of the last line with this key (a later line overrides an earlier one, as
// for every single-valued extension).
std::optional<std::string> valueOf(const RuleSet& rules, const char* key) {
  std::optional<std::string> value;
  for (const Text& line : rules.unknownLines) {
    if (keyOf(line) == key) value = percentDecode(line.substr(line.find('=') + 1));
  }
  return value;
}

std::string conversionName(ScriptConversion c) {
  switch (c) {
    case ScriptConversion::SimplifiedToTraditional:
      return "s2t";
    case ScriptConversion::TraditionalToSimplified:
      return "t2s";
    case ScriptConversion::None:
      break;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& readingKeys() {
  static const std::vector<std::string> keys{kText, kSpacing, kFormat, kKeepBoilerplate, kConvert};
  return keys;
}

ReadingChoices readingChoices(const RuleSet& rules) {
  ReadingChoices c;
  c.readable = valueOf(rules, kText) == "readable";
  c.blankLineBetweenParagraphs = valueOf(rules, kSpacing) == "1";
  if (auto name = valueOf(rules, kFormat)) c.format = bookFormatFromName(*name).value_or(c.format);
  c.keepBoilerplate = valueOf(rules, kKeepBoilerplate) == "1";
  if (auto name = valueOf(rules, kConvert)) {
    c.conversion = scriptConversionFromName(*name).value_or(c.conversion);
  }
  return c;
}

void setReadingChoices(RuleSet& rules, const ReadingChoices& choices) {
  std::vector<Text>& lines = rules.unknownLines;
  const auto& keys = readingKeys();
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&](const Text& line) {
                               return std::find(keys.begin(), keys.end(), keyOf(line)) !=
                                      keys.end();
                             }),
              lines.end());
  const auto add = [&](const char* key, const std::string& value) {
    lines.push_back(std::string(key) + "=" + percentEncode(value, true));
  };
  if (choices.readable) add(kText, "readable");
  if (choices.blankLineBetweenParagraphs) add(kSpacing, "1");
  if (choices.format != BookFormat::Txt) add(kFormat, std::string(bookFormatName(choices.format)));
  if (choices.keepBoilerplate) add(kKeepBoilerplate, "1");
  if (choices.conversion != ScriptConversion::None)
    add(kConvert, conversionName(choices.conversion));
}

bool onlyReadingLinesUnread(const RuleSet& rules) {
  const auto& keys = readingKeys();
  return std::all_of(rules.unknownLines.begin(), rules.unknownLines.end(), [&](const Text& line) {
    return std::find(keys.begin(), keys.end(), keyOf(line)) != keys.end();
  });
}

}  // namespace ravelkin
