#include "book/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_set>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

Text u(const char* utf8) { return utf8ToText(utf8); }

LedgerError bookError(const Text& path, int code) {
  return {LedgerError::Kind::Write,
          u("书籍写入失败：") + path + u("：") + utf8ToText(std::strerror(code))};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes records through a buffer, keeping the size and check value of what went out.
class RecordWriter {
 public:
  RecordWriter(int fd, BookMark start) : fd_(fd), mark_(start) { buffer_.reserve(kBuffer); }
  bool add(std::string_view record) {
    for (std::string_view part : {record, std::string_view("\r\n")}) {
      mark_.check = checkValue(part, mark_.check);
      mark_.size += static_cast<long long>(part.size());
      buffer_.append(part);
    }
    return buffer_.size() < kBuffer || flush();
  }
  bool flush() {
    const bool ok = writeAll(fd_, buffer_);
    buffer_.clear();
    return ok;
  }
  const BookMark& mark() const { return mark_; }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  int fd_;
  BookMark mark_;
  std::string buffer_;
};

// The check value of the first `limit` bytes of a file (all of it when limit < 0), or none when
// it cannot be read or is shorter.
std::optional<std::uint64_t> checkFile(const Text& path, long long limit = -1) {
  Fd fd(::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::uint64_t check = kCheckSeed;
  std::string buf(1 << 20, '\0');
  long long left = limit < 0 ? (1LL << 62) : limit;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buf.data(),
                             static_cast<size_t>(std::min<long long>(left, (long long)buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    check = checkValue(std::string_view(buf.data(), static_cast<size_t>(n)), check);
    left -= n;
  }
  if (limit >= 0 && left > 0) return std::nullopt;
  return check;
}

bool renameFile(const Text& from, const Text& to) {
  return ::rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0;
}

// Moves the book out of the way under a name not yet taken; returns that name.
tl::expected<Text, LedgerError> keepAside(const BookPaths& paths) {
  for (int n = 1; n < 100; ++n) {
    const Text kept = paths.keptBookFile(n);
    if (fileExists(kept)) continue;
    if (!renameFile(paths.bookFile(), kept)) return tl::unexpected(bookError(kept, errno));
    return kept;
  }
  return tl::unexpected(bookError(paths.keptBookFile(99), EEXIST));
}

struct Adoption {
  std::vector<LedgerChapter> chapters;
  std::vector<BookEntry> layout;
};

// Reads a book as the records of catalogue rows in catalogue order (rows may be missing from
// the book, none may come twice or out of order). A record is the title line, the body, CR LF,
// and the book adds CR LF after it; bodies may hold line breaks, so a record ends only where an
// empty line is followed by the next row's title line, or by the end of the book. An empty line
// followed by any other catalogue title means the book does not match.
std::optional<Adoption> readRecords(const Bytes& book,
                                    const std::vector<CatalogueEntry>& catalogue) {
  std::unordered_map<std::string_view, std::vector<int>> rowsByTitle;
  for (size_t i = 0; i < catalogue.size(); ++i) {
    rowsByTitle[catalogue[i].title].push_back(static_cast<int>(i));
  }
  // The first row after `after` whose title is the line starting at p, or -1.
  auto rowAt = [&](size_t p, int after) -> int {
    const size_t e = book.find("\r\n", p);
    if (e == Bytes::npos) return -1;
    const auto it = rowsByTitle.find(std::string_view(book).substr(p, e - p));
    if (it == rowsByTitle.end()) return -1;
    const auto next = std::upper_bound(it->second.begin(), it->second.end(), after);
    return next == it->second.end() ? -1 : *next;
  };
  Adoption a;
  size_t p = 0;
  int last = -1;
  std::unordered_set<std::string_view> seen;
  while (p < book.size()) {
    const int row = rowAt(p, last);
    if (row < 0) return std::nullopt;
    const CatalogueEntry& entry = catalogue[static_cast<size_t>(row)];
    size_t x = book.find("\r\n\r\n", p + entry.title.size());
    size_t q = Bytes::npos;
    for (; x != Bytes::npos; x = book.find("\r\n\r\n", x + 1)) {
      const size_t end = x + 4;
      if (end == book.size() || rowAt(end, row) >= 0) {
        q = end;
        break;
      }
      // A catalogue title after an empty line that cannot come next (a chapter twice, or out
      // of order): the book is not the catalogue's records, whatever the bodies hold.
      if (rowAt(end, -1) >= 0) return std::nullopt;
    }
    if (q == Bytes::npos) return std::nullopt;
    if (!seen.insert(entry.url).second) return std::nullopt;  // one URL, one record
    const Text record = book.substr(p, q - 2 - p);
    a.chapters.push_back({entry.url, row, entry.title, std::nullopt, record, 0, false});
    a.layout.push_back({entry.url, checkValue(record), static_cast<long long>(record.size())});
    last = row;
    p = q;
  }
  return a;
}

LedgerResult<Settlement> adoptBook(Ledger& ledger, const BookPaths& paths,
                                   const std::vector<CatalogueEntry>& catalogue) {
  Settlement s;
  const long long size = fileSize(paths.bookFile());
  if (size > 0) {
    Bytes book;
    Text why;
    if (!readWholeFile(paths.bookFile(), book, &why)) {
      return tl::unexpected(LedgerError{LedgerError::Kind::Write,
                                        u("无法读取书籍：") + paths.bookFile() + u("：") + why});
    }
    if (std::optional<Adoption> a = readRecords(book, catalogue)) {
      const BookMark mark{static_cast<long long>(book.size()), checkValue(book)};
      if (auto ok = ledger.adopt(a->chapters, a->layout, mark); !ok) {
        return tl::unexpected(ok.error());
      }
      s.adopted = static_cast<int>(a->layout.size());
      return s;
    }
    auto kept = keepAside(paths);
    if (!kept) return tl::unexpected(kept.error());
    s.keptAs = *kept;
  }
  if (auto ok = ledger.commitBook({}, 0, BookMark{}); !ok) return tl::unexpected(ok.error());
  return s;
}

}  // namespace

LedgerResult<Settlement> settleBook(Ledger& ledger, const BookPaths& paths,
                                    const std::vector<CatalogueEntry>& catalogue) {
  auto marked = ledger.bookMark();
  if (!marked) return tl::unexpected(marked.error());
  if (!*marked) {
    deleteFile(paths.rebuildFile());
    return adoptBook(ledger, paths, catalogue);
  }
  const BookMark mark = **marked;
  Settlement s;
  const Text book = paths.bookFile();
  const Text temporary = paths.rebuildFile();
  if (fileExists(temporary)) {
    // A rebuild that was committed but not renamed is finished; one that was not committed is
    // dropped, and the book it would have replaced is still the committed one.
    if (fileSize(temporary) == mark.size && checkFile(temporary) == mark.check) {
      if (!renameFile(temporary, book)) return tl::unexpected(bookError(book, errno));
      s.repaired = true;
    } else {
      deleteFile(temporary);
    }
  }
  const long long size = std::max(fileSize(book), 0LL);
  if (size == mark.size) return s;
  if (size > mark.size && checkFile(book, mark.size) == mark.check) {
    // An append the ledger never committed: the chapters are still waiting in the ledger.
    if (!truncateFile(book, mark.size)) return tl::unexpected(bookError(book, errno));
    s.repaired = true;
    return s;
  }
  // Someone else changed the book: keep it, and write the book the ledger describes.
  if (size > 0) {
    auto kept = keepAside(paths);
    if (!kept) return tl::unexpected(kept.error());
    s.keptAs = *kept;
  }
  auto layout = ledger.bookLayout();
  if (!layout) return tl::unexpected(layout.error());
  if (auto ok = renderBook(ledger, paths, *layout); !ok) return tl::unexpected(ok.error());
  s.repaired = true;
  return s;
}

LedgerResult<int> importChapterFiles(Ledger& ledger, const BookPaths& paths,
                                     const std::vector<CatalogueEntry>& catalogue) {
  auto known = ledger.chapters();
  if (!known) return tl::unexpected(known.error());
  int taken = 0;
  for (size_t r = 0; r < catalogue.size(); ++r) {
    const std::optional<Text> file = paths.oldChapterFile(static_cast<int>(r));
    if (!file || fileSize(*file) < 0) continue;
    const CatalogueEntry& entry = catalogue[r];
    if (known->count(entry.url)) continue;
    Bytes content;
    if (!readWholeFile(*file, content, nullptr)) continue;
    // Rows may have moved since the file was written: only the record of this very chapter
    // (its title line first, a line end last) is taken.
    const Text head = entry.title + "\r\n";
    if (content.size() < head.size() + 2 || content.compare(0, head.size(), head) != 0 ||
        content.compare(content.size() - 2, 2, "\r\n") != 0) {
      continue;
    }
    LedgerChapter c{entry.url, static_cast<int>(r), entry.title, std::nullopt, content,
                    static_cast<long long>(std::time(nullptr)), false};
    if (auto ok = ledger.putChapter(c); !ok) return tl::unexpected(ok.error());
    (*known)[entry.url] = {};
    deleteFile(*file);
    ++taken;
  }
  return taken;
}

LedgerResult<int> applyTitles(Ledger& ledger, const std::vector<CatalogueEntry>& catalogue,
                              std::unordered_map<Text, ChapterSummary>& chapters) {
  int changed = 0;
  std::unordered_set<std::string_view> done;
  for (size_t r = 0; r < catalogue.size(); ++r) {
    const CatalogueEntry& e = catalogue[r];
    const auto it = chapters.find(e.url);
    if (it == chapters.end() || it->second.title == e.title || !done.insert(e.url).second) {
      continue;
    }
    if (auto ok = ledger.retitle(e.url, e.title, static_cast<int>(r)); !ok) {
      return tl::unexpected(ok.error());
    }
    ++changed;
  }
  if (changed > 0) {
    auto fresh = ledger.chapters();
    if (!fresh) return tl::unexpected(fresh.error());
    chapters.swap(*fresh);
  }
  return changed;
}

BookPlan planBook(const std::vector<CatalogueEntry>& catalogue,
                  const std::unordered_map<Text, ChapterSummary>& chapters,
                  const std::vector<BookEntry>& current) {
  BookPlan plan;
  // One table for every URL the catalogue lists, telling whether the book holds it (the only
  // per-row table: planning a catalogue of thousands keeps its memory small).
  std::unordered_map<std::string_view, bool> listed;
  listed.reserve(catalogue.size());
  for (const CatalogueEntry& e : catalogue) listed.emplace(e.url, false);
  // A chapter the site dropped stays after the chapter it followed in the book.
  std::vector<BookEntry> leading;
  std::unordered_map<std::string_view, std::vector<const BookEntry*>> following;
  const BookEntry* anchor = nullptr;
  for (const BookEntry& e : current) {
    if (const auto l = listed.find(e.url); l != listed.end()) {
      l->second = true;
      anchor = &e;
      continue;
    }
    if (anchor) {
      following[anchor->url].push_back(&e);
    } else {
      leading.push_back(e);
    }
    const auto c = chapters.find(e.url);
    plan.vanished.push_back(c != chapters.end() ? c->second.title : e.url);
  }
  plan.layout.reserve(catalogue.size() + plan.vanished.size());
  plan.layout = leading;
  for (const CatalogueEntry& e : catalogue) {
    const auto c = chapters.find(e.url);
    if (c == chapters.end()) continue;
    plan.layout.push_back({e.url, c->second.check, c->second.size});
    // Counted once, however often the catalogue lists it: the entry goes once counted.
    if (const auto l = listed.find(e.url); l != listed.end()) {
      if (!l->second) ++plan.added;
      listed.erase(l);
    }
    if (const auto f = following.find(e.url); f != following.end()) {
      for (const BookEntry* v : f->second) plan.layout.push_back(*v);
      following.erase(f);
    }
  }
  while (plan.keep < current.size() && plan.keep < plan.layout.size() &&
         current[plan.keep].url == plan.layout[plan.keep].url &&
         current[plan.keep].check == plan.layout[plan.keep].check) {
    ++plan.keep;
  }
  plan.rebuild = plan.keep < current.size();
  return plan;
}

LedgerResult<void> renderBook(Ledger& ledger, const BookPaths& paths,
                              const std::vector<BookEntry>& layout,
                              const RecordTransform& transform) {
  const Text temporary = paths.rebuildFile();
  Fd fd(::open(nativePath(temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tl::unexpected(bookError(temporary, errno));
  RecordWriter out(fd.get(), BookMark{});
  auto fail = [&](int code) {
    deleteFile(temporary);
    return tl::unexpected(bookError(temporary, code));
  };
  {
    auto reading = ledger.reading();
    if (!reading) {
      deleteFile(temporary);
      return tl::unexpected(reading.error());
    }
    for (const BookEntry& e : layout) {
      auto record = ledger.record(e.url);
      if (!record) {
        deleteFile(temporary);
        return tl::unexpected(record.error());
      }
      if (!*record) return fail(ENOENT);
      if (!out.add(transform ? transform(**record) : **record)) return fail(errno);
    }
  }
  if (!out.flush() || ::fdatasync(fd.get()) != 0 || !fd.close()) return fail(errno);
  // Committed first: from here a crash leaves a temporary file that matches the ledger, and
  // settleBook renames it into place.
  if (auto ok = ledger.commitBook(layout, 0, out.mark()); !ok) {
    deleteFile(temporary);
    return ok;
  }
  if (!renameFile(temporary, paths.bookFile())) return tl::unexpected(bookError(temporary, errno));
  return {};
}

LedgerResult<void> writeBook(Ledger& ledger, const BookPaths& paths, const BookPlan& plan,
                             const RecordTransform& transform) {
  if (plan.rebuild) return renderBook(ledger, paths, plan.layout, transform);
  if (plan.unchanged()) return {};
  auto marked = ledger.bookMark();
  if (!marked) return tl::unexpected(marked.error());
  const BookMark mark = marked->value_or(BookMark{});
  const Text book = paths.bookFile();
  Fd fd(::open(nativePath(book).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tl::unexpected(bookError(book, errno));
  RecordWriter out(fd.get(), mark);
  auto fail = [&](int code) {
    // Not committed: the book goes back to what the ledger says it is.
    std::ignore = ::ftruncate(fd.get(), mark.size);
    return tl::unexpected(bookError(book, code));
  };
  {
    // One snapshot for all the records, ended before the ledger commits the new layout.
    auto reading = ledger.reading();
    if (!reading) {
      std::ignore = ::ftruncate(fd.get(), mark.size);
      return tl::unexpected(reading.error());
    }
    for (size_t i = plan.keep; i < plan.layout.size(); ++i) {
      auto record = ledger.record(plan.layout[i].url);
      if (!record) {
        std::ignore = ::ftruncate(fd.get(), mark.size);
        return tl::unexpected(record.error());
      }
      if (!*record) return fail(ENOENT);
      if (!out.add(transform ? transform(**record) : **record)) return fail(errno);
    }
  }
  if (!out.flush()) return fail(errno);
  if (!fd.close()) return tl::unexpected(bookError(book, errno));
  if (auto ok = ledger.commitBook(plan.layout, plan.keep, out.mark()); !ok) {
    std::ignore = truncateFile(book, mark.size);
    return ok;
  }
  return {};
}

LedgerResult<Settlement> rebuildLedger(const BookPaths& paths,
                                       const std::vector<CatalogueEntry>& catalogue) {
  const Text ledgerPath = paths.ledgerFile();
  if (fileExists(ledgerPath)) {
    const Text broken = ledgerPath + ".broken";
    for (const char* side : {"-wal", "-shm"}) {
      deleteFile(broken + side);
      std::ignore = renameFile(ledgerPath + side, broken + side);
    }
    if (!renameFile(ledgerPath, broken)) return tl::unexpected(bookError(broken, errno));
  }
  auto ledger = Ledger::open(ledgerPath, Ledger::Open::CreateIfMissing);
  if (!ledger) return tl::unexpected(ledger.error());
  deleteFile(paths.rebuildFile());
  return settleBook(*ledger, paths, catalogue);
}

}  // namespace ravelkin
