#include "host/method_list.h"

#include <cctype>

#include "order_service/order_service.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

const UString& Text(const RemoteValue& v) {
  static const UString kEmpty;
  if (const auto* s = std::get_if<UString>(&v)) return *s;
  return kEmpty;  // a null string argument is the empty text
}

double Number(const RemoteValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

constexpr RemoteParam StringIn(const char* name) {
  return {name, RemoteType::String, 0, RemoteDirection::In};
}
constexpr RemoteParam StringResult() {
  return {"ReturnParameter", RemoteType::String, 0, RemoteDirection::Return};
}
constexpr RemoteParam ObjectIn(const char* name) {
  return {name, RemoteType::JsonValue, 40, RemoteDirection::In};
}

bool IdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

const std::vector<RemoteMethod>& PublishedMethods() {
  static const std::vector<RemoteMethod> methods = {
      {"EchoString",
       {StringIn("Value"), StringIn("QTD"), StringResult()},
       [](TServerMethods1& s, const std::vector<RemoteValue>& a) -> RemoteValue {
         return s.EchoString(Text(a[0]), Text(a[1]));
       }},
      {"ReverseString",
       {StringIn("Value"), StringResult()},
       [](TServerMethods1& s, const std::vector<RemoteValue>& a) -> RemoteValue {
         return ReverseString(s, Text(a[0]));
       }},
      {"AtualizarBD",
       {StringIn("Value"), {"Qtd", RemoteType::Double, 0, RemoteDirection::In}, StringResult()},
       [](TServerMethods1& s, const std::vector<RemoteValue>& a) -> RemoteValue {
         return s.AtualizarBD(Text(a[0]), Number(a[1]));
       }},
      {"DSServerModuleCreate",
       {ObjectIn("Sender")},
       [](TServerMethods1& s, const std::vector<RemoteValue>&) -> RemoteValue {
         s.DSServerModuleCreate();
         return {};
       }},
      {"Timer1Timer",
       {ObjectIn("Sender")},
       [](TServerMethods1& s, const std::vector<RemoteValue>&) -> RemoteValue {
         s.Timer1Timer();
         return {};
       }},
  };
  return methods;
}

const RemoteMethod* FindPublishedMethod(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  text.remove_prefix(b);
  if (text.size() > 5 && SameTextAscii(text.substr(0, 5), "call ")) text.remove_prefix(5);
  // Identifiers joined by periods.
  size_t end = 0;
  while (end < text.size() && (IdentifierChar(text[end]) || text[end] == '.')) ++end;
  const std::string_view name = text.substr(0, end);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  if (!SameTextAscii(name.substr(0, dot), kServerClassName)) return nullptr;
  const std::string_view method = name.substr(dot + 1);
  for (const RemoteMethod& m : PublishedMethods()) {
    if (SameTextAscii(method, m.name)) return &m;
  }
  return nullptr;
}

}  // namespace norvane
