/*
 * Installs a vendor's program from a pinned release archive into .local/bin under the home
 * directory. The release table starts from built-in versions and sources, and loadReleaseTable
 * lays digests from a file and a replacement download base over it. installConnectorBinary takes
 * one pin from that table, downloads the archive into memory and compares its SHA-256 before any
 * of it is unpacked. The binary is then written to a temporary file beside its destination and
 * appears under its final name through a hard link, so a half-written program is not visible
 * there.
 */
#include "daemon/connectors/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/json.h"
#include "base/libarchive.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/sysinfo.h"

namespace tavix::daemon::connectors {

namespace {

// The vendors' release-download locations. Only the version segments and archive names
// are fixed by the programs' releases; a packager may point all of them elsewhere.
constexpr std::string_view kDwsReleaseBase = "https://github.com/DingTalk-Real-AI/dingtalk-workspace-cli/releases/download";
constexpr std::string_view kLarkMirrorBase = "https://registry.npmmirror.com/-/binary/lark-cli";
constexpr std::string_view kLarkReleaseBase = "https://github.com/larksuite/cli/releases/download";

const std::vector<std::string> kPlatforms = {"linux-amd64",   "linux-arm64",  "windows-amd64",
                                             "windows-arm64", "darwin-amd64", "darwin-arm64"};

// Dereferences the loaded library without a test, so LibArchive() must have been checked first, as
// extractDwsBinary does before its first use.
const LibArchiveCalls& A() { return *LibArchive(); }
using ArchivePtr = std::unique_ptr<struct archive, decltype(&::archive_read_free)>;

// Accepts exactly 64 lowercase hex digits. Uppercase is refused because the digest is later
// compared as plain text.
bool validDigest(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An entry name that stays where the archive is unpacked and whose last element is
// exactly the program's name.
bool takesEntry(std::string_view path, std::string_view name) {
  if (Contains(path, "\\") || HasPrefix(path, "/")) return false;
  // The added slashes let one search find ".." as a whole element at the start, middle or end:
  // "../x" and "a/.." are refused, while "a..b/x" is not.
  if (Contains("/" + std::string(path) + "/", "/../")) return false;
  std::string trimmed(path);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  return (slash == std::string::npos ? trimmed : trimmed.substr(slash + 1)) == name;
}

// A temporary file that is closed and removed on every way out unless published.
struct tempFile {
  std::string path;
  int fd = -1;
  // The temporary name is removed after a successful install too. The file survives because the
  // target is a second link to it. An fd of -1 means it was already closed or was not opened.
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<std::string> download(const Context& ctx, const net::HttpClient& http, const std::string& url) {
  net::HttpRequest req;
  req.url = url;
  // The limit bounds the memory used for the body. A body that was cut at the limit is refused
  // below instead of being handed on incomplete.
  req.body_limit = kMaxArchiveBytes;
  Result<net::HttpResponse> resp = http.Do(ctx, req);
  if (!resp) return Fail(NewError("download failed"));
  if (resp->status != 200) return Fail(Errorf("download HTTP {}", resp->status));
  if (resp->body_truncated) return Fail(NewError("invalid download size"));
  return std::move(resp->body);
}

}  // namespace

// Must yield the spelling used as a key in the checksum maps, such as "linux-amd64".
std::string platformKey() { return std::string(platform::OSName()) + "-" + platform::ArchName(); }

releaseTable builtinReleaseTable() {
  releaseTable t;
  t.dws.version = "v1.0.59";
  t.dws.archivePrefix = "dws-";
  t.dws.sources = {std::string(kDwsReleaseBase) + "/v1.0.59"};
  t.dws.httpTimeout = std::chrono::seconds(180);
  t.dws.tempPattern = ".dws-install-";
  t.lark.version = "1.0.90";
  t.lark.archivePrefix = "lark-cli-1.0.90-";
  // Tried in this order, so the release location is used when the mirror fails or delivers an
  // archive with another digest.
  t.lark.sources = {std::string(kLarkMirrorBase) + "/v1.0.90", std::string(kLarkReleaseBase) + "/v1.0.90"};
  t.lark.httpTimeout = std::chrono::seconds(90);
  t.lark.tempPattern = ".lark-install-";
  // The vendors' digests of these releases are not known to this build: a packager
  // supplies them (see the README), and until then no archive is accepted.
  for (const std::string& p : kPlatforms) {
    t.dws.checksums[p] = "";
    t.lark.checksums[p] = "";
  }
  return t;
}

// Problems in the settings are logged and do not stop the load: an unreadable file leaves the
// built-in table, and a bad row leaves the value that was there before.
releaseTable loadReleaseTable(const Env& env, const Logger& logger) {
  releaseTable t = builtinReleaseTable();
  if (std::string file = TrimSpace(env.Get("TAVIX_CONNECTOR_CHECKSUMS_FILE")); !file.empty()) {
    Result<std::string> text = ReadRegularFile(file, std::size_t{1} << 20);
    // A failed read gives a null value, which takes the same branch as text that is not a JSON
    // object. The log line tells the two apart.
    Json j = text ? Json::parse(*text, nullptr, false) : Json();
    if (!j.is_object()) {
      logger.Error("connector checksums file ignored",
                   {{"path", file}, {"error", text ? std::string("not a JSON object") : text.error().Message()}});
    } else {
      for (auto [key, pin] : {std::pair{"dws", &t.dws}, std::pair{"lark-cli", &t.lark}}) {
        auto rows = j.find(key);
        if (rows == j.end() || !rows->is_object()) continue;
        for (const auto& [platform, digest] : rows->items()) {
          if (!digest.is_string() || !validDigest(digest.get<std::string>())) {
            logger.Warn("connector checksum ignored", {{"program", key}, {"platform", platform}});
            continue;
          }
          // Replaces the digest of a listed platform or adds a new platform, which
          // installConnectorBinary then accepts as supported.
          pin->checksums[platform] = digest.get<std::string>();
        }
      }
    }
  }
  // One base replaces the sources of both programs, including the second Lark source. Archive
  // names are appended directly, with no version folder, and trailing slashes are dropped so that
  // exactly one separates them. The digests still apply.
  if (std::string base = TrimSpace(env.Get("TAVIX_CONNECTOR_RELEASE_BASE_URL")); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    t.dws.sources = {base};
    t.lark.sources = {base};
  }
  return t;
}

// Writes the first matching regular file to outFd, which stays open and belongs to the caller. On
// an error the descriptor may already hold part of the data, so the caller must discard the file.
Error extractDwsBinary(std::string_view archive, std::string_view ext, std::string_view name, int outFd) {
  if (ext != ".tar.gz") return Errorf("unsupported archive format {}", ext);
  // Tests the two gzip magic bytes, with the size test first so that neither index is out of
  // range. A gzip header takes ten bytes, so five wrong bytes count as an early end and twenty as
  // an invalid header.
  if (archive.size() < 2 || static_cast<unsigned char>(archive[0]) != 0x1f ||
      static_cast<unsigned char>(archive[1]) != 0x8b) {
    return NewError(archive.size() < 10 ? "gzip: unexpected EOF" : "gzip: invalid header");
  }
  if (!LibArchive()) return LibArchive().error();
  ArchivePtr a(A().archive_read_new(), A().archive_read_free);
  if (!a) return NewError("gzip: out of memory");
  A().archive_read_support_filter_gzip(a.get());
  A().archive_read_support_format_tar(a.get());
  if (A().archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return LibArchiveError(a.get());
  }
  while (true) {
    struct archive_entry* entry = nullptr;
    const int rc = A().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return NewError("binary missing from archive");
    // A warning from libarchive leaves the entry usable, so only the stronger codes end the
    // search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return LibArchiveError(a.get());
    const char* p = A().archive_entry_pathname(entry);
    // A tar hard link can show up as a regular file although its content is stored under another
    // entry, so it is excluded explicitly.
    const bool regular = A().archive_entry_filetype(entry) == AE_IFREG && A().archive_entry_hardlink(entry) == nullptr;
    if (!regular || !takesEntry(p ? p : "", name)) continue;
    const la_int64_t size = A().archive_entry_size(entry);
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxBinaryBytes) return NewError("invalid binary size");
    std::uint64_t copied = 0;
    // Asks for one byte more than the entry declares, so that surplus data shows up. For a size of
    // 100 the cap is 101: a total of 60 or 101 fails the comparison after the loop, and exactly
    // 100 passes.
    const std::uint64_t cap = static_cast<std::uint64_t>(size) + 1;
    char buf[64 * 1024];
    while (copied < cap) {
      const la_ssize_t n = A().archive_read_data(a.get(), buf, std::min<std::uint64_t>(sizeof buf, cap - copied));
      if (n < 0) return LibArchiveError(a.get());
      if (n == 0) break;
      if (Error err = WriteAll(outFd, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
      copied += static_cast<std::uint64_t>(n);
    }
    if (copied != static_cast<std::uint64_t>(size)) return NewError("incomplete binary");
    return {};
  }
}

Result<std::string> installConnectorBinary(const Context& ctx, const vendorSpec& v, const releasePin& pin,
                                           const std::string& home, const std::string& platform) {
  // The three tests come before anything touches the disk or the network. A platform without a row
  // is unsupported, while a row with an empty digest is a known platform that has no pin.
  auto row = pin.checksums.find(platform);
  if (row == pin.checksums.end()) return Fail(NewError("unsupported platform"));
  if (row->second.empty()) return Fail(Errorf("no pinned checksum for {}", platform));
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  const std::string binDir = JoinPath(home, ".local", "bin");
  if (Error err = MkdirAll(binDir, 0755)) return Fail(err);
  tempFile tmp;
  {
    // mkstemp replaces the X characters in this string, so it holds the real path afterwards. The
    // file lies in the target directory because a hard link cannot cross file systems. tmp.path is
    // set only on success, so a failed creation leaves nothing to remove.
    std::string pattern = JoinPath(binDir, pin.tempPattern + "XXXXXX");
    tmp.fd = ::mkstemp(pattern.data());
    if (tmp.fd < 0) return Fail(PathErr("createtemp", pattern, errno));
    tmp.path = pattern;
  }
  const bool dws = v.vendor == Vendor::DingTalk;
  const std::string archiveName = pin.archiveName(platform);
  net::HttpClient http(pin.httpTimeout);
  std::string archive;
  bool accepted = false;
  // For DingTalk the first failure ends the install with its exact cause. Otherwise the next
  // source is tried, and when none delivers the pinned digest one general error covers them all.
  for (const std::string& base : pin.sources) {
    Result<std::string> body = download(ctx, http, base + "/" + archiveName);
    if (body && Sha256Hex(*body) == row->second) {
      archive = std::move(*body);
      accepted = true;
      break;
    }
    if (dws) return Fail(body ? NewError("checksum mismatch") : body.error());
  }
  if (!accepted) return Fail(NewError("download or checksum verification failed"));
  if (Error err = extractDwsBinary(archive, ".tar.gz", v.program, tmp.fd)) return Fail(err);
  // Unpacking does not look at the context, so a cancellation during it is noticed here, before
  // the program is published.
  if (Error err = ctx.Err()) return Fail(err);
  // mkstemp creates the file with access for its owner alone. fchmod sets the final mode
  // regardless of the umask.
  if (::fchmod(tmp.fd, 0755) != 0) return Fail(PathErr("chmod", tmp.path, errno));
  const int fd = tmp.fd;
  // Given up before close, so that the destructor does not close the same number again when close
  // reports an error. That result is checked because a write error can surface this late.
  tmp.fd = -1;
  if (::close(fd) != 0) return Fail(PathErr("close", tmp.path, errno));
  const std::string target = JoinPath(binDir, v.program);
  int rc;
  do {
    // Unlike rename, link fails when the target exists, so a program already at that path is not
    // replaced and the install ends with an error.
    rc = ::link(tmp.path.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Go's wording of a failed link: "link <old> <new>: <cause>".
    const Error cause = ErrnoErr(errno);
    Error err = WithCause("link " + tmp.path + " " + target + ": " + cause.Message(), cause);
    return Fail(dws ? Wrap(err, "publish binary") : err);
  }
  return target;
}

}  // namespace tavix::daemon::connectors
