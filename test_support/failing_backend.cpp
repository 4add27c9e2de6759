/*
 * Wraps a real backend so that each statement call first passes Check, which counts the calls the
 * fault names and throws EDatabaseError for those in its window before the real backend is
 * reached. Otherwise the call goes on, with its SQL adapted from SQL Server's dialect when the
 * fault poses as SQL Server. BeginTransaction, Rollback, InTransaction and ReleaseMemory pass
 * through unchecked; Commit is checked under the text "COMMIT", so a fault's holding text must
 * occur in that word to hit it.
 */
#include "test_support/failing_backend.h"

#include "rtl/exception.h"

namespace norvane::test_support {

FailingBackend::FailingBackend(std::unique_ptr<data::Backend> real, Fault fault)
    : real_(std::move(real)), fault_(std::move(fault)) {}

void FailingBackend::Check(Calls call, const std::string& sql) {
  if ((fault_.calls & call) == 0) return;
  if (!fault_.holding.empty() && sql.find(fault_.holding) == std::string::npos) return;
  // matched_ counts every statement that passes the call and text filters, failing or not; with
  // first = 3 and count = 2, the third and fourth matching statements fail and the fifth goes
  // through.
  const int number = ++matched_;
  if (number < fault_.first) return;
  if (fault_.count > 0 && number >= fault_.first + fault_.count) return;
  ++failed_;
  throw EDatabaseError(fault_.message).WithCode(fault_.sql_state, fault_.native_error);
}

const data::SqlDialect& FailingBackend::dialect() const {
  return fault_.as_sql_server ? data::SqlServerDialect() : real_->dialect();
}

std::string FailingBackend::Adapted(const std::string& sql) const {
  return fault_.as_sql_server ? real_->dialect().Adapt(sql) : sql;
}

data::ResultSet FailingBackend::Select(const std::string& sql,
                                       const std::vector<data::Variant>& p) {
  Check(kSelect, sql);
  return real_->Select(Adapted(sql), p);
}

std::unique_ptr<data::Cursor> FailingBackend::OpenCursor(const std::string& sql,
                                                         const std::vector<data::Variant>& p) {
  Check(kSelect, sql);
  return real_->OpenCursor(Adapted(sql), p);
}

int64_t FailingBackend::Execute(const std::string& sql, const std::vector<data::Variant>& p) {
  Check(kExecute, sql);
  return real_->Execute(Adapted(sql), p);
}

int64_t FailingBackend::ExecuteInsert(const std::string& sql, const std::vector<data::Variant>& p) {
  Check(kExecuteInsert, sql);
  return real_->ExecuteInsert(Adapted(sql), p);
}

void FailingBackend::BeginTransaction() { real_->BeginTransaction(); }
void FailingBackend::Commit() {
  Check(kCommit, "COMMIT");
  real_->Commit();
}
void FailingBackend::Rollback() { real_->Rollback(); }
bool FailingBackend::InTransaction() const { return real_->InTransaction(); }
void FailingBackend::ReleaseMemory() { real_->ReleaseMemory(); }

}  // namespace norvane::test_support
