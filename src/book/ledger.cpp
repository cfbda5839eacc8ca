/*
 * Keeps the ledger, an SQLite database with four tables: chapters (fetched fragment and record
 * text per URL), book (the book file's layout as ordered rows with check value and size), meta
 * (book size and check, update time, rules, notes) and failures (chapters that could not be
 * fetched). open makes a new ledger whole under another name before renaming it into place,
 * refuses files with a foreign application id or a newer schema, and for writing switches to WAL
 * and upgrades older schemas. The methods that stop at the first failure and return it as a
 * LedgerError are store, retitle and writeLayout, and they open no transaction themselves;
 * putChapter, putChapters, commitBook and adopt wrap their writes in one transaction each. The
 * statements for record and store are prepared on first use and kept for later calls.
 */
#include "book/ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

// "RVLK": marks a database as this program's ledger.
constexpr long long kApplicationId = 0x52564C4B;
// Compared with the file's user_version: a higher one is refused as Newer, a lower one is brought
// up by running kSchema again.
constexpr long long kSchemaVersion = 1;
constexpr long long kNewPageSize = 65536;

// Every statement uses IF NOT EXISTS, so the same script both creates a new ledger and completes
// an older one during an upgrade.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS chapters(
  url BLOB PRIMARY KEY,
  position INTEGER NOT NULL,
  title BLOB NOT NULL,
  check_value INTEGER NOT NULL,
  size INTEGER NOT NULL,
  fetched INTEGER NOT NULL,
  placeholder INTEGER NOT NULL DEFAULT 0,
  raw BLOB,
  text BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS chapter_summaries
  ON chapters(url, title, check_value, size, placeholder);
CREATE TABLE IF NOT EXISTS book(
  seq INTEGER PRIMARY KEY,
  url BLOB NOT NULL,
  check_value INTEGER NOT NULL,
  size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS failures(
  url BLOB PRIMARY KEY,
  position INTEGER NOT NULL,
  title BLOB NOT NULL,
  reason BLOB NOT NULL);
)sql";

// Seconds since the epoch, stored as the "updated" meta value by writeLayout.
long long now() { return static_cast<long long>(std::time(nullptr)); }

// Turns a UTF-8 literal into Text so the messages below can be joined with paths.
Text u(const char* utf8) { return utf8ToText(utf8); }

}  // namespace

