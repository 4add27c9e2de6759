// Builds the embedded database with the SQLite C API: the file is created exclusively
// first, so an existing database is never touched, then filled through prepared
// statements inside one transaction. A server's database is built the same way through a
// data set backend.
#include "database/demo/demo_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/tables/schema_sql.h"
#include "dataset/backend.h"
#include "dataset/convert.h"
#include "platform/files.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane::demo {

namespace {

// --- SQLite plumbing -------------------------------------------------------------------

struct DbCloser {
  // sqlite3_close_v2 defers the close until any statements still open are finalized, and it
  // accepts a null handle.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Throws the message of the most recent error recorded on this connection, so it must be called
// right after the failing call.
[[noreturn]] void Fail(sqlite3* db) { throw EDatabaseError(sqlite3_errmsg(db)); }

// sqlite3_exec runs every statement in the text, which lets a whole schema script go through one
// call. Its message buffer belongs to SQLite and is released with sqlite3_free, which takes null
// as well.
void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw EDatabaseError(text);
  }
}

// A value bound to one column of an inserted row.
class Value {
 public:
  // The constructors are implicit so that brace lists such as {"Codigo", 1} or {"Nome", "ANA"}
  // build a Field directly. An int widens to the same 64-bit integer kind.
  Value(int v) : kind_(Kind::Integer), integer_(v) {}  // NOLINT: implicit on purpose
  Value(int64_t v) : kind_(Kind::Integer), integer_(v) {}
  Value(double v) : kind_(Kind::Real), real_(v) {}
  Value(const char* v) : kind_(Kind::Text), text_(v) {}
  Value(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}

  // Returns SQLite's result code for the caller to check. SQLITE_TRANSIENT makes SQLite copy the
  // text at once, so the string need not outlive sqlite3_step.
  int Bind(sqlite3_stmt* stmt, int index) const {
    switch (kind_) {
      case Kind::Integer:
        return sqlite3_bind_int64(stmt, index, integer_);
      case Kind::Real:
        return sqlite3_bind_double(stmt, index, real_);
      case Kind::Text:
        return sqlite3_bind_text(stmt, index, text_.data(), static_cast<int>(text_.size()),
                                 SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
  }

  // Gives the typed value the backend path starts from, before BackendWriter coerces it to its
  // column's type.
  data::Variant ToVariant() const {
    switch (kind_) {
      case Kind::Integer:
        return data::Variant(integer_);
      case Kind::Real:
        return data::Variant(real_);
      case Kind::Text:
        return data::Variant(U(text_));
    }
    return {};
  }

 private:
  enum class Kind { Integer, Real, Text };
  Kind kind_;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
};

struct Field {
  const char* column;
  Value value;
};

std::string Quoted(std::string_view identifier) { return "\"" + std::string(identifier) + "\""; }

// Where the rows go: statements run and rows inserted, each insert returning the identity
// value its row was given (SQLite: the rowid).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Exec(const std::string& sql) = 0;
  virtual int64_t Insert(std::string_view table, const std::vector<Field>& fields) = 0;
};

// Example: fields Codigo and Nome on Cli_fornec give INSERT INTO "Cli_fornec" ("Codigo", "Nome")
// VALUES (?, ?). Every name is double-quoted, so a column like CPF-CNPJ can be used.
std::string InsertStatement(std::string_view table, const std::vector<Field>& fields) {
  std::string columns;
  std::string markers;
  for (const Field& field : fields) {
    if (!columns.empty()) {
      columns += ", ";
      markers += ", ";
    }
    columns += Quoted(field.column);
    markers += "?";
  }
  return "INSERT INTO " + Quoted(table) + " (" + columns + ") VALUES (" + markers + ")";
}

class SqliteWriter final : public Writer {
 public:
  explicit SqliteWriter(sqlite3* db) : db_(db) {}
  void Exec(const std::string& sql) override { demo::Exec(db_, sql); }
  // Prepares a fresh statement for each row and binds the values in field order from index 1. Any
  // code other than SQLITE_DONE is raised with the connection's message. The rowid is read right
  // after the step, before any other insert on this connection.
  int64_t Insert(std::string_view table, const std::vector<Field>& fields) override {
    const std::string sql = InsertStatement(table, fields);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) Fail(db_);
    Stmt stmt(raw);
    int index = 1;
    for (const Field& field : fields) {
      if (field.value.Bind(stmt.get(), index++) != SQLITE_OK) Fail(db_);
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) Fail(db_);
    return sqlite3_last_insert_rowid(db_);
  }

