/*
 * Header fields sit in one flat list scanned from the front, so lookups cost linear time and the
 * first match wins.
 */
#include "net/http_headers.h"

#include <algorithm>

#include "base/ascii_fold.h"

namespace tavix::net {

// Unqualified, the call would find this very function and recurse without end.
bool EqualFoldASCII(std::string_view a, std::string_view b) { return tavix::EqualFoldASCII(a, b); }

void HttpHeaders::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Runs before name is moved from; the new entry goes last, not into the old one's place.
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::optional<std::string> HttpHeaders::Lookup(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

// A field present with an empty value looks absent here; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const { return Lookup(name).value_or(std::string()); }

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const { return Lookup(name).has_value(); }

}  // namespace tavix::net
