// A backend that fails on command, for tests of what the code above the data set layer does
// when the database goes away halfway: it passes every call to a real backend, except the
// statement a fault names, which raises EDatabaseError with the fault's message, as a lost
// connection would, without reaching the real backend. A fault may name the commit of a
// transaction instead: the commit then fails and the transaction stays open, as a real
// commit that the database refuses leaves it.
//
// Threading: as the real backend (one connection, one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/backend.h"

namespace norvane::test_support {

class FailingBackend : public data::Backend {
 public:
  // Which calls count as statements for a fault.
  enum Calls : unsigned {
    kSelect = 1,  // Select and OpenCursor
    kExecute = 2,
    kExecuteInsert = 4,
    kAnyStatement = kSelect | kExecute | kExecuteInsert,
    kCommit = 8,  // the end of a transaction that would store it; named only on its own
  };
  struct Fault {
    std::string holding;  // a piece of the statement's text; empty: any statement
    unsigned calls = kAnyStatement;
    int first = 1;  // the first matching statement that fails (1: the first one)
    int count = 0;  // how many matching statements fail from there; 0: all of them
    std::string message = "Communication link failure";
    // The database's code the error carries (EDatabaseError::SqlState, NativeError): "40001"
    // and 1205 make it SQL Server's deadlock victim.
    std::string sql_state = "";
    int native_error = 0;
    // Report SQL Server's dialect over the real (SQLite) backend, adapting every statement
    // to SQLite on the way, so that code that behaves by dialect takes SQL Server's road.
    // Statements written only for SQL Server (its catalogue, lock hints) fail.
    bool as_sql_server = false;
  };

  FailingBackend(std::unique_ptr<data::Backend> real, Fault fault);

  // How many statements matched the fault so far, and how many of them failed.
  int matched() const { return matched_; }
  int failed() const { return failed_; }

  const data::SqlDialect& dialect() const override;
  data::ResultSet Select(const std::string& sql, const std::vector<data::Variant>& p) override;
  std::unique_ptr<data::Cursor> OpenCursor(const std::string& sql,
                                           const std::vector<data::Variant>& p) override;
  int64_t Execute(const std::string& sql, const std::vector<data::Variant>& p) override;
  int64_t ExecuteInsert(const std::string& sql, const std::vector<data::Variant>& p) override;
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() override;
  bool InTransaction() const override;
  void ReleaseMemory() override;

 private:
  // Raises the fault's error when this statement is one it names.
  void Check(Calls call, const std::string& sql);
  std::string Adapted(const std::string& sql) const;

  std::unique_ptr<data::Backend> real_;
  Fault fault_;
  int matched_ = 0;
  int failed_ = 0;
};

}  // namespace norvane::test_support
