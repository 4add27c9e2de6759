// The client-registration command: a client sent from the mobile application is logged
// field by field and stored in Cli_fornec as an active client.
#include "database/server_methods.h"
#include "order_service/order_context.h"
#include "order_service/request_text.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

struct RegistrationField {
  const char16_t* opening;
  const char16_t* closing;
  const char16_t* label;
  const char* column;
};

// In request order; the postal code and the seller are handled after the table.
constexpr RegistrationField kFields[] = {
    {u"\"nome\":\"", u"\",\"razao\":\"", u"Cliente: ", "nome"},
    {u"\"razao\":\"", u"\",\"cNPJ\":\"", u"Razão Social: ", "razaosocial"},
    {u"\"cNPJ\":\"", u"\",\"iE\"", u"CNPJ: ", "cpf-cnpj"},
    {u"\"iE\":\"", u"\",\"endereco\"", u"IE: ", "rg-inscest"},
    {u"\"endereco\":\"", u"\",\"bairro\"", u"Endereço: ", "Endereco"},
    {u"\"bairro\":\"", u"\",\"numero\"", u"Bairro: ", "bairro"},
    {u"\"numero\":\"", u"\",\"cidade\"", u"Número: ", "numero"},
    {u"\"cidade\":\"", u"\",\"fone\"", u"Cidade: ", "cidade"},
    {u"\"fone\":\"", u"\",\"celular\"", u"Fone: ", "fone1"},
    {u"\"celular\":\"", u"\",\"cEP\"", u"Celular: ", "celular"},
};

constexpr char16_t kSellerKey[] = u"\",\"vendedor\":\"";

// The postal code's digits alone. The postal-code text runs on over the seller's key and
// name (both end at the first `"}`), so it is cut at the seller's key before filtering:
// a seller's name must never put its digits into the postal code.
UString PostalCodeDigits(const UString& cep_text) {
  const size_t seller = cep_text.find(kSellerKey);
  const UString own = seller == UString::npos ? cep_text : cep_text.substr(0, seller);
  return Trim(FilterChars(own, kDigits));
}

}  // namespace

bool RegisterClient(TServerMethods1& self, const UString& text, RequestLog& log) {
  log.Add(u"Cadastro de cliente: ");
  UString values[std::size(kFields)];
  for (size_t i = 0; i < std::size(kFields); ++i) {
    values[i] = ExtractField(text, kFields[i].opening, kFields[i].closing);
    log.Add(kFields[i].label + values[i]);
  }
  const UString cep_text = ExtractField(text, u"\"cEP\":\"", u"\"}");
  log.Add(u"Cep: " + cep_text);
  const UString seller = Trim(ExtractField(text, u"\"vendedor\":\"", u"\"}"));
  log.Add(u"Vendedor: " + seller);

  // The new code is the highest stored one; these two steps are not guarded.
  self.CodCli.Close();
  self.CodCli.SetSQL("select MAX(codigo) as MaxCod from cli_fornec");
  self.CodCli.Open();
  if (!self.CadCliFornec.Active()) self.CadCliFornec.Open();

  data::Query& q = self.CadCliFornec;
  try {
    q.Append();
    q.FieldByName("Codigo").SetAsInteger(self.CodCli.FieldByName("maxcod").AsInteger());
    q.FieldByName("Tipo").SetAsString(u"Cliente");
    q.FieldByName("Pessoa").SetAsString(u"Física");
    q.FieldByName("Status").SetAsString(u"Ativo");
    q.FieldByName("consumidorfinal").SetAsString(u"Sim");
    for (size_t i = 0; i < std::size(kFields); ++i) {
      q.FieldByName(kFields[i].column).SetAsString(values[i]);
    }
    q.FieldByName("cep").SetAsString(PostalCodeDigits(cep_text));
    q.FieldByName("quematende").SetAsString(seller);
    q.FieldByName("vendedor2").SetAsString(seller);
    q.Post();
    return true;
  } catch (const std::exception& e) {
    // The refused row is dropped at once, so that a later registration is not refused
    // because of it.
    if (q.State() == data::DataSetState::Insert) q.Cancel();
    log.Add(U(e.what()) + u" - Falha ao inserir o cadastro do cliente");
    return false;
  }
}

}  // namespace norvane