 private:
  sqlite3* db_;
};

// Values go in the form of their column's type (a date-time as a date-time, not as its
// text), which a database server needs where SQLite takes any.
class BackendWriter final : public Writer {
 public:
  explicit BackendWriter(data::Backend& backend) : backend_(backend) {}
  void Exec(const std::string& sql) override { backend_.Execute(sql, {}); }
  // Looks each field up in the table definition by ASCII name without regard to case. A field
  // matching no column keeps its own variant type, and the values keep field order to line up with
  // the markers.
  int64_t Insert(std::string_view table, const std::vector<Field>& fields) override {
    const tables::TableDef& def = tables::TableByName(table);
    std::vector<data::Variant> values;
    values.reserve(fields.size());
    for (const Field& field : fields) {
      data::Variant value = field.value.ToVariant();
      for (const tables::ColumnDef& column : def.columns) {
        if (SameTextAscii(column.name, field.column)) {
          value = data::CoerceToType(std::move(value), column.type);
          break;
        }
      }
      values.push_back(std::move(value));
    }
    return backend_.ExecuteInsert(InsertStatement(table, fields), values);
  }

 private:
  data::Backend& backend_;
};

// Inserts one row with the given columns (the others stay null) and returns the identity
// value it was given.
int64_t Insert(Writer& db, std::string_view table, const std::vector<Field>& fields) {
  return db.Insert(table, fields);
}

// --- Demo data -------------------------------------------------------------------------

struct Group {
  const char* descricao;
  const char* campo;   // where its items are prepared
  const char* fornec;  // usual supplier
  // Four digits, so that with 789 and five item digits the code has twelve digits before its check
  // digit.
  int maker;           // maker part of the group's bar codes
};

constexpr Group kGroups[] = {
    {"PADARIA", "BALCAO", "PANIFICADORA ESTRELA", 4101},
    {"BEBIDAS", "BAR", "DISTRIBUIDORA SOL NASCENTE", 4102},
    {"LANCHES", "COZINHA", "LATICINIOS SERRA AZUL", 4103},
    {"PRATOS", "COZINHA", "FRIGORIFICO BOI BOM", 4104},
    {"SOBREMESAS", "BALCAO", "DOCES DA VOVO", 4105},
};

struct Product {
  const char* descricao;
  const char* un;
  int group;  // index into kGroups
  double preco;
  double peso;
  bool ativo;
};

