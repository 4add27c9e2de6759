// Internal to norvane_tables: the compact form in which the table files write their
// columns, and its expansion into ColumnDef lists.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "dataset/column.h"

namespace norvane::tables::detail {

using data::ColumnDef;
using data::FieldType;

// One entry of a table definition. An entry stands for one column, or for several
// neighbouring columns of one type:
//   - a numbered run: name is the prefix, numbered from `first` to `last`, each number
//     zero-padded to `width` digits ("QuantFilial" 1..9 width 2 = QuantFilial01..09);
//   - a list: name holds several names separated by ", ".
struct ColumnEntry {
  std::string_view name;
  FieldType type = FieldType::Text;
  int size = 0;
  bool required = false;
  bool key = false;
  int first = 0;
  int last = 0;  // 0: no numbered run
  int width = 0;

  constexpr ColumnEntry Required() const {
    ColumnEntry c = *this;
    c.required = true;
    return c;
  }
  // The table's key; a key is never null.
  constexpr ColumnEntry Key() const {
    ColumnEntry c = *this;
    c.key = true;
    c.required = true;
    return c;
  }
  constexpr ColumnEntry Numbered(int from, int to, int digits = 0) const {
    ColumnEntry c = *this;
    c.first = from;
    c.last = to;
    c.width = digits;
    return c;
  }
};

constexpr ColumnEntry Text(std::string_view name, int n) { return {name, FieldType::Text, n}; }
constexpr ColumnEntry Fixed(std::string_view name, int n) {
  return {name, FieldType::FixedText, n};
}
constexpr ColumnEntry Integer(std::string_view name) { return {name, FieldType::Integer}; }
// An identity column is the row's number that the server assigns: the key, never null.
constexpr ColumnEntry Identity(std::string_view name) {
  return ColumnEntry{name, FieldType::Identity}.Key();
}
constexpr ColumnEntry Money(std::string_view name) { return {name, FieldType::Money}; }
constexpr ColumnEntry Real(std::string_view name) { return {name, FieldType::Real}; }
constexpr ColumnEntry Float(std::string_view name) { return {name, FieldType::Float}; }
constexpr ColumnEntry FloatingPoint(std::string_view name) {
  return {name, FieldType::FloatingPoint};
}
constexpr ColumnEntry DateTime(std::string_view name) { return {name, FieldType::DateTime}; }
constexpr ColumnEntry LongText(std::string_view name) { return {name, FieldType::LongText}; }
constexpr ColumnEntry Xml(std::string_view name) { return {name, FieldType::Xml}; }
constexpr ColumnEntry Binary(std::string_view name) { return {name, FieldType::Binary}; }

// Expands the entries, in order, into one ColumnDef per column.
std::vector<ColumnDef> Expand(std::span<const ColumnEntry> entries);

// The table definitions, one function per file of definitions.
std::vector<ColumnDef> VendaTable();
std::vector<ColumnDef> VendadadosTable();
std::vector<ColumnDef> PagamentosTable();
std::vector<ColumnDef> CadProdTable();
std::vector<ColumnDef> GruposTable();
std::vector<ColumnDef> CliFornecTable();
std::vector<ColumnDef> CadFuncTable();
std::vector<ColumnDef> CadUsuTable();
std::vector<ColumnDef> TabFormasTable();
std::vector<ColumnDef> IndiceparcelasTable();
std::vector<ColumnDef> ParametroTable();
std::vector<ColumnDef> CadCFOPTable();

}  // namespace norvane::tables::detail
