// The order's client lookup: the clients whose name or company name holds the order's
// client name, in the order of their ID. The name is bound into the pattern
// '%' + name + '%' as it is, so % and _ in it keep their meaning as wildcards.
//
// Against the back-office database the lookup is the statement kClientLookupSql. On the
// embedded SQLite database that statement reads every row of Cli_fornec (a leading % can
// use no index), some 25 ms at 100 thousand clients, so there, and only there, the lookup
// takes candidate rows from the trigram index of client names (see
// tables::ClientNameIndexStatements) and applies the statement's own predicate to them.
// Why the rows are the same:
//   - LIKE accepts a value only if every run of characters of the pattern between
//     wildcards occurs in it, equal up to ASCII case. So every trigram of such a run occurs
//     in Nome or in RazaoSocial of every row the predicate accepts, and the index, which
//     folds case the same way on both sides (and more: Unicode case), lists that row under
//     each of them. The index query asks for rows holding all of some of these trigrams,
//     which includes every row the predicate can accept, and some more.
//   - The predicate is kept as written, on the table's own row, so only rows it accepts are
//     returned; ORDER BY ID keeps the order in which the full scan returns them. Its
//     patterns stand behind a unary +, which returns its operand unchanged: a LIKE whose
//     pattern is a bare parameter makes SQLite prepare the statement again whenever the
//     pattern changes (it might then use an index), which here is every call and cost more
//     than the lookup itself; a leading % can use no index anyway.
//   - Which trigrams are asked for changes only how many candidates there are: the rarest
//     ones, by the trigram counts the triggers keep.
//   - Names that cannot narrow (no run of 3 characters, characters that could be read
//     apart, very long names) and databases without the index run kClientLookupSql itself.
#pragma once

#include <vector>

#include "dataset/dataset.h"
#include "rtl/ustring.h"

namespace norvane {

// The lookup as the back-office database runs it.
inline constexpr const char* kClientLookupSql =
    "Select * from cli_fornec where nome like :NOME or razaosocial like :RAZAO";

// The same lookup on the embedded SQLite database: the index only narrows, the predicate
// decides. :TRIGRAMAS is an index query of ClientTrigramQuery.
inline constexpr const char* kClientLookupSqliteSql =
    "Select * from cli_fornec where (nome like +:NOME or razaosocial like +:RAZAO) and ID in "
    "(select rowid from Cli_fornec_nomes where Cli_fornec_nomes match :TRIGRAMAS) order by ID";

// How many names hold each trigram of :TRIGRAMAS (trigrams written one after the other),
// in their order.
inline constexpr const char* kClientTrigramCountsSql =
    "select p.Posicao, coalesce((select t.Ocorrencias from Cli_fornec_trigramas t where "
    "t.Trigrama = substr(:TRIGRAMAS, 3 * p.Posicao - 2, 3)), 0) as Ocorrencias from "
    "Cli_fornec_posicoes p where p.Posicao <= length(:TRIGRAMAS) / 3 order by p.Posicao";

// Names longer than this are looked up with kClientLookupSql: a pattern over SQLite's LIKE
// length limit must fail as it does on the full scan, not go unnoticed on no candidate.
// (Shorter than the 255 positions that kClientTrigramCountsSql can split.)
inline constexpr size_t kLongestNarrowedName = 250;

// How many of the name's trigrams the index query asks for, the rarest first.
inline constexpr size_t kAskedTrigrams = 3;

// The trigrams of every run of 3 or more characters of the name between the wildcards %
// and _, each once, in the order they first appear. Empty when the name cannot narrow the
// lookup: no such run, a name longer than kLongestNarrowedName, or a character that is
// NUL, a surrogate (unpaired ones are replaced on the way to the database) or U+FFFD to
// U+FFFF (which SQLite's UTF-8 readers fold into one another). Every character left is a
// single UTF-16 code unit, so a trigram is 3 code units.
std::vector<UString> ClientNameTrigrams(UStringView name);

// The index query that asks for the rows holding all the given trigrams: each one a
// quoted phrase ("" for a quote), joined with AND.
UString ClientTrigramQuery(const std::vector<UString>& trigrams);

// Of `trigrams`, the kAskedTrigrams with the lowest counts (counts[i] belongs to
// trigrams[i]; an earlier trigram first among equal counts), in the order of `trigrams`.
std::vector<UString> RarestTrigrams(const std::vector<UString>& trigrams,
                                    const std::vector<int64_t>& counts);

// Places the lookup of `name` in `clients` (a query object of Cli_fornec) and opens it.
// Errors of the lookup as written propagate, as the lookup's own would.
void OpenClientLookup(data::Query& clients, const UString& name);

}  // namespace norvane
