#include <optional>

#include "order_service/order_context.h"
#include "order_service/order_service.h"
#include "order_service/request_text.h"
#include "order_service/resend_guard.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

// Opens a query object that is closed; a failure closes it again and is raised.
void OpenOrClose(data::Query& q) {
  if (q.Active()) return;
  try {
    q.Open();
  } catch (...) {
    q.Close();
    throw;
  }
}

// A row that a failed step left half-filled in one of the insert cursors must never be
// stored by a later append (which would post it), in this call or the next: drop it.
void DropUnpostedRows(TServerMethods1& self) {
  for (data::Query* q :
       {&self.VendaInserir, &self.VendaDadosInserir, &self.TabPagamentosADO, &self.CadCliFornec}) {
    if (q->State() == data::DataSetState::Insert) q->Cancel();
  }
  // An edit of the sale row that was started but not stored (a failed table command) is
  // dropped too; the sale itself stays in edit mode only with no pending change.
  if (self.VendaInserir.State() == data::DataSetState::Edit) self.VendaInserir.Cancel();
}

// How many times one request runs at most when its runs end as below.
constexpr int kCommandRuns = 3;

// Whether a command that failed with `e` is run again from the start: on a database server,
// where the command's transaction may be chosen as a deadlock victim or find a row changed
// since it was read (see SqlDialect::RetriesConflict).
bool RunAgain(TServerMethods1& self, const std::exception& e) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  if (db == nullptr || !self.ADOConnection1.Connected()) return false;
  return self.ADOConnection1.GetBackend().dialect().RetriesConflict(
      db->SqlState(), db->NativeError(), dynamic_cast<const EUpdateCountError*>(db) != nullptr);
}

// The order command's guarded block: its first error is written in front of the log.
void RunGuardedBlock(OrderContext& c, bool& run_again) {
  try {
    FindOrInsertSale(c);
    WriteItems(c);
  } catch (const std::exception& e) {
    c.log.ReplaceWithFailure(U(e.what()));
    run_again = RunAgain(c.self, e);
  }
}

UString Answer(const RequestLog& log) { return log.Text() + u"\r\rEnviado com sucesso!"; }

// One command's writes on the data-link connection, stored together or not at all: begun
// when made (on the embedded SQLite database this takes the write lock at once, so two
// sessions never wait for each other halfway through a command), committed by Commit,
// and rolled back when it ends otherwise. After a rollback the query objects that write
// rows are closed, so that no later command sees a rolled-back row as stored;
// the entry steps of the next call open the sale and item cursors again.
// The call's resend guard looks for an earlier answer and records this one inside it.
class CommandTransaction {
 public:
  CommandTransaction(TServerMethods1& self, ResendGuard& guard) : self_(self), guard_(guard) {
    self_.ADOConnection1.GetBackend().BeginTransaction();
  }
  ~CommandTransaction() {
    if (!self_.ADOConnection1.Connected()) return;
    data::Backend& backend = self_.ADOConnection1.GetBackend();
    if (!backend.InTransaction()) return;
    try {
      backend.Rollback();
    } catch (...) {
      // A connection that is gone has dropped the transaction with it.
    }
    try {
      for (data::Query* q : {&self_.VendaInserir, &self_.VendaDadosInserir, &self_.TabPagamentosADO,
                             &self_.CadCliFornec}) {
        q->Close();
      }
    } catch (...) {
      // Closing touches no database; nothing to report.
    }
  }
  CommandTransaction(const CommandTransaction&) = delete;
  CommandTransaction& operator=(const CommandTransaction&) = delete;

  // The answer of an earlier identical request not known to have reached the phone: the
  // call answers with it and writes nothing (the transaction ends empty).
  std::optional<UString> EarlierAnswer() {
    std::optional<UString> earlier = guard_.EarlierAnswer();
    if (earlier) {
      self_.ADOConnection1.GetBackend().Commit();
      guard_.Committed();
    }
    return earlier;
  }

  // Records the answer with the command's rows and commits them together.
  void Commit(const UString& answer) {
    guard_.Record(answer);
    self_.ADOConnection1.GetBackend().Commit();
    guard_.Committed();
  }