constexpr Product kProducts[] = {
    {"Pão francês", "KG", 0, 15.90, 1.000, true},
    {"Pão de queijo", "KG", 0, 39.90, 1.000, true},
    {"Bolo de fubá", "UN", 0, 18.00, 0.600, true},
    {"Croissant", "UN", 0, 7.50, 0.080, true},
    {"Pão de forma", "UN", 0, 9.90, 0.500, true},
    {"Sonho de creme", "UN", 0, 5.50, 0.090, false},
    {"Queijo minas frescal", "KG", 0, 54.90, 1.000, true},
    {"Café expresso", "UN", 1, 5.00, 0.050, true},
    {"Café com leite", "UN", 1, 6.50, 0.200, true},
    {"Cappuccino", "UN", 1, 8.00, 0.200, true},
    {"Refrigerante lata 350ml", "UN", 1, 6.00, 0.370, true},
    {"Água mineral 500ml", "UN", 1, 3.50, 0.520, true},
    {"Suco de laranja 300ml", "UN", 1, 9.00, 0.320, true},
    {"Cerveja long neck 355ml", "UN", 1, 9.50, 0.560, true},
    {"Leite integral 1L", "LT", 1, 5.49, 1.030, true},
    {"Guaraná 2L", "LT", 1, 10.90, 2.080, true},
    {"Caldo de cana 500ml", "UN", 1, 8.00, 0.520, false},
    {"X-Burguer", "UN", 2, 22.00, 0.300, true},
    {"X-Salada", "UN", 2, 24.00, 0.350, true},
    {"Misto quente", "UN", 2, 12.00, 0.200, true},
    {"Coxinha de frango", "UN", 2, 7.00, 0.120, true},
    {"Pastel de carne", "UN", 2, 8.50, 0.150, true},
    {"Pastel de queijo", "UN", 2, 8.00, 0.150, true},
    {"Esfiha de carne", "UN", 2, 5.00, 0.100, false},
    {"Tapioca de coco", "UN", 2, 12.00, 0.200, false},
    {"Prato feito", "UN", 3, 28.00, 0.600, true},
    {"Feijoada", "KG", 3, 69.90, 1.000, true},
    {"Frango grelhado", "UN", 3, 32.00, 0.450, true},
    {"Filé à parmegiana", "UN", 3, 45.00, 0.550, true},
    {"Picanha na chapa", "UN", 3, 89.90, 0.600, true},
    {"Arroz à grega", "UN", 3, 15.00, 0.300, false},
    {"Pudim de leite", "UN", 4, 9.00, 0.150, true},
    {"Brigadeiro", "UN", 4, 3.50, 0.030, true},
    {"Açaí 500ml", "UN", 4, 18.00, 0.520, true},
    {"Mousse de maracujá", "UN", 4, 8.50, 0.120, false},
    {"Sorvete de creme", "KG", 4, 59.90, 1.000, true},
};

// An EAN-13 code: Brazil's prefix 789, the maker, the item, and the check digit.
std::string Ean13(int maker, int item) {
  // The item is written as 10000 + item, so 1 becomes "10001": five digits for items below 90000,
  // and there are 36. Digits are weighted 1, 3, 1, ... from the left. Example: maker 4101, item 1
  // gives 789410110001, whose weighted sum is 60, so the check digit is (10 - 0) % 10 = 0.
  std::string digits = "789" + std::to_string(maker) + std::to_string(10000 + item).substr(0, 5);
  int sum = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  }
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::vector<int64_t> InsertProducts(Writer& db) {
  // Groups go in before products, and each product names its group by Descricao text, not by an
  // identity.
  for (const Group& group : kGroups) {
    Insert(db, "Grupos",
           {{"Descricao", group.descricao},
            {"Imprimir", "Sim"},
            {"Comissao", 0.0},
            {"NCM", "21069090"},
            {"CFOP", "5102"},
            {"CSOSN", "102"}});
  }
  // Gathers the identity each product row receives, in kProducts order, so sales can point at
  // products by index.
  std::vector<int64_t> indices;
  int item = 0;
  for (const Product& p : kProducts) {
    ++item;
    const Group& group = kGroups[p.group];
    // Central stock by unit of sale; a few units in each branch; a fraction in branch 10
    // on some products, so that the real column's rounding shows in the total.
    const double quant_cd = std::string_view(p.un) == "KG" ? 12.5 : 50.0;
    double total = quant_cd;
    std::vector<Field> fields = {
        {"Codigo", item},
        {"Descricao", p.descricao},
        {"UN", p.un},
        {"CodBarras", Ean13(group.maker, item)},
        {"Fornec1", group.fornec},
        {"Campo", group.campo},
        {"Grupo", group.descricao},
        {"PesoBruto", p.peso},
        {"PesoLiquido", p.peso},
        {"PrecoVendaR", p.preco},
        {"PrecoVendaU", p.preco},
        {"PrecoCustoR", p.preco * 0.45},
        {"Status", p.ativo ? "Ativo" : "Inativo"},
        {"SitTributaria", "102"},
        {"NCM", "21069090"},
        {"CFOP", "5102"},
        {"QuantCD", quant_cd},
    };
    static constexpr const char* kFilial[] = {"QuantFilial01", "QuantFilial02", "QuantFilial03",
                                              "QuantFilial04", "QuantFilial05", "QuantFilial06",
                                              "QuantFilial07", "QuantFilial08", "QuantFilial09"};
    for (int b = 0; b < 9; ++b) {
      const double units = (item + b) % 4;
      total += units;
      fields.push_back({kFilial[b], units});
    }
    const double filial10 = item % 4 == 1 ? 0.1 : 0.0;
    total += filial10;
    fields.push_back({"QuantFilial10", filial10});
    fields.push_back({"QtdEstoque", total});
    indices.push_back(Insert(db, "Cad_Prod", fields));
  }
  return indices;
}

