/*
 * Splits a multipart body into parts by walking it with one position that rests just after a
 * delimiter at the top of each round. What follows there decides the step: "--" ends the form, a
 * line break starts another part. Part headers and the request's content type share one parameter
 * parser, which supplies the boundary, field name and file name.
 */
#include "support/multipart.h"

#include <optional>
#include <utility>

namespace tavix::testsupport {
namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value (`form-data; name="a"`),
// names lower-cased, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name;
    for (char c : TrimOWS(value.substr(i, eq - i))) {
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash is skipped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i++]);
      }
      ++i;  // closing quote
    } else {
      std::size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      val = std::string(TrimOWS(value.substr(i, end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(val));
  }
  return out;
}

std::optional<std::string> Param(std::string_view header, std::string_view name) {
  for (auto& [k, v] : HeaderParams(header)) {
    // The first match wins when a parameter is repeated. Names were lower-cased, so `name` must be
    // given in lower case.
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ReceivedPart>> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty()) return Fail(NewError("multipart: no boundary in content type"));
  const std::string delim = "--" + *boundary;
  // Text ahead of the first delimiter is refused, not skipped.
  if (body.substr(0, delim.size()) != delim) return Fail(NewError("multipart: body does not start with the boundary"));
  std::size_t pos = delim.size();
  std::vector<ReceivedPart> parts;
  for (;;) {
    // Anything after the closing "--" is ignored.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return Fail(NewError("multipart: malformed delimiter line"));
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return Fail(NewError("multipart: part without end of headers"));
    ReceivedPart part;
    std::string_view head = body.substr(pos, headEnd - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line break, as headEnd points at the blank line's first
      // "\r\n"; emptying head ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail(NewError("multipart: malformed part header"));
      part.headers.Add(std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1))));
    }
    std::string disposition = part.headers.Get("Content-Disposition");
    part.name = Param(disposition, "name").value_or("");
    if (auto fn = Param(disposition, "filename")) {
      part.filename = *fn;
      // Tells an empty file name from an absent one.
      part.has_filename = true;
    }
    part.content_type = part.headers.Get("Content-Type");
    pos = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter and stays out of the data, while
    // line breaks inside the data are kept. An empty part matches right at pos.
    std::size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string_view::npos) return Fail(NewError("multipart: missing closing delimiter"));
    part.data = std::string(body.substr(pos, next - pos));
    parts.push_back(std::move(part));
    // With boundary "abc" the delimiter is 5 long, so a match at 100 moves pos to 107, just past
    // "\r\n--abc".
    pos = next + 2 + delim.size();
  }
}

}  // namespace tavix::testsupport
