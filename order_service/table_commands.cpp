// The close-table and change-table commands: find a table's open sale and mark it for
// closing, or move it to another table number.
#include <locale>
#include <sstream>
#include <string>

#include "database/server_methods.h"
#include "order_service/order_context.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

constexpr char16_t kNotFound[] =
    u"Não encontrado... tente colocar um 0 (zero) na frente do número se for de 1 a 9!";

// The table's number as the sale's real column valor5 holds it: the text read as a number
// where it is one (spaces around it allowed), null otherwise, which equals no row. Bound as
// text, a text that is no number would be compared unequal by one database and refused with
// a conversion error by another (PostgreSQL).
data::Variant TableNumber(const UString& mesa) {
  const std::string text = Utf8(Trim(mesa));
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return {};
  }
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  if (!(in >> value) || in.peek() != std::char_traits<char>::eof()) return {};
  return data::Variant(value);
}

// The open sale of a table, looked up by its number as text and as a number.
void LookUpOpenTable(TServerMethods1& self, const UString& mesa) {
  data::Query& q = self.VendaInserir;
  q.Close();
  q.SetSQL("select * from venda where (mesa = :MESA or valor5 = :VALOR5) and status like 'Aberta'");
  q.SetParam("MESA", mesa);
  q.SetParam("VALOR5", TableNumber(mesa));
  q.Open();
}

// Runs an edit of the found sale; when it cannot be stored the edit is dropped, so that
// a half-made change can never be stored by a later command of the session.
template <typename Change>
void EditSale(data::Query& q, Change change) {
  q.Edit();
  try {
    change();
    q.Post();
  } catch (...) {
    q.Cancel();
    throw;
  }
}

}  // namespace

UString CloseTable(TServerMethods1& self, const UString& text, RequestLog& log) {
  const UString mesa = Copy(text, 14, 2);
  self.Console().ClearLogPane();
  log.Add(u"Fechamento Mesa: " + mesa);
  LookUpOpenTable(self, mesa);
  data::Query& q = self.VendaInserir;
  if (q.RecordCount() < 1) return u"Mesa: " + mesa + u"\r\r" + kNotFound;
  EditSale(q, [&] { q.FieldByName("status2").SetAsString(u"Remoto - Fechar"); });
  return u"Mesa: " + mesa + u"\r\rFechado com sucesso!";
}

UString ChangeTable(TServerMethods1& self, const UString& text, RequestLog& log) {
  const UString mesa = Copy(text, 14, 2);
  const UString nova_mesa = Copy(text, 28, 2);
  self.Console().ClearLogPane();
  log.Add(u"Alterando Mesa: " + mesa);
  LookUpOpenTable(self, mesa);
  data::Query& q = self.VendaInserir;
  if (q.RecordCount() < 1) return u"Mesa: " + mesa + u"\r\r" + kNotFound;
  EditSale(q, [&] {
    q.FieldByName("mesa").SetAsString(nova_mesa);
    q.FieldByName("valor5").SetAsString(nova_mesa);  // empty: null; not a number: error
  });
  return u"Mesa: " + mesa + u"\r\ralterado com sucesso!";
}

}  // namespace norvane