// Inserts the fixed reference rows: three payment forms, whose names InsertSales repeats in
// kForms, three instalment plans, one Parametro row, the ADMIN user and two CFOP codes.
void InsertSettings(Writer& db) {
  Insert(db, "TabFormas",
         {{"FormaPGTO", "CARTAO"},
          {"DRE", "Sim"},
          {"Tipo", "PRAZO"},
          {"Valor", 0.0},
          {"Desconsiderar", "Nao"},
          {"Conta", "BANCO"},
          {"Caixa", "CAIXA 1"}});
  Insert(db, "TabFormas",
         {{"FormaPGTO", "DINHEIRO"},
          {"DRE", "Sim"},
          {"Tipo", "VISTA"},
          {"Valor", 0.0},
          {"Desconsiderar", "Nao"},
          {"Conta", "CAIXA"},
          {"Caixa", "CAIXA 1"}});
  Insert(db, "TabFormas",
         {{"FormaPGTO", "PIX"},
          {"DRE", "Sim"},
          {"Tipo", "VISTA"},
          {"Valor", 0.0},
          {"Desconsiderar", "Sim"},
          {"Conta", "BANCO"},
          {"Caixa", "CAIXA 1"}});

  Insert(db, "Indiceparcelas",
         {{"Indice", "A VISTA"}, {"Parcelas", 1}, {"Juros", 0.0}, {"Dias", 0}, {"DiasInicio", 0}});
  Insert(db, "Indiceparcelas",
         {{"Indice", "2X SEM JUROS"},
          {"Parcelas", 2},
          {"Juros", 0.0},
          {"Dias", 30},
          {"DiasInicio", 30}});
  Insert(db, "Indiceparcelas",
         {{"Indice", "3X COM JUROS"},
          {"Parcelas", 3},
          {"Juros", 2.5},
          {"Dias", 30},
          {"DiasInicio", 30}});

  Insert(db, "Parametro",
         {{"Cliente", "Sim"},
          {"Produtos", "Sim"},
          {"Estoque", "Sim"},
          {"CFOPPadrao", "5102"},
          {"PreVenda", "Nao"},
          {"Preco", "VAREJO"},
          {"CFOPVenda", "5102"},
          {"Modo", "RESTAURANTE"},
          {"Juro", 0.0},
          {"Fiscal", "Nao"},
          {"SaldoNegativo", "Sim"},
          {"EAN", "13"},
          {"EmitirNFCE", "Nao"},
          {"NomePrograma", "Norvane"}});

  Insert(db, "cad_usu",
         {{"Nome", "ADMIN"},
          {"LiberarComercial", "Sim"},
          {"LiberarFinanceiro", "Sim"},
          {"Filial", "MATRIZ"}});

  Insert(
      db, "CadCFOP",
      {{"Codigo", 5102}, {"Descricao", "Venda de mercadoria adquirida ou recebida de terceiros"}});
  Insert(db, "CadCFOP",
         {{"Codigo", 5405},
          {"Descricao",
           "Venda de mercadoria adquirida ou recebida de terceiros em operação "
           "com mercadoria sujeita ao regime de substituição tributária"}});
}

