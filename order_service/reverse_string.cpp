#include "order_service/order_context.h"
#include "order_service/order_service.h"
#include "order_service/request_text.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

// Opens a query object that is closed; a failure closes it again and is reported as false.
bool OpenOrClose(data::Query& q) {
  if (q.Active()) return true;
  try {
    q.Open();
    return true;
  } catch (const std::exception&) {
    q.Close();
    return false;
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

// The order command's guarded block: its first error is written in front of the log.
void RunGuardedBlock(OrderContext& c) {
  try {
    FindOrInsertSale(c);
    WriteItems(c);
  } catch (const std::exception& e) {
    c.log.ReplaceWithFailure(U(e.what()));
  }
}

UString Answer(const RequestLog& log) { return log.Text() + u"\r\rEnviado com sucesso!"; }

}  // namespace

namespace {

UString Dispatch(TServerMethods1& self, const UString& Value);

}  // namespace

UString ReverseString(TServerMethods1& self, const UString& Value) {
  UString answer = Dispatch(self, Value);
  self.Console().RequestCompleted(Value, answer);
  return answer;
}

namespace {

UString Dispatch(TServerMethods1& self, const UString& Value) {
  // Entry steps: the sale and item cursors stay open from one call to the next.
  if (!OpenOrClose(self.VendaInserir)) return UString();
  if (!OpenOrClose(self.VendaDadosInserir)) return UString();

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

  if (Copy(Value, 19, 9) == u"\"NOVO\" : ") return ChangeTable(self, Value, log);
  if (Copy(Value, 1, 13) == u"{\"FECHAR\" : \"") return CloseTable(self, Value, log);

  // Intake steps of the order and client-registration commands.
  console.SetRequestPane(Value);
  console.ClearLogPane();
  const RequestDate date = ExtractRequestDate(Value);

  if (Copy(Value, 1, 8) == u"CLIENTES") {
    RegisterClient(self, Value, log);
    return Answer(log);
  }

  OrderContext c(self, Value, log);
  c.Dt = date.Dt;
  c.aux = date.aux;
  log.Add(u"Data: " + c.aux);
  ReadOrderHeader(c);
  ResolveClient(c);
  SearchOpenSales(c);
  RunGuardedBlock(c);
  FixUpTable(c);
  return Answer(log);
}

}  // namespace

}  // namespace norvane
