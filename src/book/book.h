// Where a novel's files live, and the chapter and book files themselves.
#pragma once

#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "text/text.h"

namespace ravelkin {

// The novel name made fit to be one file name: '/', '\', control characters, bytes that do not
// form a whole character (a byte of 0x80 or above not followed by a valid second byte) and the
// names "." and ".." are replaced by '_', so a shared rule file can never write outside the
// output root, whether the name is read byte by byte or character by character.
Text safeNovelName(const Text& name);

// The folders and files of one novel under an output root.
struct BookPaths {
  Text root;  // the output root, ending in '/'
  Text name;  // the novel name, already made safe

  Text folder() const { return root + name + "/"; }
  Text chapterFile(int row) const { return folder() + numberToText(row) + ".txt"; }
  Text bookFile() const { return folder() + name + ".txt"; }
  Text ruleFile() const { return root + name + ".zjp"; }
  Text journalFile() const { return folder() + ".assembling"; }
  // The ledger (and SQLite's "-wal" and "-shm" files beside it), the run lock, the book being
  // rebuilt: fixed short names that no novel name and no chapter file can take.
  Text ledgerFile() const { return folder() + "ledger.db"; }
  Text lockFile() const { return folder() + ".lock"; }
  Text rebuildFile() const { return folder() + ".book.tmp"; }
  // Where a book that cannot be adopted is kept: "<name>（旧）.txt", then "（旧2）" and so on.
  Text keptBookFile(int n) const;
  // The old per-row chapter file of row r, unless that path is the book itself (a novel named
  // by a number): such a row has no chapter file.
  std::optional<Text> oldChapterFile(int row) const;
};

// Empty when every file a run writes for this book (folder, book, temporaries, ledger, rule file
// and its temporary, a kept old book) has a name the file system under the root accepts;
// otherwise why not, naming the longest offender.
Text checkFileNames(const BookPaths& paths);

// One run per book folder: an exclusive lock on a file in the folder, held by the process that
// runs (a crash releases it). Moving the lock moves the hold; destroying it releases the folder.
class BookLock {
 public:
  // Takes the lock without waiting; the error says that another run is writing this book.
  static tl::expected<BookLock, Text> acquire(const BookPaths& paths);
  BookLock(BookLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BookLock& operator=(BookLock&& other) noexcept;
  ~BookLock();

 private:
  explicit BookLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Appends chapterText and CR LF to the chapter file of the row, making the folder when missing.
// A new chapter file appears whole or not at all; false (with why) when it could not be written.
bool appendChapterFile(const BookPaths& paths, int row, const Text& chapterText, Text* why);

struct AssemblyResult {
  int merged = 0;  // chapter files appended to the book and removed
  Text error;      // empty on success
};

// Appends the chapter files of rows 0..count-1, in order and each followed by CR LF, to the book
// file (created when missing; what it held before is never touched), then deletes them. A missing
// chapter file adds a lone CR LF. All or nothing: when a chapter cannot be read or appended, the
// book is cut back to what it held before and every chapter file stays. A journal beside the book
// lets finishAssembly complete or undo an assembly that was killed half-way. count 0 creates
// nothing.
AssemblyResult assembleBook(const BookPaths& paths, int count);

// Completes (chapters appended: delete their files) or undoes (cut the book back) an assembly
// that did not finish; does nothing when none was interrupted. Runs before a run looks at the
// chapter files, so that no chapter is ever in the book twice or lost.
void finishAssembly(const BookPaths& paths);

}  // namespace ravelkin