void InsertPeople(Writer& db) {
  Insert(db, "cad_func",
         {{"Codigo", 1},
          {"Nome", "JOAO"},
          {"Apelido", "João"},
          {"Cidade", "Belo Horizonte"},
          {"Cargo", "GARCOM"},
          {"Pessoa", "Fisica"},
          {"DataAdmissao", "2021-03-01 00:00:00.000"},
          {"STATUS", "Ativo"},
          {"Comissao", 5.0}});
  Insert(db, "cad_func",
         {{"Codigo", 2},
          {"Nome", "MARIA"},
          {"Apelido", "Maria"},
          {"Cidade", "Belo Horizonte"},
          {"Cargo", "CAIXA"},
          {"Pessoa", "Fisica"},
          {"DataAdmissao", "2022-08-15 00:00:00.000"},
          {"STATUS", "Ativo"},
          {"Comissao", 3.0}});

  struct Client {
    const char* nome;
    const char* razao;
    const char* pessoa;
    const char* documento;
    const char* fone;
    const char* fax;
    const char* tipo;
    const char* bairro;
  };
  static constexpr Client kClients[] = {
      {"CONSUMIDOR", "CONSUMIDOR FINAL", "Fisica", "", "", "", "VAREJO", "Centro"},
      {"Ana Souza", "Ana Souza", "Fisica", "123.456.789-09", "(31) 3222-1010", "", "VAREJO",
       "Savassi"},
      {"Carlos Pereira", "Carlos Pereira", "Fisica", "987.654.321-00", "(31) 3344-2020", "",
       "VAREJO", "Funcionários"},
      {"Sabor Mineiro", "Restaurante Sabor Mineiro LTDA", "Juridica", "12.345.678/0001-95",
       "(31) 3555-3030", "(31) 3555-3031", "ATACADO", "Lourdes"},
      {"José da Silva", "José da Silva", "Fisica", "111.222.333-96", "(31) 98877-6655", "",
       "VAREJO", "Santa Efigênia"},
  };
  // Codigo counts from 1 in kClients order and also drives Numero: 100, 200, and so on.
  int codigo = 0;
  for (const Client& c : kClients) {
    ++codigo;
    Insert(db, "Cli_fornec",
           {{"Codigo", codigo},
            {"Nome", c.nome},
            {"RazaoSocial", c.razao},
            {"CPF-CNPJ", c.documento},
            {"Pessoa", c.pessoa},
            {"CEP", "30130-000"},
            {"Fone1", c.fone},
            {"Endereco", "Rua da Bahia"},
            {"Cidade", "Belo Horizonte"},
            {"Status", "Ativo"},
            {"UF", "MG"},
            {"Tipo", "Cliente"},
            {"Bairro", c.bairro},
            {"Fax", c.fax},
            {"Numero", std::to_string(100 * codigo)},
            {"TipoCliente", c.tipo},
            {"DataCadastro", "2023-01-10 09:00:00.000"},
            {"ConsumidorFinal", "Sim"}});
  }
}

struct Item {
  int product;  // index into kProducts
  double quant;
};

struct Sale {
  const char* cliente;
  int64_t codcli;  // Cli_fornec.ID
  const char* fone;
  const char* data;
  const char* hora;
  const char* forma;
  const char* status;
  const char* status2;  // "" for none
  const char* mesa;     // "" for none
  std::vector<Item> items;
};

