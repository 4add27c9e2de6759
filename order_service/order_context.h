// What one call of the order command cuts out of its request text and computes. Made
// when the call starts and dropped when it ends: nothing survives to the next call.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "database/server_methods.h"
#include "dataset/dataset.h"
#include "order_service/request_log.h"
#include "rtl/ustring.h"

namespace norvane {

// The columns of Cad_Prod that an order reads or changes: its identity, what an item row
// takes from it, and the stocks (see order_command.cpp).
const std::vector<data::ColumnDef>& OrderProductColumns();

// The columns of Venda that the search for the table's open sale reads: its identity, the
// table number as text and as a value.
const std::vector<data::ColumnDef>& OpenSaleSearchColumns();

struct OrderContext {
  OrderContext(TServerMethods1& instance, const UString& request, RequestLog& request_log)
      : self(instance),
        text(request),
        log(request_log),
        open_sales("QryVendaADO", instance.ADOConnection1, "", &OpenSaleSearchColumns()),
        product("qryProdutos", instance.ADOConnection1, "Select * from Cad_Prod",
                &OrderProductColumns()) {
    // The stock of a product is updated only where every column still holds what was read,
    // so that a change made by someone else in between is never overwritten.
    product.SetUpdateMode(data::UpdateMode::WhereAll);
  }

  TServerMethods1& self;
  const UString& text;
  RequestLog& log;

  // Date.
  UString Dt, aux;
  // Header.
  UString Clien, idclien, Vend;
  double Desc = 0, VTot = 0;
  UString status, filial, QuemAtende, Formapg, Parc, Obs, Mesa;
  // Sale record.
  UString nummesa;
  // The open-sales list as the table search reads it (the columns of OpenSaleSearchColumns,
  // on the data-link connection), and the codes of its sales in its order.
  data::Query open_sales;
  std::vector<int64_t> open_sale_codes;
  // An error met in reading the list's rows, raised when the search reaches them.
  std::exception_ptr open_sales_failure;
  UString new_sale = u"0";  // "1" once this call inserted the sale
  bool has_sale = false;    // the call holds its sale row in VendaInserir
  // Items.
  int64_t J = 0;
  int32_t idvend = 0;
  UString indiceprod;
  // Payments.
  int K = 0;
  // The product of the current item, read and its stock changed on the data-link
  // connection, inside the order's transaction: the columns of OrderProductColumns only.
  data::Query product;
  // The database refused to store one of the order's rows: the order fails as a whole.
  bool store_refused = false;
};

// Order command steps, in the order the command runs them.
void ReadOrderHeader(OrderContext& c);
void ResolveClient(OrderContext& c);
void SearchOpenSales(OrderContext& c);
void LockProducts(OrderContext& c);
void FindOrInsertSale(OrderContext& c);
void WritePayments(OrderContext& c);
void WriteItems(OrderContext& c);
void FixUpTable(OrderContext& c);

// Table commands, each returning the call's answer, and client registration, which tells
// whether the client was stored.
UString ChangeTable(TServerMethods1& self, const UString& text, RequestLog& log);
UString CloseTable(TServerMethods1& self, const UString& text, RequestLog& log);
bool RegisterClient(TServerMethods1& self, const UString& text, RequestLog& log);

}  // namespace norvane
