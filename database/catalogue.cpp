// Catalogue refresh methods of TServerMethods1: EchoString, AtualizarBD and the timer's
// routine. They read the product table, show a count in the console and close the query
// object again; the statement they leave in qryProdutos is what the product provider
// serves to the session's next fetch.
#include <cstdint>
#include <optional>
#include <string>

#include "database/server_methods.h"
#include "dataset/convert.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

constexpr const char* kActiveProducts = "select * from cad_prod where status like 'Ativo'";
constexpr const char* kAllProducts = "select * from cad_prod";
constexpr char16_t kSyncAgain[] = u"OK - Faça o sincronismo novamente";

UString CountText(int count) { return u"Total de produtos: " + IntToStr(count); }

void Reopen(data::Query& q, const char* statement) {
  q.Close();
  q.SetSQL(statement);
  q.Open();
}

}  // namespace

UString TServerMethods1::EchoString(const UString& /*Value*/, const UString& /*QTD*/) {
  return Serve([this] {
    const int count = CountActiveProducts();
    UString result = kSyncAgain;
    Console().SetLabel(ConsoleLabel::Label3, CountText(count));
    return result;
  });
}

// qryProdutos is left closed holding the statement of the active products, as a count
// through it leaves it. The rows are counted again only when the driver connection has
// been opened again since the last count or its database's data version has moved (a
// commit of any connection, in any process, this one's included); otherwise the same
// statement would count the same rows. A backend that cannot tell its data version counts
// every time.
int TServerMethods1::CountActiveProducts() {
  qryProdutos.Close();
  qryProdutos.SetSQL(kActiveProducts);
  const std::optional<uint64_t> version = FDConnection1.GetBackend().DataVersion();
  if (version && active_products_.valid && active_products_.opens == FDConnection1.Opens() &&
      active_products_.version == *version) {
    return active_products_.count;
  }
  active_products_.valid = false;
  // The database counts the statement's rows: the same number the query object's record
  // count gives after reading every column of every row, which on a database server means
  // bringing the whole product table over the network at each call.
  const data::ResultSet counted = FDConnection1.GetBackend().Select(
      std::string("select count(*) from (") + kActiveProducts + ") counted", {});
  const data::Variant total =
      counted.rows.empty() || counted.rows[0].empty()
          ? data::Variant()
          : data::CoerceToType(counted.rows[0][0], data::FieldType::Integer);
  if (!total.IsInt()) throw EDatabaseError("qryProdutos: the product count is not a number");
  const int count = static_cast<int>(total.Int());
  if (version) active_products_ = {true, FDConnection1.Opens(), *version, count};
  return count;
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
    Console().SetLabel(ConsoleLabel::Label3, CountText(qryProdutos.RecordCount()));
    qryProdutos.Close();
  });
}

}  // namespace norvane
