// Catalogue refresh methods of TServerMethods1: EchoString, AtualizarBD and the timer's
// routine. They read the product table, show a count in the console and close the query
// object again; the statement they leave in qryProdutos is what the product provider
// serves to the session's next fetch.
#include "database/server_methods.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

constexpr const char* kActiveProducts = "select * from cad_prod where status like 'Ativo'";
constexpr const char* kAllProducts = "select * from cad_prod";
constexpr char16_t kSyncAgain[] = u"OK - Faça o sincronismo novamente";

UString CountText(const data::Query& q) {
  return u"Total de produtos: " + IntToStr(q.RecordCount());
}

void Reopen(data::Query& q, const char* statement) {
  q.Close();
  q.SetSQL(statement);
  q.Open();
}

}  // namespace

UString TServerMethods1::EchoString(const UString& /*Value*/, const UString& /*QTD*/) {
  return Serve([this] {
    Reopen(qryProdutos, kActiveProducts);
    UString result = kSyncAgain;
    Console().SetLabel(ConsoleLabel::Label3, CountText(qryProdutos));
    qryProdutos.Close();
    return result;
  });
}

UString TServerMethods1::AtualizarBD(const UString& /*Value*/, double /*Qtd*/) {
  return Serve([this] {
    Reopen(qryProdutos, kActiveProducts);
    UString result = kSyncAgain;
    qryProdutos.Close();
    return result;
  });
}

void TServerMethods1::Timer1Timer() {
  Serve([this] {
    Console().SetLabel(ConsoleLabel::Label5, qryProdutos.Active() ? u"true" : u"off");
    Reopen(qryProdutos, kAllProducts);
    Console().SetLabel(ConsoleLabel::Label3, CountText(qryProdutos));
    qryProdutos.Close();
  });
}

}  // namespace norvane
