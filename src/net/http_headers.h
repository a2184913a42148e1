// Header fields of an HTTP message, kept in the order they were added. Names are
// compared without regard to ASCII case and a name may occur several times, so
// repeated headers (Set-Cookie, Vary, ...) stay apart as the peer sent them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::net {

class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a value; earlier values of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Lookup(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive equality, the comparison of header names and URL schemes.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tavix::net
