// The order command: header and client, the sale row (found for the table or inserted),
// its payments, its items with stock deduction, and the table fix-up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <set>
#include <thread>

#include "database/server_methods.h"
#include "database/tables/tables.h"
#include "dataset/statement.h"
#include "order_service/client_lookup.h"
#include "order_service/order_context.h"
#include "order_service/request_text.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

using data::Query;
using data::Variant;

double ReadAmount(const UString& text) { return text.empty() ? 0.0 : StrToFloat(text); }

bool Ticked(const OrderContext& c, ConsoleOption option) { return c.self.Console().Option(option); }

// Runs a step whose failure is not reported.
template <typename Step>
bool Quietly(Step step) {
  try {
    step();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Stores the row being edited or inserted; a refusal of the database marks the order as
// failed as a whole before it goes on as any error does.
void Store(OrderContext& c, Query& q) {
  try {
    q.Post();
  } catch (const EDatabaseError&) {
    c.store_refused = true;
    throw;
  }
}

enum class SavepointStep { Set, Undo, Release };

// A savepoint inside the command's transaction, in the dialect of the database: one step of
// the command can be undone without undoing the rest.
void Savepoint(data::Backend& db, SavepointStep step, const std::string& name) {
  const data::SqlDialect& dialect = db.dialect();
  std::vector<std::string> statements;
  switch (step) {
    case SavepointStep::Set:
      statements = dialect.SetSavepoint(name);
      break;
    case SavepointStep::Undo:
      statements = dialect.UndoToSavepoint(name);
      break;
    case SavepointStep::Release:
      statements = dialect.ReleaseSavepoint(name);
      break;
  }
  for (const std::string& statement : statements) db.Execute(statement, {});
}

void SetNewSaleFlag(OrderContext& c, const char16_t* flag) {
  c.new_sale = flag;
  c.self.Console().SetLabel(ConsoleLabel::LbNome, c.new_sale);
}

}  // namespace

// ----- header and client ---------------------------------------------------------------

void ReadOrderHeader(OrderContext& c) {
  const UString& t = c.text;
  RequestLog& log = c.log;
  c.Clien = ExtractField(t, u"\"cliente\":\"", u"\",\"iDCliente");
  log.Add(u"Cliente: " + c.Clien);
  c.idclien = ExtractField(t, u"\"iDCliente\":\"", u"\",\"endereco");
  log.Add(u"IDCliente: " + c.idclien);
  c.Vend = ExtractField(t, u"\"vendedor\":\"", u"\",\"desconto");
  log.Add(u"Vendedor: " + c.Vend);
  const UString desc = ExtractField(t, u"\"desconto\":\"", u"\",\"valorTotal");
  log.Add(u"Desconto: " + desc);
  c.Desc = ReadAmount(desc);  // not guarded: a bad discount ends the call here
  const UString total = ExtractField(t, u"\"valorTotal\":\"", u"\",\"formaPGTO");
  log.Add(u"Valor Total: " + total);
  c.status = ExtractField(t, u"\"status\":\"", u"\",\"filial\"");
  c.filial = ExtractField(t, u"\"filial\":\"", u"\",\"mesa\"");
  c.QuemAtende = ExtractField(t, u"\"quemAtende\":\"", u"\"}");
  c.VTot = ReadAmount(total);  // not guarded either
  c.Formapg = ExtractField(t, u"\"formaPGTO\":\"", u"\",\"parcelas");
  log.Add(u"Forma PGTO.: " + c.Formapg);
  c.Parc = ExtractField(t, u"\"parcelas\":\"", u"\",\"observacao");
  log.Add(u"Parcelas: " + c.Parc);
  c.Obs = ExtractField(t, u"\"observacao\":\"", u"\",\"status\"");
  log.Add(u"Observações: " + c.Obs);
  log.Add(u"Filial: " + c.filial);
  log.Add(u"Quem Atende: " + c.QuemAtende);
  // The closing marker is the next key, so the value still holds its closing quote and comma.
  c.Mesa = Trim(FilterChars(ExtractField(t, u"\"mesa\":\"", u"\"quemAtende\":\""), kDigits));
  log.Add(u"Mesa: " + c.Mesa);
}

void ResolveClient(OrderContext& c) {
  Query& clients = c.self.CadCliFornec;
  clients.Close();
  // The name is a pattern: % and _ in it keep their meaning.
  std::exception_ptr lookup_failure;
  try {
    OpenClientLookup(clients, c.Clien);
  } catch (const std::exception&) {
    lookup_failure = std::current_exception();
    clients.Close();
  }

  // Not guarded: a failed lookup ends the call with the lookup's own error (a connection
  // the server ended, say), never with the closed data set's. "Some client" is all the
  // order needs to know; asking IsEmpty rather than RecordCount spares the data set layer
  // counting every matching row with a statement of its own.
  if (lookup_failure && !clients.Active()) std::rethrow_exception(lookup_failure);
  if (!clients.IsEmpty()) return;
  if (c.Clien == u"CONSUMIDOR") return;

  // A client about to be registered: sessions of every host on the database registering
  // the same name take turns (until their orders end), and the later one, looking again,
  // finds the client the earlier one stored instead of registering it twice. A database
  // that refuses the lock is looked at again all the same; a lookup that fails then ends
  // the call with its own error.
  {
    data::Backend& db = clients.GetConnection().GetBackend();
    const std::vector<std::string> lock = db.dialect().LockNameUntilCommit(Utf8(c.Clien));
    if (!lock.empty()) {
      Quietly([&] {
        for (const std::string& statement : lock) db.Execute(statement, {});
      });
      clients.Close();
      OpenClientLookup(clients, c.Clien);
      if (!clients.IsEmpty()) return;
    }
  }

  c.log.Add(u"Cadastro de cliente: ");
  c.log.Add(u"Cliente: " + c.Clien);
  c.log.Add(u"Razão Social: " + c.Clien);
  Query& codes = c.self.CodCli;
  if (!Quietly([&] {
        codes.Close();
        codes.SetSQL("select MAX(codigo) as MaxCod from cli_fornec");
        codes.Open();
      })) {
    codes.Close();
  }
  if (!clients.Active()) clients.Open();
  // The client's row alone is undone when it fails; the order goes on.
  data::Backend& db = clients.GetConnection().GetBackend();
  bool savepoint_set = false;
  try {
    Savepoint(db, SavepointStep::Set, "cadastro_cliente");
    savepoint_set = true;
    clients.Append();
    clients.FieldByName("Codigo").SetAsInteger(codes.FieldByName("maxcod").AsInteger());
    clients.FieldByName("Tipo").SetAsString(u"Cliente");
    clients.FieldByName("Pessoa").SetAsString(u"Física");
    clients.FieldByName("Status").SetAsString(u"Ativo");
    clients.FieldByName("consumidorfinal").SetAsString(u"Sim");
    clients.FieldByName("nome").SetAsString(c.Clien);
    clients.FieldByName("razaosocial").SetAsString(c.Clien);
    clients.Post();
    Savepoint(db, SavepointStep::Release, "cadastro_cliente");
  } catch (const std::exception& e) {
    // The unsaved row is dropped: the order then goes on as for a client not found.
    if (clients.State() == data::DataSetState::Insert) clients.Cancel();
    // A connection that is gone fails the order's next store instead.
    if (savepoint_set) Quietly([&] { Savepoint(db, SavepointStep::Undo, "cadastro_cliente"); });
    c.log.Add(U(e.what()) + u" - Falha ao inserir o cadastro do cliente");
  }
}

// ----- the sale row --------------------------------------------------------------------

namespace {

// The open sales of every table, ordered by table number. 'Balcão' travels as a parameter: a
// driver without wide-character entry points would get the statement's text in a
// single-byte code page and never match the stored value.
constexpr const char* kOpenSalesFrom =
    " from Venda where (status like 'Aberta' or status like 'Enviada') and (status2 <> "
    ":BALCAO) and (not (valor5 is null)) order by valor5";

// Venda must hold every column QryVendaADO declares, as it must for the sales provider: a
// table that lacks one leaves the list closed, which fails the order. Checked once per
// opening of the connection, by opening the whole list's statement without reading from it.
void CheckOpenSalesColumns(OrderContext& c) {
  TServerMethods1& s = c.self;
  data::Connection& connection = s.ADOConnection1;
  if (connection.Connected() && s.open_sales_columns_checked_at == connection.Opens()) return;
  Query& list = s.QryVendaADO;
  list.Open();
  list.Close();
  s.open_sales_columns_checked_at = connection.Opens();
}

}  // namespace

void SearchOpenSales(OrderContext& c) {
  // The table number without leading zeros, when it is a number at all.
  c.nummesa = c.Mesa;
  if (!c.Mesa.empty()) {
    if (auto n = TryStrToInt(c.Mesa)) c.nummesa = IntToStr(*n);
  }
  // QryVendaADO holds the list for the sales provider; the search reads only the columns it
  // needs, through the same statement, so its rows come in the same order. The list's own
  // rows are read when the provider first reaches them: the sales the search saw, in its
  // order, each as it stands then (a change this connection posts to one of them reads
  // them first).
  Query& list = c.self.QryVendaADO;
  list.Close();
  list.SetSQL(std::string("Select *") + kOpenSalesFrom);
  list.SetParam("BALCAO", Variant(u"Balcão"));
  Query& search = c.open_sales;
  search.Close();
  search.SetSQL(std::string("Select codigo, mesa, valor5") + kOpenSalesFrom);
  search.SetParam("BALCAO", Variant(u"Balcão"));
  c.open_sale_codes.clear();
  c.open_sales_failure = nullptr;
  if (!Quietly([&] {
        CheckOpenSalesColumns(c);
        search.Open();
      })) {
    search.Close();
    list.Close();
    return;
  }
  try {
    for (search.First(); !search.Eof(); search.Next()) {
      c.open_sale_codes.push_back(search.FieldByName("codigo").AsLargeInt());
    }
  } catch (const std::exception&) {
    c.open_sales_failure = std::current_exception();
  }
  list.OpenByKeys("Codigo", c.open_sale_codes, 0);
}

namespace {

// Finds the open sale of the order's table among the open-sales list: by the table number
// as text in `mesa`, else by its value in `valor5`. An order without a table is always new.
// The list is left standing on the sale found.
bool LocateOpenSale(OrderContext& c, int64_t& codigo) {
  Query& q = c.open_sales;
  if (c.open_sales_failure) std::rethrow_exception(c.open_sales_failure);
  q.First();  // fails on a closed list, failing the guarded block
  if (c.nummesa.empty()) return false;
  bool found = q.Locate("mesa", Variant(c.nummesa));
  if (!found) {
    if (auto n = TryStrToFloat(c.nummesa)) found = q.Locate("valor5", Variant(*n));
  }
  if (found) {
    codigo = q.FieldByName("codigo").AsLargeInt();
    const std::vector<int64_t>& codes = c.open_sale_codes;
    const auto row =
        static_cast<size_t>(std::find(codes.begin(), codes.end(), codigo) - codes.begin());
    Query& list = c.self.QryVendaADO;
    list.Close();
    list.OpenByKeys("Codigo", codes, row);
  }
  return found;
}

// Reopens the sale cursor on one stored sale and puts it in edit mode.
void ReuseSale(OrderContext& c, int64_t codigo) {
  Query& sale = c.self.VendaInserir;
  sale.Close();
  sale.SetSQL("select * from venda where codigo = :CODIGO");
  sale.SetParam("CODIGO", Variant(codigo));
  sale.Open();
  if (sale.IsEmpty()) {
    // Closed or removed by someone else since the list was read: never write against it.
    throw EDatabaseError("VendaInserir: a venda " + std::to_string(codigo) +
                         " da mesa não foi encontrada");
  }
  SetNewSaleFlag(c, u"0");
  sale.Edit();
  c.has_sale = true;
}

void InsertSale(OrderContext& c) {
  TServerMethods1& s = c.self;
  Query& sale = s.VendaInserir;
  Quietly([&] { sale.Append(); });
  SetNewSaleFlag(c, u"1");
  auto field = [&](const char* name) -> data::Field& { return sale.FieldByName(name); };

  if (auto date = TryStrToDate(c.aux)) {
    field("data").SetAsDateTime(*date);
  } else {
    field("data").SetAsDateTime(Now());
  }
  field("DataEntrega").SetAsDateTime(Date());
  field("cfop").SetAsString(u"5102");
  field("cfop1").SetAsString(u"Venda");
  field("TotalGeral").SetAsFloat(c.VTot);
  field("descontoreal").SetAsFloat(c.Desc);
  field("observacao").SetAsString(c.Obs);
  field("filial").SetAsString(c.filial);
  field("quematende").SetAsString(c.QuemAtende);
  // The per-user release flags are read from a user query that no call ever opens, so
  // they read empty and both columns are always released.
  field("comercialliberado").SetAsString(u"Sim");
  field("financeiroliberado").SetAsString(u"Sim");
  field("datarecolha").SetAsDateTime(TDateTime{field("dataentrega").AsDateTime().value + 5});

  Query& client = s.CadCliFornec;
  if (Ticked(c, ConsoleOption::CHMesa)) {
    field("codcli").SetAsString(c.idclien);
    field("cliente").SetAsString(client.FieldByName("nome").AsString());
  } else {
    if (!Ticked(c, ConsoleOption::CHFat)) {
      field("cliente").SetAsString(client.FieldByName("nome").AsString());
    } else {
      field("cliente").SetAsString(!c.Mesa.empty() ? c.Clien : UString(u"CONSUMIDOR"));
    }
    if (!client.IsEmpty()) {
      field("codcli").SetAsString(client.FieldByName("id").AsString());
      field("FoneCliente").SetAsString(client.FieldByName("fone1").AsString());
      field("tipo").SetAsString(client.FieldByName("tipocliente").AsString());
      field("FaxCliente").SetAsString(client.FieldByName("fax").AsString());
    } else {
      field("codcli").SetAsString(c.idclien);
    }
  }

  if (!c.Mesa.empty()) {
    field("mesa").SetAsString(c.Mesa);
    field("valor5").SetAsFloat(StrToFloat(c.Mesa));  // 07 is stored as 7
    field("status2").SetAsString(u"Remoto");
    field("Status").SetAsString(u"Aberta");
  } else if (Ticked(c, ConsoleOption::CHFat)) {
    const bool nfce = c.status == u"NFCE ENVIADA" || c.status == u"NFCE OFFLINE";
    field("Status").SetAsString(nfce ? c.status : UString(u"Faturada"));
    field("filial").SetAsString(c.filial);
    s.Console().SetLabel(ConsoleLabel::Label4, field("filial").AsString());
  } else if (Ticked(c, ConsoleOption::CHPre)) {
    field("Status").SetAsString(u"Rascunho");
  } else {
    field("Status").SetAsString(u"NÃO LIBERADO");
  }
  field("vendedor").SetAsString(c.Vend);

  double commission = 0;
  Quietly([&] {
    Query& staff = s.CadFunc;
    staff.Close();
    staff.SetSQL("select * from cad_func where nome like :NOME");
    staff.SetParam("NOME", field("vendedor").AsString());
    staff.Open();
    commission = staff.FieldByName("comissao").AsFloat();
  });
  field("comissaovendedor").SetAsFloat(commission);

  const TDateTime now = Now();
  field("HoraEntrada").SetAsString(TimeToStr(now));
  field("PrevisaoSaida")
      .SetAsString(TimeToStr(TDateTime{now.value + StrToTime(u"00:40:00").value}));
  field("Formapgto").SetAsString(!c.Formapg.empty() ? c.Formapg : UString(u"MULTIPLO"));
  Store(c, sale);
  c.has_sale = true;

  WritePayments(c);
  sale.Edit();
}

}  // namespace

void FindOrInsertSale(OrderContext& c) {
  TServerMethods1& s = c.self;
  s.QryVenda.Open();
  int64_t codigo = 0;
  const bool found = LocateOpenSale(c, codigo);
  bool have_sale = false;
  if (found && !Ticked(c, ConsoleOption::ChNomeDupl)) {
    // The step's own failure is the block's failure: no item or payment may be written
    // against a missing or foreign sale.
    ReuseSale(c, codigo);
    have_sale = true;
  } else if (found) {
    Query& sale = s.VendaInserir;
    sale.Close();
    sale.SetSQL(
        "select * from venda where (mesa = :MESA or valor5 = :VALOR5) and status like 'Aberta' "
        "and cliente like :CLIENTE");
    sale.SetParam("MESA", c.nummesa);
    sale.SetParam("VALOR5", c.nummesa);
    sale.SetParam("CLIENTE", c.Clien);
    sale.Open();
    if (!sale.IsEmpty()) {
      SetNewSaleFlag(c, u"0");
      sale.First();
      sale.Edit();
      c.has_sale = true;
      have_sale = true;
    }
  }
  if (!have_sale) InsertSale(c);

  s.TabParametros.Open();
  c.log.Add(u"Código da venda interna: " +
            IntToStr(s.VendaInserir.FieldByName("codigo").AsLargeInt()));
}

void FixUpTable(OrderContext& c) {
  if (c.nummesa.empty() || !c.has_sale) return;
  Query& sale = c.self.VendaInserir;
  sale.Edit();
  sale.FieldByName("status2").SetAsString(u"Remoto");
  if (!c.Mesa.empty() && c.new_sale == u"1") sale.FieldByName("cliente").SetAsString(c.Clien);
  Store(c, sale);
  sale.Edit();
}

// ----- payments ------------------------------------------------------------------------

void WritePayments(OrderContext& c) {
  TServerMethods1& s = c.self;
  Query& forms = s.TabFormas;
  Query& rows = s.TabPagamentosADO;
  const int64_t sale_code = s.VendaInserir.FieldByName("codigo").AsLargeInt();
  if (!Quietly([&] {
        forms.Close();
        forms.SetSQL("Select * from TabFormas order by formapgto");
        forms.Open();
      })) {
    forms.Close();
  }
  c.K = 0;
  forms.First();  // fails on a closed list: no payment rows and no items
  while (!forms.Eof()) {
    if (!s.TabPagamentos.Active()) s.TabPagamentos.Open();
    if (!rows.Active()) rows.Open();
    rows.Append();
    rows.FieldByName("numvenda").SetAsInteger(sale_code);
    rows.FieldByName("formapgto").SetAsString(forms.FieldByName("formapgto").AsString());
    rows.FieldByName("Data").SetAsDateTime(Date());
    if (rows.FieldByName("formapgto").AsString() == c.Formapg) {
      c.K = 1;
      s.Console().SetLabel(ConsoleLabel::Label2, u"K = 1");
      rows.FieldByName("valor").SetAsFloat(c.VTot);
      rows.FieldByName("parcelas").SetAsString(c.Parc);
    } else {
      rows.FieldByName("valor").SetAsFloat(0);
    }
    rows.FieldByName("tipo").SetAsString(forms.FieldByName("Tipo").AsString());
    rows.FieldByName("ecf").SetAsString(forms.FieldByName("Desconsiderar").AsString());
    Store(c, rows);
    forms.Next();
  }
  if (c.K == 0) {
    // The order's own form is none of the defined ones: a cash row of its own.
    // A row that cannot be made is left out; one the database refuses fails the order.
    bool stored = true;
    try {
      if (!s.TabPagamentos.Active()) s.TabPagamentos.Open();
      if (!rows.Active()) rows.Open();
      rows.Append();
      rows.FieldByName("numvenda").SetAsInteger(sale_code);
      rows.FieldByName("formapgto").SetAsString(c.Formapg);
      rows.FieldByName("Data").SetAsDateTime(Date());
      rows.FieldByName("valor").SetAsFloat(c.VTot);
      rows.FieldByName("parcelas").SetAsString(c.Parc);
      rows.FieldByName("tipo").SetAsString(u"VISTA");
      rows.FieldByName("ecf").SetAsString(u"5");
      Store(c, rows);
    } catch (const std::exception&) {
      if (c.store_refused) throw;
      stored = false;
    }
    if (!stored && rows.State() == data::DataSetState::Insert) rows.Cancel();
  }
}

// ----- items and stock -----------------------------------------------------------------

namespace {

struct ItemTexts {
  UString sale_id, code, description, quantity, unit_price, line_total;
};

ItemTexts ReadItem(const UString& t, int64_t i) {
  const UString d = IntToStr(i);
  const int n = static_cast<int>(d.size());
  ItemTexts item;
  item.sale_id = ExtractField(t, u"{\"IDVenda:\"\"" + d, u"\",\"CodigoVenda:" + d, 12 + n);
  item.code = ExtractField(t, u"\",\"CodigoVenda:" + d, u"\",\"Descricao:" + d, 15 + n + 1);
  item.description = ExtractField(t, u"\",\"Descricao:" + d, u"\",\"Quant:" + d, 13 + n + 1);
  item.quantity = ExtractField(t, u"\",\"Quant:" + d, u"\",\"ValorUnit" + d, 9 + n + 1);
  item.unit_price = ExtractField(t, u"\",\"ValorUnit" + d, u"\",\"ValorTotal" + d, 12 + n + 2);
  item.line_total = ExtractField(t, u"\",\"ValorTotal" + d, u"\",\"Data:\"" + d, 13 + n + 2);
  return item;
}

// Item numbers from 10 up that the text can hold at all. Every value of item d ends at a
// closing marker carrying d, so an item whose number follows none of those markers has
// only empty values and does nothing; skipping it keeps a huge item count from holding
// the session for ever. Every prefix of a number counts too, since a marker for item 1
// is also the beginning of the markers of items 10 to 19.
std::set<int64_t> ItemNumbersInText(const UString& t, int64_t last) {
  std::set<int64_t> numbers;
  for (const char16_t* prefix : {u"\",\"CodigoVenda:", u"\",\"Descricao:", u"\",\"Quant:",
                                 u"\",\"ValorUnit", u"\",\"ValorTotal", u"\",\"Data:\""}) {
    const UString p(prefix);
    for (size_t at = t.find(p); at != UString::npos; at = t.find(p, at + 1)) {
      int64_t value = 0;
      for (size_t k = at + p.size(); k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k) {
        value = value * 10 + (t[k] - u'0');
        if (value > last) break;
        if (value >= 10) numbers.insert(value);
      }
    }
  }
  return numbers;
}

// The numbers of the items an order of `count` items reads: 1 to 9 and one more than the
// count, whichever is less, and from 10 up to one more than the count those the text can hold.
std::set<int64_t> ItemNumbers(const UString& t, int64_t count) {
  const int64_t last = count + 1;
  std::set<int64_t> numbers;
  for (int64_t i = 1; i <= std::min<int64_t>(last, 9); ++i) numbers.insert(i);
  if (last >= 10) numbers.merge(ItemNumbersInText(t, last));
  return numbers;
}

constexpr int kStockAttempts = 100;

// A short, growing, jittered pause between two attempts, so that sessions selling the same
// product do not keep colliding in step.
void PauseBeforeRetry(int attempt) {
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const int ceiling_ms = std::min(2 * attempt, 40);
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<int>(100, ceiling_ms * 1000)(random)));
}

