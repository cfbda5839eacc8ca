// The rules checked as a whole before anything is fetched: every pattern, selector, purge rule
// and header line of a rule set, with a message that names the field and the position.
#pragma once

#include <tl/expected.hpp>

#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

struct RuleCheckError {
  enum class Field {
    NextPage, TocNextPage, ListSelector, BodySelector, Purge, Header, TextMode, OutputFormat,
    Conversion
  };
  Field field = Field::NextPage;
  int position = 0;  // 1-based character position in the field's text (or the rule's), 0 if none
  Text message;      // "规则“…”有误：…", the system's text
};

// Compiles every extension in use. A rule set without extensions always passes (the six
// classic fields keep their quiet failure values: an invalid chapter pattern is reported when
// the catalogue is read, as before).
tl::expected<void, RuleCheckError> checkRules(const RuleSet& rules);

}  // namespace ravelkin