void InsertSales(Writer& db, const std::vector<int64_t>& product_indices) {
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  static constexpr const char* kFormTipo[] = {"PRAZO", "VISTA", "VISTA"};
  static constexpr const char* kFormEcf[] = {"Nao", "Nao", "Sim"};
  // codcli 1, 2 and 3 line up with CONSUMIDOR, Ana Souza and Carlos Pereira, the first three
  // clients inserted, and items index kProducts.
  const Sale sales[] = {
      {"Ana Souza",
       2,
       "(31) 3222-1010",
       "2024-05-10 12:31:05.000",
       "12:31:05",
       "CARTAO",
       "NÃO LIBERADO",
       "",
       "",
       {{17, 2}, {10, 2}}},
      {"CONSUMIDOR",
       1,
       "",
       "2024-05-10 19:02:44.000",
       "19:02:44",
       "PIX",
       "Faturada",
       "",
       "",
       {{0, 0.5}, {7, 1}, {31, 2}}},
      {"Carlos Pereira",
       3,
       "(31) 3344-2020",
       "2024-05-11 20:15:00.000",
       "20:15:00",
       "DINHEIRO",
       "Aberta",
       "Remoto",
       "05",
       {{29, 1}, {13, 3}, {11, 2}}},
  };
  for (const Sale& sale : sales) {
    double total = 0;
    // Example: the second sale is 15.90 × 0.5 + 5.00 × 1 + 9.00 × 2 = 30.95. Adding 0.5 cents and
    // truncating rounds half up to whole cents for these positive totals.
    for (const Item& item : sale.items) total += kProducts[item.product].preco * item.quant;
    total = static_cast<double>(static_cast<int64_t>(total * 100 + 0.5)) / 100;

    std::vector<Field> header = {
        {"Cliente", sale.cliente},
        {"FoneCliente", sale.fone},
        {"FaxCliente", ""},
        {"Data", sale.data},
        {"Vendedor", "JOAO"},
        {"DescontoReal", 0.0},
        {"TotalGeral", total},
        {"FormaPGTO", sale.forma},
        {"Status", sale.status},
        {"Observacao", ""},
        {"QuemAtende", "JOAO"},
        {"CFOP1", "Venda de mercadoria"},
        {"CFOP", "5102"},
        {"Filial", "MATRIZ"},
        {"HoraEntrada", sale.hora},
        {"PrevisaoSaida", sale.hora},
        {"Tipo", "VAREJO"},
        {"DataEntrega", sale.data},
        {"DataRecolha", sale.data},
        {"FinanceiroLiberado", "Sim"},
        {"ComercialLiberado", "Sim"},
        {"ComissaoVendedor", 5.0},
        {"CodCli", sale.codcli},
    };
    // An empty mesa or status2 leaves the column null rather than empty. A table number such as
    // "05" is also stored as the number 5 in Valor5.
    if (*sale.mesa != '\0') {
      header.push_back({"Mesa", sale.mesa});
      header.push_back({"Valor5", std::stod(sale.mesa)});
    }
    if (*sale.status2 != '\0') header.push_back({"Status2", sale.status2});
    // The order's identity becomes CodigoVenda of its items and NumVenda of its payments, so the
    // header must be inserted first.
    const int64_t codigo = Insert(db, "Venda", header);

    for (const Item& item : sale.items) {
      const Product& p = kProducts[item.product];
      // CodigoProduto holds the product row's identity as text, taken from product_indices and not
      // from the Codigo column.
      Insert(db, "Vendadados",
             {{"CodigoVenda", codigo},
              {"CodigoProduto",
               std::to_string(product_indices[static_cast<std::size_t>(item.product)])},
              {"Descricao", p.descricao},
              {"Quant", item.quant},
              {"ValorUnit", p.preco},
              {"ValorTotal", p.preco * item.quant},
              {"SitTribut", "102"},
              {"Estoque", "S"},
              {"Local", "1"},
              {"CFOP1", "Venda de mercadoria"},
              {"Data", sale.data},
              {"Campo", kGroups[p.group].campo},
              {"PesoSacas", p.peso},
              {"UN", p.un}});
    }

    // One row per payment form; the order's total on the form it names.
    for (std::size_t f = 0; f < std::size(kForms); ++f) {
      // The kForms, kFormTipo and kFormEcf arrays are read in parallel by index. Only the form
      // equal to the sale's FormaPGTO gets the total and a Parcelas value; the other two rows
      // carry 0.
      const bool chosen = std::string_view(kForms[f]) == sale.forma;
      std::vector<Field> payment = {{"NumVenda", codigo},   {"FormaPGTO", kForms[f]},
                                    {"Data", sale.data},    {"Valor", chosen ? total : 0.0},
                                    {"Tipo", kFormTipo[f]}, {"ECF", kFormEcf[f]}};
      if (chosen) payment.push_back({"Parcelas", "1"});
      Insert(db, "pagamentos", payment);
    }
  }
}