// Takes the ordered quantity off the product's central stock and recomputes the total.
// Another session or the back office may change the product between the read and the
// post; then the product is read again and the quantity taken off again, so that no
// deduction is lost. Raises EUpdateCountError only when every attempt lost.
void DeductStock(OrderContext& c, const UString& quantity_text) {
  Query& product = c.product;
  const double quantity = StrToFloat(quantity_text);
  for (int attempt = 1;; ++attempt) {
    product.Edit();
    const double central = product.FieldByName("quantcd").AsFloat() - quantity;
    product.FieldByName("quantcd").SetAsFloat(central);
    double total = 0;
    static constexpr const char* kBranches[] = {
        "QuantFilial01", "QuantFilial02", "QuantFilial03", "QuantFilial04", "QuantFilial05",
        "QuantFilial06", "QuantFilial07", "QuantFilial08", "QuantFilial09", "QuantFilial10"};
    for (const char* branch : kBranches) total += product.FieldByName(branch).AsFloat();
    total += product.FieldByName("QuantCD").AsFloat();
    product.FieldByName("QTDEstoque").SetAsFloat(total);
    try {
      product.Post();
      return;
    } catch (const EUpdateCountError&) {
      product.Cancel();
      if (attempt == kStockAttempts) throw;
      PauseBeforeRetry(attempt);
      product.Close();
      product.Open();  // the same statement: the product as it stands now
      if (product.IsEmpty()) throw;
    } catch (const EDatabaseError&) {
      c.store_refused = true;
      throw;
    }
  }
}