// FNV-1a style: each byte is XORed into the hash, which is then multiplied by the 64-bit FNV
// prime. Empty input returns the seed unchanged, and passing one part's result as the seed of the
// next gives the value of the two parts joined, so a book's check can be extended record by
// record.
std::uint64_t checkValue(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Write errors get the write prefix; every other kind gets the unreadable prefix, followed by the
// ledger path and SQLite's message.
LedgerError Ledger::error(LedgerError::Kind kind, const sqlite::Failure& f) const {
  const Text what = kind == LedgerError::Kind::Write ? u("账本写入失败：") : u("账本无法读取：");
  return {kind, what + path_ + u("：") + utf8ToText(f.message)};
}

// A negative fileSize means no file; that is an error unless the caller asked to create one.
LedgerResult<Ledger> Ledger::open(const Text& path, Open how) {
  const long long size = fileSize(path);
  if (size < 0 && how != Open::CreateIfMissing) {
    return tl::unexpected(LedgerError{LedgerError::Kind::Missing, u("没有账本：") + path});
  }
  auto unreadable = [&](const Text& why) {
    return tl::unexpected(LedgerError{LedgerError::Kind::Unreadable,
                                      u("账本无法读取：") + path + u("：") + why});
  };
  if (size < 0) {
    // Made whole under another name and renamed into place: a ledger file is never half made,
    // so an empty or foreign file at this path is always worth reporting.
    const Text made = path + ".new";
    // Leftovers of an earlier interrupted attempt are removed, including SQLite's side files, so a
    // stale log or journal is not applied to the fresh database.
    for (const char* side : {"", "-wal", "-shm", "-journal"}) deleteFile(made + side);
    {
      // The enclosing block closes this database before the rename below.
      auto db = sqlite::Database::open(nativePath(made), sqlite::Database::Mode::ReadWriteCreate);
      if (!db) return unreadable(utf8ToText(db.error().message));
      // Pages of 64 KiB: a chapter (a raw fragment and a record of some 30 KB each) then takes
      // one or two pages instead of fifteen, and so do its log frames and checkpoint copies.
      // A ledger made before keeps the page size it has.
      const std::string setup = std::string("PRAGMA page_size=") + std::to_string(kNewPageSize) +
                                ";BEGIN;" + kSchema +
                                "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                ";COMMIT;";
      // page_size comes before BEGIN so it takes effect for the first page; tables, application id
      // and version commit together, so the file at `made` has all of them or the rename is never
      // reached.
      if (auto ok = db->exec(setup.c_str()); !ok) {
        return tl::unexpected(LedgerError{LedgerError::Kind::Write,
                                          u("账本写入失败：") + path + u("：") +
                                              utf8ToText(ok.error().message)});
      }
    }
    // After the rename, size is still negative, so the empty-file check is skipped and the new
    // file is opened below like any existing one.
    if (::rename(nativePath(made).c_str(), nativePath(path).c_str()) != 0) {
      return tl::unexpected(LedgerError{LedgerError::Kind::Write,
                                        u("账本写入失败：") + path + u("：") +
                                            utf8ToText(std::strerror(errno))});
    }
  }
  // An empty file is what is left of a ledger cut short, not a new ledger.
  if (size == 0) return unreadable(u("文件是空的"));
  auto db = sqlite::Database::open(nativePath(path), how == Open::ReadOnly
                                                         ? sqlite::Database::Mode::ReadOnly
                                                         : sqlite::Database::Mode::ReadWrite);
  if (!db) return unreadable(utf8ToText(db.error().message));
  Ledger ledger(std::move(*db), path);
  auto version = ledger.db_.prepare("PRAGMA user_version");
  auto app = ledger.db_.prepare("PRAGMA application_id");
  // Reports the error of whichever prepare failed; if version succeeded, app is the one that
  // failed.
  if (!version || !app) return unreadable(utf8ToText((version ? app : version).error().message));
  auto v = version->step();
  auto a = app->step();
  if (!v || !a) return unreadable(utf8ToText((v ? a : v).error().message));
  const long long schema = version->integer(0);
  const long long id = app->integer(0);
  // A statement left on a row keeps a read transaction open, and the journal mode cannot change.
  version->reset();
  app->reset();
  // Checked before the version, so a database of another program is reported as unreadable rather
  // than old or newer.
  if (id != kApplicationId) return unreadable(u("不是 Ravelkin 的账本"));
  if (schema > kSchemaVersion) {
    return tl::unexpected(LedgerError{LedgerError::Kind::Newer,
                                      u("账本由更新版本的软件写成：") + path +
                                          u("。请用最新版本软件！")});
  }
  // A read-only open returns before the journal mode, index or upgrade steps, so it never writes
  // to the file.
  if (how == Open::ReadOnly) return ledger;
  // WAL with NORMAL sync: a commit is in the log, safe from a killed process, at once, and
  // reaches the disk at the next checkpoint. A power cut can lose the last commits, never make
  // the ledger disagree with itself; the book file is appended first and the ledger commits its
  // new size after, so a lost commit leaves a book longer than the ledger says, which settleBook
  // cuts back, and the chapters it lost are only fetched again. Checkpoints come every 16 MiB of
  // log (whatever the page size), so the syncs stay rare.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto ok = ledger.db_.exec(sql); !ok) return unreadable(utf8ToText(ok.error().message));
  }
  {
    auto pageSize = ledger.db_.prepare("PRAGMA page_size");
    if (!pageSize) return unreadable(utf8ToText(pageSize.error().message));
    auto row = pageSize->step();
    if (!row) return unreadable(utf8ToText(row.error().message));
    // With no row the page size is taken as 4096, and it is never below 512. With 65536-byte pages
    // 16 MiB gives an autocheckpoint of 256 pages; with 4096-byte pages, 4096 pages.
    const long long bytes = *row ? std::max(pageSize->integer(0), 512LL) : 4096;
    pageSize->reset();
    const std::string sql = "PRAGMA wal_autocheckpoint=" + std::to_string((16LL << 20) / bytes);
    if (auto ok = ledger.db_.exec(sql.c_str()); !ok) {
      return unreadable(utf8ToText(ok.error().message));
    }
  }
  // The summaries of every chapter, read by every run, come from this small index rather than
  // from the rows, which hold the texts (a row of a ledger with 64 KiB pages is a page of its
  // own). Made once for a ledger that does not have it yet; an older version keeps it up too.
  if (auto ok = ledger.db_.exec(
          "CREATE INDEX IF NOT EXISTS chapter_summaries "
          "ON chapters(url, title, check_value, size, placeholder)");
      !ok) {
    // A failure here means the ledger could be read but not changed, so it is reported as a write
    // error.
    return tl::unexpected(ledger.error(LedgerError::Kind::Write, ok.error()));
  }
  // Upgrade of an older ledger: kSchema adds only what is missing, and the new user_version
  // commits in the same transaction, so a failed upgrade leaves the old version number and is
  // retried on the next open.
  if (schema < kSchemaVersion) {
    auto tx = sqlite::Transaction::begin(ledger.db_);
    if (!tx) return tl::unexpected(ledger.error(LedgerError::Kind::Write, tx.error()));
    const std::string setup = std::string(kSchema) +
                              "PRAGMA application_id=" + std::to_string(kApplicationId) +
                              ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (auto ok = ledger.db_.exec(setup.c_str()); !ok) {
      return tl::unexpected(ledger.error(LedgerError::Kind::Write, ok.error()));
    }
    if (auto ok = tx->commit(); !ok) {
      return tl::unexpected(ledger.error(LedgerError::Kind::Write, ok.error()));
    }
  }
  return ledger;
}

