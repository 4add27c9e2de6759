#include "order_service/resend_guard.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "database/tables/schema_sql.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

using data::Variant;

// Rows past the window are deleted at most this often by one instance.
constexpr int64_t kPurgeEverySeconds = 60;

std::atomic<bool> g_notice_given{false};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t WholeValue(const Variant& v) {
  if (v.IsInt()) return v.Int();
  if (v.IsDouble()) return static_cast<int64_t>(v.Double());
  if (v.IsText()) return std::stoll(Utf8(v.Text()));
  return 0;
}

}  // namespace

bool ResendTablePresent(data::Backend& backend) {
  const std::string probe = backend.dialect().TableExistsQuery(tables::kResendTable);
  const data::ResultSet result = backend.Select(probe, {});
  return !result.rows.empty() && !result.rows[0].empty() && WholeValue(result.rows[0][0]) != 0;
}

namespace {

void NoticeMissingTable(TServerMethods1& self) {
  if (g_notice_given.exchange(true)) return;
  if (self.Environment().console == nullptr) return;
  self.Console().ShowErrorBox(
      U(std::string("The resend guard is off: the database has no ") + tables::kResendTable +
        " table, so a request that a phone sends again is run again. Add the table with: "
        "norvane-cli add-resend-table (--print | --odbc CONNECTION | --sqlite FILE)"));
}

std::string Table() { return std::string("\"") + tables::kResendTable + "\""; }

}  // namespace

std::string RequestDigest(const UString& text) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Exception("The cryptography library could not be initialised");
  const std::string bytes = Utf8(text);
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

ResendGuard::ResendGuard(TServerMethods1& self, const UString& request) : self_(self) {
  if (self.Environment().resend_window_seconds <= 0) return;
  data::Connection& connection = self.ADOConnection1;
  if (!connection.Connected()) return;
  ResendState& state = self.Resend();
  if (state.looked_at_open != connection.Opens()) {
    try {
      state.table_present = ResendTablePresent(connection.GetBackend());
    } catch (const std::exception&) {
      return;  // not known: looked for again on the next call
    }
    state.looked_at_open = connection.Opens();
    if (!state.table_present) NoticeMissingTable(self);
  }
  if (!state.table_present) return;
  digest_ = RequestDigest(request);
  now_ = NowSeconds();
  active_ = true;
}

std::optional<UString> ResendGuard::EarlierAnswer() {
  if (!active_) return std::nullopt;
  data::Backend& backend = self_.ADOConnection1.GetBackend();
  ResendState& state = self_.Resend();
  if (state.heard && state.unconfirmed_row != 0) {
    // Known received while the database could not be written: marked with this command.
    backend.Execute("UPDATE " + Table() + " SET \"Recebida\" = 1 WHERE \"Codigo\" = ?",
                    {Variant(state.unconfirmed_row)});
  }
  // The rows read stay locked until the transaction ends (on SQL Server the key range of
  // the text as well, found or not), so an identical request on another connection waits
  // here and then finds this one's record.
  const std::string sql = backend.dialect().SelectFirstLocked(
      "\"Codigo\", \"Resposta\"", Table(),
      "\"Resumo\" = ? AND \"Recebida\" = 0 AND \"Momento\" >= ?", "\"Codigo\" DESC");
  data::ResultSet found;
  try {
    found = backend.Select(
        sql, {Variant(U(digest_)), Variant(now_ - self_.Environment().resend_window_seconds)});
  } catch (const EDatabaseError&) {
    // The table went away (or cannot be read): this call runs unguarded.
    active_ = false;
    return std::nullopt;
  }
  if (found.rows.empty()) return std::nullopt;
  row_ = WholeValue(found.rows[0][0]);
  const Variant& answer = found.rows[0][1];
  ConsoleSeam& console = self_.Console();
  console.ClearLogPane();
  console.AppendLogLine(kRepeatedRequestLine);
  return answer.IsText() ? answer.Text() : UString();
}

void ResendGuard::Record(const UString& answer) {
  if (!active_) return;
  data::Backend& backend = self_.ADOConnection1.GetBackend();
  const int window = self_.Environment().resend_window_seconds;
  ResendState& state = self_.Resend();
  if (now_ - state.last_purge >= std::min<int64_t>(kPurgeEverySeconds, window)) {
    backend.Execute("DELETE FROM " + Table() + " WHERE \"Momento\" < ?", {Variant(now_ - window)});
    state.last_purge = now_;
  }
  row_ = backend.ExecuteInsert("INSERT INTO " + Table() +
                                   " (\"Resumo\", \"Resposta\", \"Momento\", \"Recebida\") "
                                   "VALUES (?, ?, ?, 0)",
                               {Variant(U(digest_)), Variant(answer), Variant(now_)});
}

void ResendGuard::Committed() {
  if (!active_) return;
  ResendState& state = self_.Resend();
  if (state.heard) {
    state.heard = false;
    state.unconfirmed_row = 0;
  }
  if (row_ != 0) state.unconfirmed_row = row_;
}

void AnswerReceived(TServerMethods1& self) {
  ResendState& state = self.Resend();
  // A closed connection is left for the next command to open: opening it here could reach
  // another database file than the one the answer was recorded in.
  if (state.unconfirmed_row == 0) return;
  state.heard = true;  // marked by the next command's transaction if not here
  if (!self.ADOConnection1.Connected()) return;
  try {
    data::Backend& backend = self.ADOConnection1.GetBackend();
    if (backend.InTransaction()) return;
    backend.Execute("UPDATE " + Table() + " SET \"Recebida\" = 1 WHERE \"Codigo\" = ?",
                    {Variant(state.unconfirmed_row)});
    state.unconfirmed_row = 0;
    state.heard = false;
  } catch (const std::exception& e) {
    // Still waiting: the next message of the client tries again.
    if (self.ADOConnection1.Lost()) state.failure = e.what();
  }
}

void RaiseKeptFailure(TServerMethods1& self) {
  ResendState& state = self.Resend();
  if (state.failure.empty()) return;
  const std::string failure = std::move(state.failure);
  state.failure.clear();
  throw EDatabaseError(failure);
}

void CreateResendTable(data::Backend& backend) {
  const data::SqlDialect& dialect = backend.dialect();
  backend.BeginTransaction();
  try {
    for (const std::string& statement : tables::ResendTableStatements(dialect)) {
      backend.Execute(statement, {});
    }
    backend.Commit();
  } catch (...) {
    if (backend.InTransaction()) backend.Rollback();
    throw;
  }
}

void ForgetResendNoticeForTesting() { g_notice_given = false; }

}  // namespace norvane
