// Following a serial: how the book file and its ledger are kept in step. The book is always the
// records of its chapters in catalogue order, each followed by CR LF, byte for byte what one
// fresh download of the catalogue gives (plus chapters the site has dropped, kept where they
// were). New chapters at the end are appended; any other change renders the whole book from the
// ledger into a temporary file that is renamed over the old one.
//
// Crash safety rests on one order of steps: the book file is written first (appended, or the
// temporary file made whole), then the ledger commits the new layout with the book's size and
// check value, then (for a rebuild) the temporary file is renamed. settleBook, run before
// anything else, finds where an interrupted run stopped and completes or undoes it.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "book/book.h"
#include "book/ledger.h"

namespace ravelkin {

// A row of the current catalogue.
struct CatalogueEntry {
  Text title;
  Text url;
};

// What settleBook did, for the run to tell: empty when the book and the ledger already agreed.
struct Settlement {
  int adopted = 0;  // records of a book made before its ledger, now counted as in the book
  Text keptAs;      // where a book that could not be adopted (or did not agree) was moved
  bool repaired = false;  // an interrupted append was cut back or a rebuild completed
};

// Brings book and ledger into agreement. A ledger that never held the book adopts it: the
// book's records are matched in order against the catalogue titles; when they do not match,
// the book is moved to keptBookFile and a new one begins. A book longer than the ledger says
// (an append that was not committed) is cut back; a pending rebuild is renamed into place; a
// book that disagrees otherwise is moved aside and rendered again from the ledger.
LedgerResult<Settlement> settleBook(Ledger& ledger, const BookPaths& paths,
                                    const std::vector<CatalogueEntry>& catalogue);

// Moves the chapter files an older version left (row r in "<r>.txt") into the ledger when the
// file is the record of that row's chapter (it begins with the row's title line) and the chapter
// is not known yet; such files are then deleted. Files that do not fit stay as they are.
// Returns how many were taken.
LedgerResult<int> importChapterFiles(Ledger& ledger, const BookPaths& paths,
                                     const std::vector<CatalogueEntry>& catalogue);

// The chapters whose catalogue title changed get the new title in their record. Returns how
// many changed.
LedgerResult<int> applyTitles(Ledger& ledger, const std::vector<CatalogueEntry>& catalogue,
                              std::unordered_map<Text, ChapterSummary>& chapters);

struct BookPlan {
  std::vector<BookEntry> layout;  // the book as it must be
  size_t keep = 0;                // leading records of the current book that stay as they are
  bool rebuild = false;           // something before the end changed: render the whole book
  int added = 0;                  // chapters not in the book before
  std::vector<Text> vanished;     // titles of chapters the catalogue no longer lists (kept)
  bool unchanged() const { return !rebuild && keep == layout.size(); }
};

// The book the catalogue calls for, given what the ledger holds (every catalogue row must have
// a chapter in `chapters`) and the current layout. Pure: touches no file.
BookPlan planBook(const std::vector<CatalogueEntry>& catalogue,
                  const std::unordered_map<Text, ChapterSummary>& chapters,
                  const std::vector<BookEntry>& current);

// What the book file holds for a ledger record, when that is not the record itself (readable
// text without boilerplate, converted script). The plan's check values must then be those of the
// transformed records.
using RecordTransform = std::function<Text(const Text& record)>;

// Makes the book file what the plan says and commits it in the ledger: appends the new records
// when only the end changed, renders the whole book otherwise.
LedgerResult<void> writeBook(Ledger& ledger, const BookPaths& paths, const BookPlan& plan,
                             const RecordTransform& transform = {});

// Renders the layout from the ledger into paths.rebuildFile(), commits it and renames it over the
// book. The book file is never half-written: it is the old book or the new one.
LedgerResult<void> renderBook(Ledger& ledger, const BookPaths& paths,
                              const std::vector<BookEntry>& layout,
                              const RecordTransform& transform = {});

// A ledger made anew for an existing book (the old one unreadable): the book's records are
// matched against the catalogue as when adopting. The unreadable ledger is moved to
// "<ledger>.broken". Returns the settlement of the new ledger.
LedgerResult<Settlement> rebuildLedger(const BookPaths& paths,
                                       const std::vector<CatalogueEntry>& catalogue);

}  // namespace ravelkin
