// The provider interface of TServerMethods1: the seven data providers as a session's
// clients reach them, by name.
#include <algorithm>

#include "database/server_methods.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

// The list is built anew on each call from pointers to this instance's own members, in the order
// their fields are declared; FindProvider and AS_GetProviderNames both walk it, and nothing else
// decides which providers a client can reach.
std::vector<TDataSetProvider*> TServerMethods1::Providers() {
  return {&dspProduto,  &dspVenda,     &dspGrupos,  &dspVendaDados,
          &dspClientes, &dspFormaPGTO, &dspParcelas};
}

// Converts the requested name to UTF-8 and returns the first exported provider whose name matches
// it, ignoring ASCII letter case. For example, "DSPPRODUTO" finds dspProduto. An empty name, or
// one with a trailing space such as "dspProduto ", matches none and raises the error below.
TDataSetProvider& TServerMethods1::FindProvider(UStringView name) {
  const std::string wanted = Utf8(name);
  for (TDataSetProvider* p : Providers()) {
    if (p->Exported && SameTextAscii(p->Name(), wanted)) return *p;
  }
  throw Exception("Provider not exported: " + wanted);
}

UString TServerMethods1::AS_GetProviderNames() {
  Serve([] {});  // a session whose creation failed answers every call with the reason
  std::vector<std::string> names;
  for (TDataSetProvider* p : Providers()) {
    if (p->Exported) names.push_back(p->Name());
  }
  // Orders the names by their bytes after folding ASCII case, so "dspFormaPGTO" sorts before
  // "dspGrupos" because 'f' < 'g'. The cast to unsigned char keeps std::tolower defined for bytes
  // above 127.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  });
  std::string joined;
  for (const std::string& n : names) {
    // The comma goes only between names, so there is no trailing comma; an empty list yields an
    // empty string.
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return U(joined);
}

provider::FetchResult TServerMethods1::AS_GetRecords(UStringView ProviderName, int32_t Count,
                                                     int32_t Options, UStringView CommandText) {
  // The name is looked up inside the work, so Serve's recovery runs first and an unknown name
  // fails after it, with lost connections still closed on the way out.
  return Serve([&] { return FindProvider(ProviderName).GetRecords(Count, Options, CommandText); });
}

provider::ApplyResult TServerMethods1::AS_ApplyUpdates(UStringView ProviderName,
                                                       std::string_view Delta, int32_t MaxErrors) {
  return Serve([&] { return FindProvider(ProviderName).ApplyUpdates(Delta, MaxErrors); });
}

std::string TServerMethods1::AS_RowRequest(UStringView ProviderName, std::string_view Row,
                                           int32_t RequestType) {
  return Serve([&] { return FindProvider(ProviderName).RowRequest(Row, RequestType); });
}

void TServerMethods1::AS_Execute(UStringView ProviderName, UStringView CommandText) {
  Serve([&] { FindProvider(ProviderName).Execute(CommandText); });
}

void TServerMethods1::AS_GetParams(UStringView ProviderName) {
  // Only the lookup's error matters here; a found provider is discarded and the call returns
  // nothing.
  Serve([&] { FindProvider(ProviderName); });
}

void TServerMethods1::AS_DataRequest(UStringView ProviderName) {
  Serve([&] { FindProvider(ProviderName); });
}

}  // namespace norvane