// INSERT OR REPLACE on the key: a key holds one value, and setting it again overwrites it.
LedgerResult<void> Ledger::setMeta(const char* key, std::string_view value) {
  auto s = db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Write, s.error()));
  s->bind(1, std::string_view(key)).bind(2, value);
  if (auto ok = s->run(); !ok) return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  return {};
}

// A missing key is an empty optional, not an error; the stored blob is returned as Text.
LedgerResult<std::optional<Text>> Ledger::meta(const char* key) {
  auto s = db_.prepare("SELECT value FROM meta WHERE key = ?");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
  s->bind(1, std::string_view(key));
  auto row = s->step();
  if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
  if (!*row) return std::optional<Text>();
  return std::optional<Text>(Text(s->blob(0)));
}

// Notes live in the meta table under "note:" keys, apart from the ledger's own entries.
LedgerResult<std::optional<Text>> Ledger::note(std::string_view key) {
  // The "note:" prefix keeps notes from colliding with the ledger's own keys such as "rules" or
  // "book_size".
  return meta(("note:" + std::string(key)).c_str());
}

LedgerResult<void> Ledger::setNote(std::string_view key, std::string_view value) {
  return setMeta(("note:" + std::string(key)).c_str(), value);
}

// No stored rules gives an empty optional; otherwise the stored rule file content is decoded.
LedgerResult<std::optional<RuleSet>> Ledger::rules() {
  auto content = meta("rules");
  if (!content) return tl::unexpected(content.error());
  if (!*content) return std::optional<RuleSet>();
  return decodeRuleFile(**content);
}

LedgerResult<void> Ledger::setRules(const RuleSet& rules) {
  // The rule file's own content, so that every field the rule file carries travels with the book.
  return setMeta("rules", encodeRuleFile(rules));
}

