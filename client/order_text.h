// Order texts as the mobile application sends them to ReverseString: for the tests of the
// order service, the host and the REST service, and for the benchmarks and load tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "rtl/ustring.h"

namespace norvane::client {

// 12.5 -> "12,50": the mobile application writes amounts with two decimals and a comma.
inline std::string Amount(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string text = buf;
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

struct OrderItem {
  std::string sale_id = "555";
  std::string code;
  std::string description;
  std::string quantity = "1";
  std::string unit_price = "10,00";
  std::string line_total = "10,00";
};

// One order as the mobile application writes it: header keys in their fixed order, the
// item count after "QtdTot:", then the numbered items.
struct OrderText {
  std::string data = "15\\/01\\/2024";
  std::string cliente = "ANA";
  std::string id_cliente = "7";
  std::string endereco = "RUA A, 10";
  std::string vendedor = "JOAO";
  std::string desconto = "0,00";
  std::string valor_total = "50,00";
  std::string forma = "PIX";
  std::string parcelas = "1";
  std::string observacao = "SEM CEBOLA";
  std::string status;
  std::string filial = "MATRIZ";
  std::string mesa;
  std::string quem_atende = "MARIA";
  std::optional<std::string> count;  // the item count as written; default: the number of items
  std::vector<OrderItem> items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};

  std::string Header() const {
    return "{\"data\":\"" + data + "\",\"cliente\":\"" + cliente + "\",\"iDCliente\":\"" +
           id_cliente + "\",\"endereco\":\"" + endereco + "\",\"vendedor\":\"" + vendedor +
           "\",\"desconto\":\"" + desconto + "\",\"valorTotal\":\"" + valor_total +
           "\",\"formaPGTO\":\"" + forma + "\",\"parcelas\":\"" + parcelas +
           "\",\"observacao\":\"" + observacao + "\",\"status\":\"" + status + "\",\"filial\":\"" +
           filial + "\",\"mesa\":\"" + mesa + "\",\"quemAtende\":\"" + quem_atende + "\"}";
  }
  static std::string Item(size_t number, const OrderItem& item) {
    const std::string d = std::to_string(number);
    return "{\"IDVenda:\"\"" + d + item.sale_id + "\",\"CodigoVenda:" + d + "\"" + item.code +
           "\",\"Descricao:" + d + "\"" + item.description + "\",\"Quant:" + d + "\"" +
           item.quantity + "\",\"ValorUnit" + d + "\":" + item.unit_price + "\",\"ValorTotal" + d +
           "\":" + item.line_total + "\",\"Data:\"" + d + "\"15/01/2024\"}";
  }
  std::string Utf8Text() const {
    std::string text = Header() + "QtdTot:" + count.value_or(std::to_string(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += ",";
      text += Item(i + 1, items[i]);
    }
    return text;
  }
  UString Text() const { return U(Utf8Text()); }
};

}  // namespace norvane::client
