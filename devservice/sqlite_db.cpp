/*
 * Wraps one SQLite connection and its prepared statements, releasing handles in destructors and
 * turning failures into quarvel::Error values. A Statement that failed to prepare holds a null
 * handle: binds on it are ignored and step and run return false, so bind chains need no checks in
 * between.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace devservice {

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    error_ = quarvel::Error::msg(sqlite3_errmsg(db_));
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::bind(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be bound and dropped
  // before step.
  if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindNull(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // SQLITE_DONE ends the rows without error; any other code records the connection's message.
  if (rc != SQLITE_DONE) error_ = quarvel::Error::msg(sqlite3_errmsg(db_));
  return false;
}

bool Statement::run() {
  if (!stmt_) return false;
  while (step()) {
  }
  return error_.ok();
}

int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col))) : "";
}

bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

quarvel::Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even on failure; it carries the message and must
    // still be closed.
    quarvel::Error err = quarvel::Error::msg(path + ": " + (db ? sqlite3_errmsg(db) : "cannot open database"));
    sqlite3_close(db);
    return err;
  }
  // Waits up to 2000 ms on a locked database instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 2000);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close(db_); }

quarvel::Error Database::exec(const char* sql) {
  char* text = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &text) == SQLITE_OK) return {};
  quarvel::Error err = quarvel::Error::msg(text ? text : sqlite3_errmsg(db_));
  sqlite3_free(text);
  return err;
}

int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

}  // namespace devservice