// Both keys are needed; if either is absent the ledger has no book mark. The check is stored as
// the decimal text of the unsigned value and read back with stoull.
LedgerResult<std::optional<BookMark>> Ledger::bookMark() {
  auto size = meta("book_size");
  if (!size) return tl::unexpected(size.error());
  auto check = meta("book_check");
  if (!check) return tl::unexpected(check.error());
  if (!*size || !*check) return std::optional<BookMark>();
  return std::optional<BookMark>(
      BookMark{std::stoll(**size), static_cast<std::uint64_t>(std::stoull(**check))});
}

// A ledger that never committed a book reports 0.
LedgerResult<long long> Ledger::lastUpdate() {
  auto at = meta("updated");
  if (!at) return tl::unexpected(at.error());
  return *at ? std::stoll(**at) : 0LL;
}

// Keyed by URL, which is the chapters table's primary key, so each chapter appears once.
LedgerResult<std::unordered_map<Text, ChapterSummary>> Ledger::chapters() {
  // SQLite reads them from the chapter_summaries index when the ledger has it.
  auto s = db_.prepare("SELECT url, title, check_value, size, placeholder FROM chapters");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
  std::unordered_map<Text, ChapterSummary> out;
  for (;;) {
    auto row = s->step();
    if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
    if (!*row) break;
    out.emplace(Text(s->blob(0)),
                ChapterSummary{Text(s->blob(1)), static_cast<std::uint64_t>(s->integer(2)),
                               s->integer(3), s->integer(4) != 0});
  }
  return out;
}

LedgerResult<std::optional<Text>> Ledger::record(const Text& url) {
  // Prepared once and kept in record_; each call binds, steps and resets it.
  if (!record_) {
    auto s = db_.prepare("SELECT text FROM chapters WHERE url = ?");
    if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
    record_ = std::move(*s);
  }
  record_->bind(1, url);
  auto row = record_->step();
  std::optional<Text> text;
  // The blob is copied into Text before the reset; the reset runs on failure too, so the cached
  // statement is ready for the next call.
  if (row && *row) text = Text(record_->blob(0));
  record_->reset();
  if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
  return text;
}

// Computes the check value and size from the record text itself. Runs inside the caller's
// transaction.
LedgerResult<void> Ledger::store(const LedgerChapter& c) {
  if (!put_) {
    auto put = db_.prepare(
        "INSERT OR REPLACE INTO chapters(url, position, title, check_value, size, fetched, "
        "placeholder, raw, text) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto forget = db_.prepare("DELETE FROM failures WHERE url = ?");
    if (!put || !forget) {
      return tl::unexpected(error(LedgerError::Kind::Write, (put ? forget : put).error()));
    }
    put_ = std::move(*put);
    forget_ = std::move(*forget);
  }
  put_->bind(1, c.url)
      .bind(2, static_cast<long long>(c.position))
      .bind(3, c.title)
      .bind(4, static_cast<long long>(checkValue(c.text)))
      .bind(5, static_cast<long long>(c.text.size()))
      .bind(6, c.fetched)
      .bind(7, static_cast<long long>(c.placeholder ? 1 : 0));
  // A chapter without a raw fragment stores NULL in raw.
  if (c.raw) {
    put_->bind(8, *c.raw);
  } else {
    put_->bindNull(8);
  }
  put_->bind(9, c.text);
  forget_->bind(1, c.url);
  // Storing a chapter also deletes its failures row, so a chapter that succeeds after failing
  // leaves the failure list; if the insert fails, the delete is not run.
  for (sqlite::Statement* s : {&*put_, &*forget_}) {
    if (auto ok = s->run(); !ok) return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  }
  return {};
}

// One chapter, one transaction: the chapter row and the removal of its failure commit together.
LedgerResult<void> Ledger::putChapter(const LedgerChapter& c) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return tl::unexpected(error(LedgerError::Kind::Write, tx.error()));
  if (auto ok = store(c); !ok) return ok;
  if (auto ok = tx->commit(); !ok) {
    return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  }
  return {};
}

