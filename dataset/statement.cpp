/*
 * Scans statement text one character at a time for the helpers declared in statement.h, with no
 * state shared between calls. SkipQuoted recognises quoted runs and comments so that
 * ParseParameters, TableNameOf and InsertTableOf pass over them untouched. KeywordAt matches whole
 * words in any case through SameName. RewriteTopAsLimit and InsertTableOf only look at the start
 * of the statement, after leading whitespace, while ParseParameters and TableNameOf walk the whole
 * text.
 */
#include "dataset/statement.h"

#include <cctype>
#include <string_view>

#include "rtl/sysutils.h"

namespace norvane::data {
namespace {

// Every byte at or above 0x80 counts as an identifier character, so each byte of a multi-byte
// UTF-8 sequence stays inside the identifier; the cast to unsigned char keeps negative chars away
// from std::isalpha.
bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// When sql[i] opens quoted text or a comment, returns the index just past its end;
// otherwise returns i. Unterminated runs end at the end of the text.
size_t SkipQuoted(const std::string& sql, size_t i) {
  const size_t n = sql.size();
  const char c = sql[i];
  // A bracket closes with ']', quotes close with themselves, so the doubled-close rule below also
  // lets "]]" stand inside a bracketed name.
  if (c == '\'' || c == '"' || c == '[') {
    const char close = c == '[' ? ']' : c;
    size_t j = i + 1;
    while (j < n) {
      if (sql[j] == close) {
        // A doubled closing character stands for itself inside the quotes.
        if (j + 1 < n && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    // The skipped run includes the newline: at "-- x\nfrom" with i 0, the newline is at 4 and 5 is
    // returned.
    const size_t end = sql.find('\n', i);
    return end == std::string::npos ? n : end + 1;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    const size_t end = sql.find("*/", i + 2);
    return end == std::string::npos ? n : end + 2;
  }
  return i;
}

// The keyword at sql[i] (whole word, any case)?
bool KeywordAt(const std::string& sql, size_t i, std::string_view word) {
  if (i + word.size() > sql.size()) return false;
  // Both neighbours are checked, so "top" does not match inside "topo" and "from" does not match
  // inside "fromage".
  if (i > 0 && IsIdentChar(sql[i - 1])) return false;
  if (!SameName(std::string_view(sql).substr(i, word.size()), word)) return false;
  const size_t end = i + word.size();
  return end == sql.size() || !IsIdentChar(sql[end]);
}

// Only a matching pair of [] or "" around the whole part is removed; doubled quotes inside are
// left as they are, and single-quoted text keeps its quotes.
std::string Unquote(std::string_view part) {
  if (part.size() >= 2 && ((part.front() == '[' && part.back() == ']') ||
                           (part.front() == '"' && part.back() == '"'))) {
    return std::string(part.substr(1, part.size() - 2));
  }
  return std::string(part);
}

}  // namespace

// Traced on "SELECT TOP (2) * FROM t;": after_select is 6, TOP is at 7, the digit "2" at 12, ")"
// at 13, rest "* FROM t;" loses ";" to tail, giving "SELECT * FROM t LIMIT 2;".
std::string RewriteTopAsLimit(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && IsSpace(sql[i])) ++i;
  if (!KeywordAt(sql, i, "select")) return sql;
  // Six is the length of "select"; keeping sql up to here keeps the leading spaces and the
  // keyword's own case.
  const size_t after_select = i + 6;
  size_t j = after_select;
  while (j < sql.size() && IsSpace(sql[j])) ++j;
  if (!KeywordAt(sql, j, "top")) return sql;
  j += 3;
  while (j < sql.size() && IsSpace(sql[j])) ++j;
  const bool paren = j < sql.size() && sql[j] == '(';
  if (paren) ++j;
  const size_t digits = j;
  while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])) != 0) ++j;
  // No digits after TOP means it is not a count (for example an expression), so the statement is
  // left alone.
  if (j == digits) return sql;
  const std::string count = sql.substr(digits, j - digits);
  if (paren) {
    if (j >= sql.size() || sql[j] != ')') return sql;
    ++j;
  }
  while (j < sql.size() && IsSpace(sql[j])) ++j;
  std::string rest = sql.substr(j);
  // A trailing semicolon stays at the very end.
  size_t end = rest.size();
  while (end > 0 && (IsSpace(rest[end - 1]) || rest[end - 1] == ';')) --end;
  const std::string tail = rest.substr(end);
  rest.resize(end);
  // One space is always put after SELECT because the space after the count was skipped; "Select
  // top 1* from" becomes "Select * from".
  return sql.substr(0, after_select) + " " + rest + " LIMIT " + count + tail;
}