// Creates the file exclusively, so that two creators cannot both believe they made it.
void CreateNewFile(const std::string& path) {
  // O_EXCL makes the open fail with EEXIST when the path exists, and that error reaches the caller
  // in the EFCreateError message.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | platform::kOpenFlags, 0644);
  if (fd < 0) {
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  }
  ::close(fd);
}

// Clears the database file together with its WAL, shared-memory and rollback-journal companions.
// Errors are ignored so that files which were never made do not stop the cleanup.
void RemoveFiles(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, ignored);
  }
}

// Products come first because the sales need their identities; the order of the other calls is not
// used by the data.
void InsertDemoRows(Writer& db) {
  const std::vector<int64_t> products = InsertProducts(db);
  InsertSettings(db);
  InsertPeople(db);
  InsertSales(db, products);
}

void Build(const std::string& path, bool with_demo_data) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist, so Build only fills the file
  // CreateNewFile made. The handle is owned before rc is checked because SQLite can return one
  // even when opening fails.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    throw EDatabaseError(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  const data::SqlDialect& dialect = data::SqliteDialect();
  // Set before BEGIN, since SQLite will not switch into WAL mode while a transaction is open.
  Exec(db.get(), "PRAGMA journal_mode=WAL");
  Exec(db.get(), "BEGIN");
  Exec(db.get(), tables::SchemaScript(dialect));
  for (const std::string& index : tables::IndexStatements(dialect)) {
    Exec(db.get(), index);
  }
  for (const std::string& statement : tables::ClientNameIndexStatements(dialect)) {
    Exec(db.get(), statement);
  }
  for (const std::string& statement : tables::ResendTableStatements(dialect)) {
    Exec(db.get(), statement);
  }
  if (with_demo_data) {
    SqliteWriter writer(db.get());
    InsertDemoRows(writer);
  }
  // Schema and demo rows commit together, so a failure at any step leaves no half-built tables in
  // the file.
  Exec(db.get(), "COMMIT");
}

}  // namespace

void CreateDatabase(const std::string& path, bool with_demo_data) {
  // Called before the try, so a path that already exists throws without RemoveFiles ever touching
  // it.
  CreateNewFile(path);
  try {
    Build(path, with_demo_data);
  } catch (...) {
    RemoveFiles(path);
    throw;
  }
}

// Same exclusive creation as CreateDatabase, so it fails on an existing file instead of changing
// it.
void ApplySchema(const std::string& path) { CreateDatabase(path, false); }

// Builds the schema on a backend's existing database in one transaction, from the dialect's
// preamble and one CREATE statement per table instead of SQLite's single script. The index,
// client-name and resend statements follow in the same order Build uses.
void CreateInDatabase(data::Backend& backend, bool with_demo_data) {
  const data::SqlDialect& dialect = backend.dialect();
  backend.BeginTransaction();
  try {
    BackendWriter writer(backend);
    for (const std::string& statement : dialect.SchemaPreamble()) writer.Exec(statement);
    for (const tables::TableDef& table : tables::AllTables()) {
      writer.Exec(tables::CreateTableStatement(table, dialect));
    }
    for (const std::string& statement : tables::IndexStatements(dialect)) writer.Exec(statement);
    for (const std::string& statement : tables::ClientNameIndexStatements(dialect)) {
      writer.Exec(statement);
    }
    for (const std::string& statement : tables::ResendTableStatements(dialect)) {
      writer.Exec(statement);
    }
    if (with_demo_data) InsertDemoRows(writer);
    backend.Commit();
  } catch (...) {
    // Rolls back only while the backend still reports an open transaction, then rethrows the
    // original exception.
    if (backend.InTransaction()) backend.Rollback();
    throw;
  }
}

}  // namespace norvane::demo
