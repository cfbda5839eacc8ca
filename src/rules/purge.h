// Purge rules: texts removed from every chapter body (and, when the rules ask, from titles), so
// that a site's ad sentences do not end up in the book.
#pragma once

#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "text/text.h"

namespace ravelkin {

// A rule that removes more than this share of a chapter's text marks the chapter with a warning:
// a careless rule must never silently eat a chapter.
inline constexpr double kPurgeWarningShare = 0.30;

struct PurgeError {
  size_t rule = 0;    // which rule (0-based)
  int position = 0;   // 1-based character position in the rule's pattern; 0 when none applies
  Text message;       // names the rule and the position
};

struct PurgeResult {
  Text text;                // what is left
  std::vector<int> hits;    // how many times each rule matched, in rule order
  int heaviestRule = -1;    // the rule that removed the largest share, -1 when none removed any
  double heaviestShare = 0;  // the share of the text (in UTF-8 bytes) it removed, 0..1
  bool warning = false;     // heaviestShare is above kPurgeWarningShare
};

// Compiled purge rules. A rule is a regular expression (case-insensitive, multi-line, as every
// pattern of the rules), or plain text matched exactly when written "text:...". Empty rules are
// kept (so hit counts line up with the rules as written) and match nothing.
class Purger {
 public:
  Purger();
  ~Purger();
  Purger(const Purger&);
  Purger& operator=(const Purger&);
  Purger(Purger&&) noexcept;
  Purger& operator=(Purger&&) noexcept;

  static tl::expected<Purger, PurgeError> compile(const std::vector<Text>& rules);

  bool empty() const;
  size_t size() const;

  // Removes every match of every rule, rule after rule, from text. Safe from several threads.
  PurgeResult apply(const Text& text) const;

 private:
  struct Rules;
  std::shared_ptr<const Rules> rules_;
};

}  // namespace ravelkin
