/*
 * Wraps the SQLite C API in owning types. A Statement binds, steps and reads columns through a
 * unique_ptr that finalizes it. A Database opens a connection with flags chosen by its mode, runs
 * plain SQL and prepares persistent statements. A Transaction issues BEGIN IMMEDIATE or BEGIN, and
 * its destructor rolls back unless commit ran. Each failure becomes a Failure carrying the primary
 * result code and SQLite's message.
 */
#include "book/sqlite.h"

#include <utility>

namespace ravelkin::sqlite {
namespace {

Failure failureOf(sqlite3* db, int code) {
  // Masking with 0xFF keeps the primary code of an extended one. Without a connection the message
  // comes from the code alone, since sqlite3_errmsg needs a handle.
  return {code & 0xFF, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

}  // namespace

Statement& Statement::bind(int i, std::string_view blob) {
  // A zero-length blob must still be a blob, not NULL: the pointer may not be null.
  sqlite3_bind_blob64(s_.get(), i, blob.empty() ? "" : blob.data(), blob.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int i, long long value) {
  sqlite3_bind_int64(s_.get(), i, value);
  return *this;
}

Statement& Statement::bindNull(int i) {
  sqlite3_bind_null(s_.get(), i);
  return *this;
}

tl::expected<bool, Failure> Statement::step() {
  const int rc = sqlite3_step(s_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(failureOf(sqlite3_db_handle(s_.get()), rc));
}

// Steps until SQLITE_DONE, discarding any rows. It resets on both the success and the failure
// path, so the statement drops its lock and can be bound again.
tl::expected<void, Failure> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) {
      reset();
      return tl::unexpected(more.error());
    }
    if (!*more) break;
  }
  reset();
  return {};
}

std::string_view Statement::blob(int column) const {
  // sqlite3_column_blob gives null both for NULL and for a zero-length blob; either way the result
  // is an empty view. The pointer is fetched before the size, as SQLite requires.
  const void* data = sqlite3_column_blob(s_.get(), column);
  const int size = sqlite3_column_bytes(s_.get(), column);
  return data ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string_view();
}

long long Statement::integer(int column) const { return sqlite3_column_int64(s_.get(), column); }

bool Statement::isNull(int column) const {
  return sqlite3_column_type(s_.get(), column) == SQLITE_NULL;
}

void Statement::reset() {
  sqlite3_reset(s_.get());
  // Clearing bindings keeps a reused statement from carrying a stale parameter into its next run.
  sqlite3_clear_bindings(s_.get());
}

tl::expected<Database, Failure> Database::open(const std::string& path, Mode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;  // one connection, guarded by its owner
  switch (mode) {
    case Mode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Mode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db;
  // The handle is owned even when opening failed, since SQLite usually returns a connection to
  // report the error; db closes it on return.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return tl::unexpected(failureOf(raw, rc));
  // With extended codes off, failures carry primary codes. The busy timeout lets a locked database
  // be retried for up to 5000 ms before SQLITE_BUSY.
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Failure Database::failure(int code) const { return failureOf(db_.get(), code); }

tl::expected<void, Failure> Database::exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
  return {};
}

tl::expected<Statement, Failure> Database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return tl::unexpected(failure(rc));
  }
  return Statement(s);
}

tl::expected<Transaction, Failure> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at BEGIN, so a competing writer waits out the busy timeout here
  // instead of failing partway through the changes.
  if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return tl::unexpected(ok.error());
  return Transaction(&db);
}

tl::expected<Transaction, Failure> Transaction::read(Database& db) {
  // A deferred BEGIN takes its read lock at the first read and holds one snapshot until the
  // transaction ends.
  if (auto ok = db.exec("BEGIN"); !ok) return tl::unexpected(ok.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) std::ignore = db_->exec("ROLLBACK");
}

tl::expected<void, Failure> Transaction::commit() {
  // db_ is cleared first, so the destructor does not roll back a committed transaction. A failed
  // COMMIT is rolled back explicitly so that no transaction stays open.
  Database* db = std::exchange(db_, nullptr);
  auto ok = db->exec("COMMIT");
  if (!ok) std::ignore = db->exec("ROLLBACK");
  return ok;
}

}  // namespace ravelkin::sqlite
