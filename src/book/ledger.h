// The ledger of a book: an SQLite database beside the book that remembers every chapter the book
// holds (keyed by its absolute URL), chapters fetched but not yet in the book, the layout of the
// book file (which chapter's record comes where) with the file's committed size and check value,
// the failures of the last run and the book's rule set. The book file itself stays the plain
// concatenation of records; the ledger is what lets a later run add only what is new.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "book/sqlite.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

struct LedgerError {
  enum class Kind {
    Missing,     // no ledger at that path (opening without creating)
    Unreadable,  // not a database, truncated, corrupt, or locked by a foreign program
    Newer,       // written by a newer version of this program
    Write,       // a change could not be stored
  };
  Kind kind = Kind::Unreadable;
  Text message;  // Chinese, naming the ledger file
};

template <typename T>
using LedgerResult = tl::expected<T, LedgerError>;

// FNV-1a, 64 bits: the check value of the book file and of each record. It can be carried on over
// appended bytes, which is what lets an append update the book's value without reading it again.
inline constexpr std::uint64_t kCheckSeed = 14695981039346656037ull;
std::uint64_t checkValue(std::string_view bytes, std::uint64_t seed = kCheckSeed);

// A chapter as the ledger keeps it.
struct LedgerChapter {
  Text url;           // absolute URL: the key
  int position = 0;   // zero-based row in the catalogue when last seen
  Text title;
  std::optional<Text> raw;  // bytes between the markers before clean-up; none when adopted
  Text text;                // the record written to the book: title CR LF body CR LF
  long long fetched = 0;    // seconds since the epoch; 0 when not fetched by this program
  bool placeholder = false;  // a failed chapter merged as its title alone: to be fetched again
};

// What planning needs of a chapter, without its texts.
struct ChapterSummary {
  Text title;
  std::uint64_t check = 0;  // checkValue of its record
  long long size = 0;       // bytes of its record
  bool placeholder = false;
};

// One record of the book file, in file order.
struct BookEntry {
  Text url;
  std::uint64_t check = 0;  // of the record as written
  long long size = 0;
};

// What the ledger says the book file is.
struct BookMark {
  long long size = 0;
  std::uint64_t check = kCheckSeed;
};

// How a run groups the chapters it stores: a commit after this many, or once the oldest waiting
// chapter has waited this long. A chapter not yet committed when the process dies is fetched
// again by the next run; none is reported as stored before its commit.
inline constexpr size_t kChaptersPerCommit = 16;
inline constexpr std::chrono::milliseconds kCommitInterval{500};

struct LedgerFailure {
  Text url;
  int position = 0;
  Text title;
  Text reason;
};

class Ledger {
 public:
  enum class Open { Existing, CreateIfMissing, ReadOnly };
  // Opens (or creates) the ledger at path. A file that is not a ledger of this program, or of a
  // newer schema, gives an error naming the file and is left as it is.
  static LedgerResult<Ledger> open(const Text& path, Open how);

  const Text& path() const { return path_; }

  // The rule set stored with the book (the rule file's content), when one was stored.
  LedgerResult<std::optional<RuleSet>> rules();
  LedgerResult<void> setRules(const RuleSet& rules);

  // Small values the assembly keeps with the book (the boilerplate the book was written without,
  // what a book in another format was made from); none when never set.
  LedgerResult<std::optional<Text>> note(std::string_view key);
  LedgerResult<void> setNote(std::string_view key, std::string_view value);

  // The committed state of the book file; none until the ledger has taken charge of a book
  // (a new ledger beside an older book that has not been adopted yet).
  LedgerResult<std::optional<BookMark>> bookMark();
  // When the book last changed (seconds since the epoch), 0 when never.
  LedgerResult<long long> lastUpdate();

  // Every chapter the ledger holds, by URL, without texts.
  LedgerResult<std::unordered_map<Text, ChapterSummary>> chapters();
  // The record of one chapter, or none.
  LedgerResult<std::optional<Text>> record(const Text& url);
  // Stores a fetched chapter (replacing what was stored under its URL) and forgets its failure.
  LedgerResult<void> putChapter(const LedgerChapter& chapter);
  // Stores several fetched chapters in one transaction: all of them or none. A transaction has
  // a fixed cost in pages and locks rewritten whatever it holds, so a run commits its chapters
  // in small groups (kChaptersPerCommit, or what finished within kCommitInterval).
  LedgerResult<void> putChapters(const std::vector<LedgerChapter>& chapters);
  // A known chapter's new title: its record becomes title CR LF body CR LF with the body kept.
  LedgerResult<void> retitle(const Text& url, const Text& title, int position);

  LedgerResult<void> putFailure(const LedgerFailure& failure);
  LedgerResult<std::vector<LedgerFailure>> failures();

  // One snapshot for many reads (the records of a whole book): one read lock instead of one per
  // record. Reads go on as usual while it lives; it must end before the next change.
  LedgerResult<sqlite::Transaction> reading();

  // The records of the book file in order.
  LedgerResult<std::vector<BookEntry>> bookLayout();
  // Records that the book file now holds `layout` (replacing it) and is `mark`. With keep > 0
  // the first keep entries are left as they are and only the rest is written.
  LedgerResult<void> commitBook(const std::vector<BookEntry>& layout, size_t keep,
                                const BookMark& mark);
  // Adopts records found in an existing book: chapters and layout in one step.
  LedgerResult<void> adopt(const std::vector<LedgerChapter>& chapters,
                           const std::vector<BookEntry>& layout, const BookMark& mark);

 private:
  Ledger(sqlite::Database db, Text path) : db_(std::move(db)), path_(std::move(path)) {}
  LedgerError error(LedgerError::Kind kind, const sqlite::Failure& f) const;
  LedgerResult<void> setMeta(const char* key, std::string_view value);
  LedgerResult<std::optional<Text>> meta(const char* key);
  LedgerResult<void> store(const LedgerChapter& chapter);
  LedgerResult<void> writeLayout(const std::vector<BookEntry>& layout, size_t keep,
                                 const BookMark& mark);

  sqlite::Database db_;
  Text path_;
  // Prepared once: these run for every chapter.
  std::optional<sqlite::Statement> put_, forget_, record_;
};

}  // namespace ravelkin