LedgerResult<void> Ledger::putChapters(const std::vector<LedgerChapter>& chapters) {
  // An empty list returns at once without opening a transaction.
  if (chapters.empty()) return {};
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return tl::unexpected(error(LedgerError::Kind::Write, tx.error()));
  for (const LedgerChapter& c : chapters) {
    if (auto ok = store(c); !ok) return ok;
  }
  if (auto ok = tx->commit(); !ok) {
    return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  }
  return {};
}

// Only wraps the transaction's failure as an Unreadable ledger error.
LedgerResult<sqlite::Transaction> Ledger::reading() {
  auto tx = sqlite::Transaction::read(db_);
  if (!tx) return tl::unexpected(error(LedgerError::Kind::Unreadable, tx.error()));
  return std::move(*tx);
}

// A URL with no chapter row is not an error: nothing is changed. The position is updated along
// with the title.
LedgerResult<void> Ledger::retitle(const Text& url, const Text& title, int position) {
  auto s = db_.prepare("SELECT title, text FROM chapters WHERE url = ?");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
  s->bind(1, url);
  auto row = s->step();
  if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
  if (!*row) return {};
  const Text old(s->blob(0));
  const Text text(s->blob(1));
  s->reset();
  // The record is title CR LF body CR LF; only the title changes.
  const size_t head = old.size() + 2;
  // The old body sits between the old title line and the final CR LF. For title "Ch 1" (head 6)
  // and text "Ch 1\r\nabc\r\n" (11 bytes) the body is substr(6, 3) = "abc", and title "Chapter 1"
  // gives "Chapter 1\r\nabc\r\n". Text shorter than head + 2 gives an empty body.
  const Text body = text.size() >= head + 2 ? text.substr(head, text.size() - head - 2) : Text();
  const Text record = title + "\r\n" + body + "\r\n";
  auto put = db_.prepare(
      "UPDATE chapters SET title = ?, text = ?, check_value = ?, size = ?, position = ? "
      "WHERE url = ?");
  if (!put) return tl::unexpected(error(LedgerError::Kind::Write, put.error()));
  // Check value and size are recomputed from the new record, as store does.
  put->bind(1, title)
      .bind(2, record)
      .bind(3, static_cast<long long>(checkValue(record)))
      .bind(4, static_cast<long long>(record.size()))
      .bind(5, static_cast<long long>(position))
      .bind(6, url);
  if (auto ok = put->run(); !ok) return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  return {};
}

// One failure per URL: a later failure replaces the earlier reason and position.
LedgerResult<void> Ledger::putFailure(const LedgerFailure& f) {
  auto s = db_.prepare(
      "INSERT OR REPLACE INTO failures(url, position, title, reason) VALUES(?, ?, ?, ?)");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Write, s.error()));
  s->bind(1, f.url).bind(2, static_cast<long long>(f.position)).bind(3, f.title).bind(4, f.reason);
  if (auto ok = s->run(); !ok) return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  return {};
}

LedgerResult<std::vector<LedgerFailure>> Ledger::failures() {
  // Ordered by catalogue position so failures are listed in reading order.
  auto s = db_.prepare("SELECT url, position, title, reason FROM failures ORDER BY position");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
  std::vector<LedgerFailure> out;
  for (;;) {
    auto row = s->step();
    if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
    if (!*row) break;
    out.push_back({Text(s->blob(0)), static_cast<int>(s->integer(1)), Text(s->blob(2)),
                   Text(s->blob(3))});
  }
  return out;
}