constexpr const char* kProductRead = "select * from cad_prod where indice = :INDICE";

// Cad_Prod must hold every column qryProdutos declares, as it must for the product
// provider: a table that lacks one fails the item with the error of reading the whole row
// ("qryProdutos: Field 'X' not found"). Checked once per opening of the connection, by
// opening the whole row's statement without reading from it.
void CheckProductColumns(OrderContext& c) {
  TServerMethods1& s = c.self;
  data::Connection& connection = s.ADOConnection1;
  if (connection.Connected() && s.product_columns_checked_at == connection.Opens()) return;
  Query whole("qryProdutos", connection, kProductRead, &s.qryProdutos.Declared());
  whole.SetParam("INDICE", c.indiceprod);
  whole.Open();
  whole.Close();
  s.product_columns_checked_at = connection.Opens();
}

void WriteItem(OrderContext& c, int64_t i, const ItemTexts& item) {
  TServerMethods1& s = c.self;
  Query& product = c.product;
  Query& rows = s.VendaDadosInserir;
  const bool low_number = i <= 9;

  bool found = false;
  product.Close();
  // The product provider's query object is left closed on the statement of the last
  // product looked up.
  s.qryProdutos.Close();
  if (!c.indiceprod.empty()) {  // an empty index names no product: no need to ask
    s.qryProdutos.SetSQL(kProductRead);
    s.qryProdutos.SetParam("INDICE", c.indiceprod);
    CheckProductColumns(c);
    // The order reads only the columns it uses, and its stock update finds the row by them.
    static const std::string kOrderRead = [] {
      std::string sql = "select ";
      for (const data::ColumnDef& column : OrderProductColumns()) {
        if (sql.size() > 7) sql += ", ";
        sql += column.name;
      }
      return sql + " from cad_prod where indice = :INDICE";
    }();
    product.SetSQL(kOrderRead);
    product.SetParam("INDICE", c.indiceprod);
    product.Open();
    found = !product.IsEmpty();
  }
  if (Ticked(c, ConsoleOption::CHEstoque) && found) {
    try {
      DeductStock(c, item.quantity);
    } catch (const EUpdateCountError&) {
      // The product kept changing under every attempt: the item is still written, since an
      // ordered item must never vanish; the product is read again for the row's columns.
      product.Close();
      product.Open();
      found = !product.IsEmpty();
    }
  }
  if (item.description.empty()) {
    product.Close();
    return;
  }

  rows.Append();
  auto col = [&](const char* name) -> data::Field& { return rows.FieldByName(name); };
  auto prod = [&](const char* name) { return product.FieldByName(name).AsString(); };
  auto fill = [&] {
    col("CodigoVenda").SetAsInteger(s.VendaInserir.FieldByName("Codigo").AsLargeInt());
    col("codigoproduto").SetAsString(found ? prod("indice") : item.code);
    col("UN").SetAsString(prod("un"));
    col("LOCAL").SetAsString(u"P1");
    col("cfop1").SetAsString(prod("fornec1"));
    col("data").SetAsDateTime(Date());
    col("campo").SetAsString(prod("campo"));
    col("sittribut").SetAsString(prod("codbarras"));
    col("termo").SetAsString(prod("codbarras"));
    col("ValorUnit").SetAsFloat(StrToFloat(item.unit_price));
    col("quant").SetAsFloat(StrToFloat(item.quantity));
    if (low_number) {
      col("Valortotal").SetAsFloat(StrToFloat(item.line_total));
    } else {
      col("Valortotal").SetAsFloat(col("quant").AsFloat() * col("ValorUnit").AsFloat());
    }
    col("pesosacas")
        .SetAsFloat(col("quant").AsFloat() * product.FieldByName("PesoBruto").AsFloat());
  };
  if (low_number) {
    // Items 1 to 9: a value that does not convert leaves the rest of the group unset.
    Quietly(fill);
  } else {
    fill();  // items 10 and above: the item ends here, its row is dropped by the caller
  }
  if (found && !Ticked(c, ConsoleOption::CHMesa)) {
    col("descricao").SetAsString(prod("descricao"));
    if (Ticked(c, ConsoleOption::CHEstoque)) col("estoque").SetAsString(u"*");
  } else {
    col("descricao").SetAsString(item.description);
  }
  Store(c, rows);
  product.Close();
}

}  // namespace