 private:
  TServerMethods1& self_;
  ResendGuard& guard_;
};

}  // namespace

namespace {

UString Dispatch(TServerMethods1& self, const UString& Value, bool& run_again);

}  // namespace

UString ReverseString(TServerMethods1& self, const UString& Value) {
  // A run that SQL Server ended (see RunAgain) stored nothing: the request runs again from
  // the start, and each run writes the panes afresh, so they show the run that counts.
  UString answer = self.Serve([&] {
    RaiseKeptFailure(self);
    for (int run = 1;; ++run) {
      bool run_again = false;
      try {
        UString run_answer = Dispatch(self, Value, run_again);
        if (!run_again || run == kCommandRuns) return run_answer;
      } catch (const EDatabaseError& e) {
        if (run == kCommandRuns || !RunAgain(self, e)) throw;
      }
    }
  });
  self.Console().RequestCompleted(Value, answer);
  return answer;
}

namespace {

UString Dispatch(TServerMethods1& self, const UString& Value, bool& run_again) {
  // Entry steps: the sale and item cursors stay open from one call to the next. A cursor
  // that cannot be opened fails the call with the reason: the database cannot be used.
  OpenOrClose(self.VendaInserir);
  OpenOrClose(self.VendaDadosInserir);

  ConsoleSeam& console = self.Console();
  RequestLog log(console);

  struct Cleanup {
    TServerMethods1& s;
    ~Cleanup() {
      try {
        DropUnpostedRows(s);
      } catch (...) {
        // Cancelling touches no database; nothing to report.
      }
    }
  } cleanup{self};

  ResendGuard guard(self, Value);
  if (Copy(Value, 19, 9) == u"\"NOVO\" : ") {
    CommandTransaction transaction(self, guard);
    if (std::optional<UString> earlier = transaction.EarlierAnswer()) return *earlier;
    UString answer = ChangeTable(self, Value, log);
    transaction.Commit(answer);
    return answer;
  }
  if (Copy(Value, 1, 13) == u"{\"FECHAR\" : \"") {
    CommandTransaction transaction(self, guard);
    if (std::optional<UString> earlier = transaction.EarlierAnswer()) return *earlier;
    UString answer = CloseTable(self, Value, log);
    transaction.Commit(answer);
    return answer;
  }

  // Intake steps of the order and client-registration commands.
  console.SetRequestPane(Value);
  console.ClearLogPane();
  const RequestDate date = ExtractRequestDate(Value);

  if (Copy(Value, 1, 8) == u"CLIENTES") {
    // A client that could not be stored is no success: the answer is the log, whose last
    // line tells why, without the success text, so that the phone sends it again.
    CommandTransaction transaction(self, guard);
    if (std::optional<UString> earlier = transaction.EarlierAnswer()) return *earlier;
    if (!RegisterClient(self, Value, log)) return log.Text();
    UString answer = Answer(log);
    transaction.Commit(answer);
    return answer;
  }

  OrderContext c(self, Value, log);
  c.Dt = date.Dt;
  c.aux = date.aux;
  log.Add(u"Data: " + c.aux);
  ReadOrderHeader(c);
  // The order's client, sale, payments, items, stock and table are stored together or not
  // at all. A row the database refuses, or a refused commit, fails the order: the answer is
  // the log with its failure line in front and without the success text.
  CommandTransaction transaction(self, guard);
  if (std::optional<UString> earlier = transaction.EarlierAnswer()) return *earlier;
  ResolveClient(c);
  SearchOpenSales(c);
  RunGuardedBlock(c, run_again);
  if (c.store_refused || run_again) return log.Text();
  try {
    FixUpTable(c);
  } catch (const EDatabaseError& e) {
    if (!c.store_refused && !RunAgain(self, e)) throw;  // any other error ends the call
    log.ReplaceWithFailure(U(e.what()));
    run_again = RunAgain(self, e);
    return log.Text();
  }
  UString answer = Answer(log);
  try {
    transaction.Commit(answer);
  } catch (const EDatabaseError& e) {
    log.ReplaceWithFailure(U(e.what()));
    run_again = RunAgain(self, e);
    return log.Text();
  }
  return answer;
}

}  // namespace

}  // namespace norvane
