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
struct ColumnSpec {
  std::string_view name;
  FieldType type = FieldType::Text;
  int size = 0;
  bool required = false;
  bool key = false;
  int first = 0;
  int last = 0;  // 0: no numbered run
  int width = 0;

  constexpr ColumnSpec Required() const {
    ColumnSpec c = *this;
    c.required = true;
    return c;
  }
  // The table's key; a key is never null.
  constexpr ColumnSpec Key() const {
    ColumnSpec c = *this;
    c.key = true;
    c.required = true;
    return c;
  }
  constexpr ColumnSpec Numbered(int from, int to, int digits = 0) const {
    ColumnSpec c = *this;
    c.first = from;
    c.last = to;
    c.width = digits;
    return c;
  }
};

constexpr ColumnSpec Text(std::string_view name, int n) { return {name, FieldType::Text, n}; }
constexpr ColumnSpec Fixed(std::string_view name, int n) { return {name, FieldType::FixedText, n}; }
constexpr ColumnSpec Integer(std::string_view name) { return {name, FieldType::Integer}; }
// An identity column is the row's number that the server assigns: the key, never null.
constexpr ColumnSpec Identity(std::string_view name) {
  return ColumnSpec{name, FieldType::Identity}.Key();
}
constexpr ColumnSpec Money(std::string_view name) { return {name, FieldType::Money}; }
constexpr ColumnSpec Real(std::string_view name) { return {name, FieldType::Real}; }
constexpr ColumnSpec Float(std::string_view name) { return {name, FieldType::Float}; }
constexpr ColumnSpec FloatingPoint(std::string_view name) {
  return {name, FieldType::FloatingPoint};
}
constexpr ColumnSpec DateTime(std::string_view name) { return {name, FieldType::DateTime}; }
constexpr ColumnSpec LongText(std::string_view name) { return {name, FieldType::LongText}; }
constexpr ColumnSpec Xml(std::string_view name) { return {name, FieldType::Xml}; }
constexpr ColumnSpec Binary(std::string_view name) { return {name, FieldType::Binary}; }

// Expands the entries, in order, into one ColumnDef per column.
std::vector<ColumnDef> Expand(std::span<const ColumnSpec> specs);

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
