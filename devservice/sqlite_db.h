#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with bound values.
// SQL text only ever comes from constants in this folder; input is always bound.
#include <cstdint>
#include <memory>
#include <string>

#include "state/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace devservice {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int i, int64_t v);
  Statement& bind(int i, const std::string& v);
  Statement& bindNull(int i);
  // True while a row is available; false when done or on error (see error()).
  bool step();
  // Runs a statement without result rows; false on error.
  bool run();

  int64_t integer(int col) const;
  std::string text(int col) const;  // empty for NULL
  bool isNull(int col) const;
  const quarvel::Error& error() const { return error_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  quarvel::Error error_;
};

class Database {
 public:
  // Opens (creating when missing) the database file.
  static quarvel::Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs constant SQL (schema, transactions).
  quarvel::Error exec(const char* sql);
  Statement prepare(const char* sql) { return Statement(db_, sql); }
  int64_t lastInsertId() const;
  int changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace devservice
