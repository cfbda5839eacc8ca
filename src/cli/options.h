// The command line of ravelkin-cli, parsed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/rulefile.h"

namespace ravelkin::cli {

enum class Command { Chapters, Download, Export, Status, Update, Preview, Suggest, Help };

struct Options {
  Command command = Command::Help;
  bool help = false;  // --help after a command
  std::optional<std::string> ruleFile;
  // Rule options as given (UTF-8); each overrides the rule file's field.
  std::optional<std::string> url, pattern, prefix, start, end, name;
  // Extension rule options (UTF-8). A repeatable option given at least once replaces the rule
  // file's list; a flag can only switch its extension on.
  std::optional<std::string> nextPage, tocNextPage, listSelector, bodySelector;
  bool resolveLinks = false;
  bool purgeTitles = false;
  std::vector<std::string> purge;
  std::vector<std::string> headers;
  // The reader's choices: --text, --format, --convert (checked names), --blank-lines and
  // --keep-boilerplate. "exact" and "txt" are the defaults and leave the field empty.
  std::optional<std::string> textMode, outputFormat, conversion;
  bool blankLines = false;
  bool keepBoilerplate = false;
  std::optional<std::string> outputRoot;
  bool mergeAnyway = false;
  bool acceptShort = false;             // download, update: keep chapters that look like block pages
  std::optional<std::string> cookies;   // a Netscape cookies.txt whose cookies requests carry
  bool rebuildLedger = false;  // download: make the book's ledger anew from the book
  bool offline = false;        // status: no catalogue fetch
  // status: one rule file or book folder; update: book folders (the rule file slot is unused);
  // suggest: the catalogue URL.
  std::vector<std::string> targets;
  std::optional<std::string> chapter;     // preview: the row whose chapter is shown (1-based)
  std::optional<std::string> outputFile;  // suggest: write the proposal as this rule file
};

// Parses argv; on a usage error returns nothing and sets error (UTF-8).
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

// The usage text of a command, or of the tool as a whole for Command::Help (UTF-8).
std::string usage(Command command);

// The rules the options give: the rule file's fields (when one is named) overridden by the rule
// options, converted from UTF-8 to the system's text.
RuleSet applyRuleOptions(const Options& options, const RuleSet& fromFile);

}  // namespace ravelkin::cli