const std::vector<data::ColumnDef>& OrderProductColumns() {
  static const std::vector<data::ColumnDef> columns = [] {
    static constexpr std::string_view kUsed[] = {"Indice",        "Descricao",     "UN",
                                                 "CodBarras",     "Fornec1",       "Campo",
                                                 "PesoBruto",     "QtdEstoque",    "QuantFilial01",
                                                 "QuantFilial02", "QuantFilial03", "QuantFilial04",
                                                 "QuantFilial05", "QuantFilial06", "QuantFilial07",
                                                 "QuantFilial08", "QuantFilial09", "QuantFilial10",
                                                 "QuantCD"};
    std::vector<data::ColumnDef> out;
    for (const data::ColumnDef& column : tables::CadProdColumns()) {  // in the table's order
      for (std::string_view used : kUsed) {
        if (data::SameName(column.name, used)) out.push_back(column);
      }
    }
    return out;
  }();
  return columns;
}

const std::vector<data::ColumnDef>& OpenSaleSearchColumns() {
  static const std::vector<data::ColumnDef> columns = [] {
    std::vector<data::ColumnDef> out;
    for (const data::ColumnDef& column : tables::VendaADOColumns()) {
      for (std::string_view used : {"Codigo", "Mesa", "Valor5"}) {
        if (data::SameName(column.name, used)) out.push_back(column);
      }
    }
    return out;
  }();
  return columns;
}

