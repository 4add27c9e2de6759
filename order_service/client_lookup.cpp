// The order's client lookup; the reasoning behind its SQLite form is in client_lookup.h.
#include "order_service/client_lookup.h"

#include <algorithm>
#include <exception>
#include <numeric>

#include "dataset/backend.h"

namespace norvane {

namespace {

bool CanNarrow(char16_t c) { return c != 0 && (c < 0xD800 || (c > 0xDFFF && c < 0xFFFD)); }

// The connection's database has the embedded database's trigram index of client names. A
// connection that cannot be opened is left to the lookup as written, which then reports the
// connection's own error.
bool OnSqlite(data::Query& clients) {
  try {
    return clients.GetConnection().GetBackend().dialect().EmbeddedIndexes();
  } catch (const std::exception&) {
    return false;
  }
}

// The trigrams worth asking the index for: the rarest by the kept counts, or all of them
// when the counts cannot be read.
std::vector<UString> TrigramsToAsk(data::Connection& connection,
                                   const std::vector<UString>& trigrams) {
  if (trigrams.size() <= 1) return trigrams;
  UString joined;
  for (const UString& t : trigrams) joined += t;
  std::vector<int64_t> counts;
  try {
    data::Query query("ClientTrigramCounts", connection, kClientTrigramCountsSql);
    query.SetParam("TRIGRAMAS", joined);
    query.Open();
    for (query.First(); !query.Eof(); query.Next()) {
      counts.push_back(query.FieldByName("Ocorrencias").AsLargeInt());
    }
  } catch (const std::exception&) {
    return trigrams;
  }
  if (counts.size() != trigrams.size()) return trigrams;
  return RarestTrigrams(trigrams, counts);
}

}  // namespace

std::vector<UString> ClientNameTrigrams(UStringView name) {
  if (name.size() > kLongestNarrowedName) return {};
  if (!std::all_of(name.begin(), name.end(), CanNarrow)) return {};
  std::vector<UString> trigrams;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != u'%' && name[i] != u'_') continue;
    for (size_t k = start; k + 3 <= i; ++k) {
      UString t(name.substr(k, 3));
      if (std::find(trigrams.begin(), trigrams.end(), t) == trigrams.end()) {
        trigrams.push_back(std::move(t));
      }
    }
    start = i + 1;
  }
  return trigrams;
}

UString ClientTrigramQuery(const std::vector<UString>& trigrams) {
  UString query;
  for (const UString& t : trigrams) {
    if (!query.empty()) query += u" AND ";
    query += u'"';
    for (char16_t c : t) {
      if (c == u'"') query += u'"';
      query += c;
    }
    query += u'"';
  }
  return query;
}

std::vector<UString> RarestTrigrams(const std::vector<UString>& trigrams,
                                    const std::vector<int64_t>& counts) {
  std::vector<size_t> order(trigrams.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return counts[a] < counts[b]; });
  order.resize(std::min(order.size(), kAskedTrigrams));
  std::sort(order.begin(), order.end());
  std::vector<UString> rarest;
  for (size_t i : order) rarest.push_back(trigrams[i]);
  return rarest;
}

void OpenClientLookup(data::Query& clients, const UString& name) {
  const UString pattern = u"%" + name + u"%";
  const std::vector<UString> trigrams = ClientNameTrigrams(name);
  if (!trigrams.empty() && OnSqlite(clients)) {
    clients.SetSQL(kClientLookupSqliteSql);
    clients.SetParam("NOME", pattern);
    clients.SetParam("RAZAO", pattern);
    clients.SetParam("TRIGRAMAS",
                     ClientTrigramQuery(TrigramsToAsk(clients.GetConnection(), trigrams)));
    try {
      clients.Open();
      return;
    } catch (const std::exception&) {
      // A database without the index's tables: the lookup as written.
      clients.Close();
    }
  }
  clients.SetSQL(kClientLookupSql);
  clients.SetParam("NOME", pattern);
  clients.SetParam("RAZAO", pattern);
  clients.Open();
}

}  // namespace norvane
