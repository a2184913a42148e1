/*
 * Reads and writes a published skill bundle as JSON, unpacks its files and decides whether it may
 * be installed. Validation merges the text files and the decoded binary ones into a single map,
 * checks the header fields, then each path, and compares the checksum last. That checksum is
 * hashed from the same ordered JSON that the writer produces, so key order and the omission of
 * empty file maps are part of the format. Versions are compared as three numbers, not as text.
 */
#include "connectorskill/bundle.h"

#include <array>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace tavix::connectorskill {

const Error ErrDuplicateFile = NewError("duplicate file");
const Error ErrInvalidBinaryResource = NewError("invalid binary resource");
const Error ErrInvalidBundle = NewError("invalid connector skill bundle");
const Error ErrInvalidSkillPath = NewError("invalid skill path");
const Error ErrMissingSkillEntry = NewError("missing skill entry");
const Error ErrChecksumMismatch = NewError("skill bundle checksum mismatch");

namespace {

// '=' also gives -1, so the decoder has to deal with padding before it asks here.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as the server encodes it. Line breaks inside are
// skipped; bits after the last whole byte need not be zero.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string stripped;
  std::string_view s = text;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') stripped += c;
    }
    s = stripped;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    std::uint32_t v = 0;
    int bytes = 3;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only ends the text, fills the quantum and follows two symbols.
        if (!last || k < 2 || (k == 2 && s[i + 3] != '=')) return std::nullopt;
        bytes = k - 1;
        // Zeros take the place of the missing symbols, so the bytes sit where a full group has
        // them. For "TQ==", k is 2, bytes is 1 and v is 1232 << 12; v >> 16 is then 77, the letter
        // 'M'.
        v <<= 6 * (4 - k);
        break;
      }
      int d = base64Value(c);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (bytes > 1) out += static_cast<char>(v >> 8 & 0xff);
    if (bytes > 2) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// A decimal as Go's strconv.Atoi reads it: an optional sign, then digits, within
// 64 bits.
std::optional<std::int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  if (!neg && n == (std::uint64_t{1} << 63)) return std::nullopt;
  // Negating n - 1 and then taking one more off reaches -2^63 without forming +2^63, which does
  // not fit. For "-0" the wrapped n - 1 casts to -1 and the result is 0.
  return neg ? -static_cast<std::int64_t>(n - 1) - 1 : static_cast<std::int64_t>(n);
}

// Exactly three parts are needed: "v1.2.3" reads as {1, 2, 3}, while "1.2" and "1.2.3-rc" are
// refused.
std::optional<std::array<std::int64_t, 3>> parseVersion(std::string_view v) {
  std::vector<std::string> parts = Split(TrimPrefix(v, "v"), ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = atoi64(parts[i]);
    if (!n || *n < 0) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

bool validSkillPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || CleanPath(path) != path) return false;
  // The length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return false;
  std::vector<std::string> parts = Split(path, "/");
  if (parts.size() < 2 || !HasPrefix(parts[0], "lark-")) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  return true;
}

}  // namespace

void to_json(OrderedJson& j, const Bundle& b) {
  j = OrderedJson::object();
  j["connector"] = b.Connector;
  j["revision"] = b.Revision;
  j["version"] = b.Version;
  j["min_cli"] = b.MinCLI;
  j["sha256"] = b.SHA256;
  // Digest goes through here too, so writing an empty map as {} would change the checksum of
  // bundles without such files.
  if (!b.Files.empty()) j["files"] = OrderedJson(b.Files);
  if (!b.BinaryFiles.empty()) j["binary_files"] = OrderedJson(b.BinaryFiles);
}

Error FromJSON(const Json& j, Bundle& out) {
  if (!j.is_null() && !j.is_object()) {
    return Errorf("json: cannot unmarshal {} into Bundle", j.type_name());
  }
  // The list runs all seven reads before the loop looks at the first result, so on an error `out`
  // may be partly filled.
  for (Error err : {ReadField(j, "connector", out.Connector), ReadField(j, "revision", out.Revision),
                    ReadField(j, "version", out.Version), ReadField(j, "min_cli", out.MinCLI),
                    ReadField(j, "sha256", out.SHA256), ReadField(j, "files", out.Files),
                    ReadField(j, "binary_files", out.BinaryFiles)}) {
    if (err) return err;
  }
  return {};
}

std::string Bundle::Digest() const {
  // The server checksums the bundle's compact JSON with an empty "sha256".
  Bundle blank = *this;
  // Cleared on the copy alone, because Validate compares this object's own SHA256 with the result.
  blank.SHA256.clear();
  OrderedJson j;
  to_json(j, blank);
  return Sha256Hex(MarshalGo(j));
}

Result<FileMap> Bundle::Materialize() const {
  FileMap out = Files;
  for (const auto& [path, encoded] : BinaryFiles) {
    // A path present in both maps is an error; neither content silently wins.
    if (out.count(path) != 0) return Fail(ErrDuplicateFile);
    auto decoded = decodeBase64(TrimSpace(encoded));
    if (!decoded) return Fail(ErrInvalidBinaryResource);
    out.emplace(path, std::move(*decoded));
  }
  return out;
}

Error Bundle::Validate() const {
  Result<FileMap> files = Materialize();
  if (!files) return files.error();
  // Files holds the text files alone, so a bundle of only binary files is refused, while the count
  // limit covers both kinds.
  if (Connector != "feishu" || Revision <= 0 || Version.empty() || !parseVersion(MinCLI) ||
      Files.empty() || files->size() > kMaxBundleFiles) {
    return ErrInvalidBundle;
  }
  std::size_t total = 0;
  for (const auto& [path, content] : *files) {
    if (!validSkillPath(path)) return ErrInvalidSkillPath;
    std::string skillDir = path.substr(0, path.find('/'));
    // Each top directory needs its own entry file, and it must be a text file: one among
    // BinaryFiles does not count.
    if (Files.count(skillDir + "/SKILL.md") == 0) return ErrMissingSkillEntry;
    total += content.size();
  }
  // The size counts decoded bytes. It is tested first, so an oversized bundle gets this same error
  // without being hashed.
  if (total > kMaxBundleBytes || SHA256 != Digest()) return ErrChecksumMismatch;
  return {};
}

bool VersionAtLeast(std::string_view actual, std::string_view minimum) {
  auto a = parseVersion(actual);
  auto m = parseVersion(minimum);
  if (!a || !m) return false;
  // Arrays compare from the first element on, so 1.10.0 is above 1.9.9, which a text comparison
  // would get wrong.
  return *a >= *m;
}

}  // namespace tavix::connectorskill