// With stock deduction ticked, locks the rows of the order's products one by one in
// ascending order before anything is written: two orders that sell the same products, listed
// in different orders, then wait for each other instead of each holding a product the other
// needs until the database ends one as a deadlock victim.
void LockProducts(OrderContext& c) {
  if (!Ticked(c, ConsoleOption::CHEstoque)) return;
  data::Backend& db = c.self.ADOConnection1.GetBackend();
  const data::SqlDialect& dialect = db.dialect();
  // SQLite's transaction holds the whole database already.
  if (&dialect == &data::SqliteDialect()) return;
  const std::optional<int32_t> count =
      TryStrToInt(Trim(ExtractField(c.text, u"QtdTot:", u"{\"IDVenda")));
  if (!count) return;  // WriteItems fails the block on such a count
  std::set<int64_t> products;
  for (int64_t i : ItemNumbers(c.text, *count)) {
    const std::optional<int32_t> indice =
        TryStrToInt(FilterChars(ReadItem(c.text, i).code, kDigits));
    if (indice) products.insert(*indice);
  }
  const std::string sql = dialect.SelectFirstLocked("indice", "cad_prod", "indice = ?", "indice");
  for (int64_t indice : products) {
    try {
      db.Select(sql, {data::Variant(indice)});
    } catch (const EDatabaseError& e) {
      // Met another connection's work: the command runs again. Any other refusal leaves
      // the products unlocked for this call, which the stock deduction's own check of
      // the row it read still keeps correct.
      if (dialect.RetriesConflict(e.SqlState(), e.NativeError(), false)) throw;
      return;
    }
  }
}

