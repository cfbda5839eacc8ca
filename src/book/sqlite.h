// A small RAII wrapper over the SQLite C API: a database connection, prepared statements and
// transactions. Errors are values carrying SQLite's code and its message.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ravelkin::sqlite {

struct Failure {
  int code = SQLITE_ERROR;  // the primary result code (SQLITE_NOTADB, SQLITE_CORRUPT, ...)
  std::string message;      // SQLite's own words
};

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}

  // Parameters count from 1. Blobs are copied, so the argument may go away at once.
  Statement& bind(int i, std::string_view blob);
  Statement& bind(int i, long long value);
  Statement& bindNull(int i);
  // true when a row is ready, false when done.
  tl::expected<bool, Failure> step();
  // Steps to the end, for statements that return no rows.
  tl::expected<void, Failure> run();
  // Columns count from 0; views stay valid until the next step or reset.
  std::string_view blob(int column) const;
  long long integer(int column) const;
  bool isNull(int column) const;
  // Ready to run again; bindings are cleared.
  void reset();

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> s_;
};

class Database {
 public:
  enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };
  // Opens the database at a file-system path (bytes as given).
  static tl::expected<Database, Failure> open(const std::string& path, Mode mode);

  tl::expected<void, Failure> exec(const char* sql);
  tl::expected<Statement, Failure> prepare(std::string_view sql);
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Failure failure(int code) const;
  std::unique_ptr<sqlite3, Close> db_;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class Transaction {
 public:
  static tl::expected<Transaction, Failure> begin(Database& db);
  // A deferred transaction for reading many rows as one snapshot: one read lock for all of them
  // instead of one per statement. Ended (rolled back: it changed nothing) on destruction.
  static tl::expected<Transaction, Failure> read(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  tl::expected<void, Failure> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace ravelkin::sqlite
