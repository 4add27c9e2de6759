/*
 * Cuts an order's fields out of the request pane's text by start and end markers and hands each to
 * the sink as a labelled line: the header first, then the internal code, the item count and six
 * lines per item. Each numeric offset is the length of the text skipped after the start marker's
 * position, so the value begins right after it.
 */
#include "console_logic/order_view.h"

#include "order_service/request_text.h"
#include "rtl/sysutils.h"

namespace norvane {

void OrderHeaderLines(const UString& t, const OrderLineSink& add) {
  auto field = [&](const char16_t* label, const UString& value) { add(UString(label) + value); };
  field(u"Data: ", ExtractRequestDate(t).aux);
  field(u"Cliente: ", ExtractField(t, u"\"cliente\":\"", u"\",\"iDCliente", 11));
  field(u"IDCliente: ", ExtractField(t, u"\"iDCliente\":\"", u"\",\"endereco", 13));
  field(u"Vendedor: ", ExtractField(t, u"\"vendedor\":\"", u"\",\"desconto", 12));
  field(u"Desconto: ", ExtractField(t, u"\"desconto\":\"", u"\",\"valorTotal", 12));
  field(u"Valor Total: ", ExtractField(t, u"\"valorTotal\":\"", u"\",\"formaPGTO", 14));
  field(u"Forma PGTO.: ", ExtractField(t, u"\"formaPGTO\":\"", u"\",\"parcelas", 13));
  field(u"Parcelas: ", ExtractField(t, u"\"parcelas\":\"", u"\",\"observacao", 12));
  field(u"Observações: ", ExtractField(t, u"\"observacao\":\"", u"\",\"mesa", 14));
  field(u"Mesa: ", ExtractField(t, u"\"mesa\":\"", u"\"}", 8));
}

void OrderListing(const UString& t, const OrderLineSink& add) {
  OrderHeaderLines(t, add);
  add(u"Código da venda interna: " + IntToStr(999999));
  // The count lies between "QtdTot:" and the first item's {"IDVenda; it is shown as found and
  // trimmed only for the conversion, which raises after the count line is out.
  const UString count_text = ExtractField(t, u"QtdTot:", u"{\"IDVenda", 7);
  add(u"Quantidade Produtos: " + count_text);
  const int count = StrToInt(Trim(count_text));
  int idvend = 0;
  for (int i = 1; i <= count; ++i) {
    const UString d = IntToStr(i);
    // The item number's digit count lengthens every item marker: for item 10 the sale id offset is
    // 12 + 2.
    const int n = static_cast<int>(d.size());
    // Only items 1 to 9 have their sale id read; from 10 on, idvend still holds item 9's, as a
    // number.
    if (i < 10) {
      const UString sale_id =
          ExtractField(t, u"{\"IDVenda:\"\"" + d, u"\",\"CodigoVenda:" + d, 12 + n);
      // Converted before its line is added, so a non-numeric sale id raises with no ID line for
      // that item.
      idvend = StrToInt(sale_id);
      add(u"ID Venda: " + sale_id);
    } else {
      add(u"ID Venda: " + IntToStr(idvend));
    }
    // Offsets count the start marker (15 characters for ","CodigoVenda:), the n digits and the
    // quote after them. The two money fields add 2, for the quote and colon after the digits.
    add(u"Código Produto: " +
        ExtractField(t, u"\",\"CodigoVenda:" + d, u"\",\"Descricao:" + d, 15 + n + 1));
    add(u"Descrição Produto: " +
        ExtractField(t, u"\",\"Descricao:" + d, u"\",\"Quant:" + d, 13 + n + 1));
    add(u"Quantidade: " + ExtractField(t, u"\",\"Quant:" + d, u"\",\"ValorUnit" + d, 9 + n + 1));
    add(u"Valor Unitário: " +
        ExtractField(t, u"\",\"ValorUnit" + d, u"\",\"ValorTotal" + d, 12 + n + 2));
    add(u"Valor Total: " +
        ExtractField(t, u"\",\"ValorTotal" + d, u"\",\"Data:\"" + d, 13 + n + 2));
  }
}

}  // namespace norvane