void WriteItems(OrderContext& c) {
  const UString count_text = ExtractField(c.text, u"QtdTot:", u"{\"IDVenda");
  c.log.Add(u"Quantidade Produtos: " + count_text);
  c.J = StrToInt(Trim(count_text));  // a count that is not a number fails the block

  for (int64_t i : ItemNumbers(c.text, c.J)) {
    const ItemTexts item = ReadItem(c.text, i);
    if (i <= 9) c.idvend = TryStrToInt(item.sale_id).value_or(0);
    if (i <= 9 ? !item.sale_id.empty() : !item.description.empty()) {
      c.log.Add(u"ID Venda: " + (i <= 9 ? item.sale_id : IntToStr(c.idvend)));
      c.log.Add(u"Código Produto: " + item.code);
      c.log.Add(u"Descrição Produto: " + item.description);
      c.log.Add(u"Quantidade: " + item.quantity);
      c.log.Add(u"Valor Unitário: " + item.unit_price);
      c.log.Add(u"Valor Total: " + item.line_total);
    }
    c.indiceprod = FilterChars(item.code, kDigits);  // cannot fail on any text
    try {
      WriteItem(c, i, item);
    } catch (const std::exception&) {
      // The item is skipped; a row it left half-filled is dropped, never stored later. A
      // row the database refused fails the whole order instead.
      Query& rows = c.self.VendaDadosInserir;
      if (rows.State() == data::DataSetState::Insert) rows.Cancel();
      c.product.Close();
      if (c.store_refused) throw;
    }
  }
}

}  // namespace norvane