LedgerResult<std::vector<BookEntry>> Ledger::bookLayout() {
  // seq is the index in the layout (see writeLayout), so ordering by it gives the book's record
  // order.
  auto s = db_.prepare("SELECT url, check_value, size FROM book ORDER BY seq");
  if (!s) return tl::unexpected(error(LedgerError::Kind::Unreadable, s.error()));
  std::vector<BookEntry> out;
  for (;;) {
    auto row = s->step();
    if (!row) return tl::unexpected(error(LedgerError::Kind::Unreadable, row.error()));
    if (!*row) break;
    out.push_back({Text(s->blob(0)), static_cast<std::uint64_t>(s->integer(1)), s->integer(2)});
  }
  return out;
}

// Rows before keep stay; rows from keep on are deleted and rewritten with seq equal to their
// index. For keep 3 and a layout of 5, rows 0 to 2 stay and rows 3 and 4 are inserted. Opens no
// transaction of its own.
LedgerResult<void> Ledger::writeLayout(const std::vector<BookEntry>& layout, size_t keep,
                                       const BookMark& mark) {
  auto cut = db_.prepare("DELETE FROM book WHERE seq >= ?");
  auto add = db_.prepare("INSERT INTO book(seq, url, check_value, size) VALUES(?, ?, ?, ?)");
  if (!cut || !add) return tl::unexpected(error(LedgerError::Kind::Write, (cut ? add : cut).error()));
  cut->bind(1, static_cast<long long>(keep));
  if (auto ok = cut->run(); !ok) return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  for (size_t i = keep; i < layout.size(); ++i) {
    add->bind(1, static_cast<long long>(i))
        .bind(2, layout[i].url)
        .bind(3, static_cast<long long>(layout[i].check))
        .bind(4, layout[i].size);
    if (auto ok = add->run(); !ok) {
      return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
    }
  }
  // The book's size, check and update time are set in the same transaction as the layout, so the
  // ledger never commits a layout with another layout's mark.
  for (auto [key, value] : {std::pair<const char*, std::string>{"book_size", std::to_string(mark.size)},
                            {"book_check", std::to_string(mark.check)},
                            {"updated", std::to_string(now())}}) {
    if (auto ok = setMeta(key, value); !ok) return ok;
  }
  return {};
}

// The committed mark is what settleBook compares the book file with.
LedgerResult<void> Ledger::commitBook(const std::vector<BookEntry>& layout, size_t keep,
                                      const BookMark& mark) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return tl::unexpected(error(LedgerError::Kind::Write, tx.error()));
  if (auto ok = writeLayout(layout, keep, mark); !ok) return ok;
  if (auto ok = tx->commit(); !ok) {
    return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  }
  return {};
}

// Adopted chapters get fetched 0, placeholder 0 and no raw fragment, since only their record text
// is known. The chapters and the whole layout (keep 0) commit in one transaction.
LedgerResult<void> Ledger::adopt(const std::vector<LedgerChapter>& chapters,
                                 const std::vector<BookEntry>& layout, const BookMark& mark) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return tl::unexpected(error(LedgerError::Kind::Write, tx.error()));
  auto put = db_.prepare(
      "INSERT OR REPLACE INTO chapters(url, position, title, check_value, size, fetched, "
      "placeholder, raw, text) VALUES(?, ?, ?, ?, ?, 0, 0, NULL, ?)");
  if (!put) return tl::unexpected(error(LedgerError::Kind::Write, put.error()));
  for (const LedgerChapter& c : chapters) {
    put->bind(1, c.url)
        .bind(2, static_cast<long long>(c.position))
        .bind(3, c.title)
        .bind(4, static_cast<long long>(checkValue(c.text)))
        .bind(5, static_cast<long long>(c.text.size()))
        .bind(6, c.text);
    if (auto ok = put->run(); !ok) {
      return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
    }
  }
  if (auto ok = writeLayout(layout, 0, mark); !ok) return ok;
  if (auto ok = tx->commit(); !ok) {
    return tl::unexpected(error(LedgerError::Kind::Write, ok.error()));
  }
  return {};
}

}  // namespace ravelkin