bool SameName(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

size_t SkipQuotedRun(const std::string& sql, size_t i) { return SkipQuoted(sql, i); }

// Quoted runs and comments are copied verbatim; a colon followed by neither a colon nor an
// identifier start, as in ":2", is copied as an ordinary character.
ParsedStatement ParseParameters(const std::string& sql) {
  ParsedStatement out;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const size_t skipped = SkipQuoted(sql, i);
    if (skipped != i) {
      out.sql.append(sql, i, skipped - i);
      i = skipped;
      continue;
    }
    if (sql[i] == ':') {
      if (i + 1 < n && sql[i + 1] == ':') {
        // Both colons are consumed together so the second one cannot start a marker, keeping casts
        // like "a::int".
        out.sql += "::";
        i += 2;
        continue;
      }
      if (i + 1 < n && IsIdentStart(sql[i + 1])) {
        size_t j = i + 1;
        while (j < n && IsIdentChar(sql[j])) ++j;
        // Names are kept in order with repeats, so each "?" can be bound by position.
        out.names.push_back(sql.substr(i + 1, j - i - 1));
        out.sql += '?';
        i = j;
        continue;
      }
    }
    out.sql += sql[i];
    ++i;
  }
  return out;
}

std::string TableNameOf(const std::string& sql) {
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const size_t skipped = SkipQuoted(sql, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    // Returns at the first FROM even when no name follows it, so the result is then empty.
    if (KeywordAt(sql, i, "from")) {
      size_t j = i + 4;
      while (j < n && IsSpace(sql[j])) ++j;
      std::string name;
      // Parts: plain identifiers or quoted ones, joined by dots.
      while (j < n) {
        size_t end = SkipQuoted(sql, j);
        if (end == j) {
          while (end < n && IsIdentChar(sql[end])) ++end;
        }
        if (end == j) break;
        // Dotted parts are unquoted one by one: dbo.[Venda] becomes "dbo", ".", "Venda", giving
        // dbo.Venda.
        name += Unquote(std::string_view(sql).substr(j, end - j));
        j = end;
        if (j < n && sql[j] == '.') {
          name += '.';
          ++j;
          continue;
        }
        break;
      }
      return name;
    }
    ++i;
  }
  return {};
}

// Each double quote is doubled: a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Splits on every dot, so "dbo.Venda" becomes "dbo"."Venda"; an empty name gives "".
std::string QuoteTableName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // With no dot the length is npos, which takes the rest of the name.
    out += QuoteIdentifier(name.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// Unlike TableNameOf, the name comes back as written, quotes and dots kept, ending at the first
// character that is neither a part nor a dot: "INSERT INTO t(a)" gives "t". It is empty when INTO
// does not follow INSERT.
std::string InsertTableOf(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && IsSpace(sql[i])) ++i;
  if (!KeywordAt(sql, i, "insert")) return {};
  i += 6;
  while (i < sql.size() && IsSpace(sql[i])) ++i;
  if (!KeywordAt(sql, i, "into")) return {};
  i += 4;
  while (i < sql.size() && IsSpace(sql[i])) ++i;
  const size_t start = i;
  while (i < sql.size()) {
    size_t end = SkipQuoted(sql, i);
    if (end == i) {
      while (end < sql.size() && IsIdentChar(sql[end])) ++end;
    }
    if (end == i) break;
    i = end;
    if (i < sql.size() && sql[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  return sql.substr(start, i - start);
}

}  // namespace norvane::data
