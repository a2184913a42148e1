/*
 * Streams an HTTP body into a temporary file that gets its final name only when complete. The
 * caller creates a PartialFile in the target directory, passes it to downloadToFile and then calls
 * Commit; dropping the object earlier closes and removes the temporary file. The status in the
 * headers decides where the body goes: below 400 to the file, otherwise into a short buffer for
 * the error.
 */
#include "cmd/attachment/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/fs_write.h"
#include "cli/errors.h"
#include "cli/transfer.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// How much of an error answer is kept; the rest is not read.
constexpr std::size_t kErrorBodyBytes = 4096;

// The body sink returns this to stop on purpose, and downloadToFile compares the outcome with it
// to tell that stop from a real failure.
const Error& errEnoughOfErrorBody() {
  static const Error e = NewError("error answer read");
  return e;
}

}  // namespace

Result<PartialFile> PartialFile::Create(const std::string& dir) {
  PartialFile f;
  f.tmp_ = JoinPath(dir, ".tavix-download-XXXXXX");
  f.fd_ = ::mkostemp(f.tmp_.data(), O_CLOEXEC);
  if (f.fd_ < 0) {
    // errno is saved before the string copy can change it. Clearing tmp_ keeps the destructor from
    // unlinking a name this object never created.
    int e = errno;
    std::string shown = f.tmp_;
    f.tmp_.clear();
    return Fail(PathErr("open", shown, e));
  }
  return f;
}

PartialFile::PartialFile(PartialFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)) {
  // A moved-from string need not be empty, and a name left here would let the source's destructor
  // unlink the new owner's file.
  o.tmp_.clear();
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error PartialFile::Write(std::string_view data) {
  if (Error err = WriteAll(fd_, data)) return MakeError<PathError>("write", tmp_, err);
  return {};
}

Error PartialFile::Commit(const std::string& path, mode_t mode, bool replace) {
  if (::fchmod(fd_, mode) != 0) return PathErr("chmod", tmp_, errno);
  if (::fsync(fd_) != 0) return PathErr("sync", tmp_, errno);
  // Taken out of fd_ first, so the destructor cannot close the same number again even when close
  // fails. tmp_ stays set until the file has its name, so a failure still removes it.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathErr("close", tmp_, errno);
  // A rename would turn a device or a pipe standing at the target into a plain file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return MakeError<PathError>("replace", path, NewError("not a regular file"));
  }
  if (!replace) {
    // A hard link is made only where nothing stands, so a file that appeared during
    // the download is not replaced either.
    if (::link(tmp_.c_str(), path.c_str()) != 0) {
      int e = errno;
      if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return PathErr("create", path, e);
      // A file system without hard links: look, then rename.
      if (::lstat(path.c_str(), &st) == 0) return PathErr("create", path, EEXIST);
      if (::rename(tmp_.c_str(), path.c_str()) != 0) return PathErr("create", path, errno);
      tmp_.clear();
      return {};
    }
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return {};
  }
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    Error cause = ErrnoErr(errno);
    return WithCause("rename " + tmp_ + " " + path + ": " + cause.Message(), cause);
  }
  tmp_.clear();
  return {};
}

std::string downloadFileName(std::string_view name) {
  std::string base = PathBase(name);
  if (base == "/") return "";
  std::size_t dots = base.find_first_not_of('.');
  if (dots == std::string::npos) return "";
  base.erase(0, dots);
  for (char& c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') c = '_';
  }
  return base;
}

Result<std::uint64_t> downloadToFile(const cli::APIClient& client, const Context& ctx,
                                     std::string_view url, std::size_t limit, PartialFile& file,
                                     const std::string& label) {
  auto made = client.downloadRequest(url);
  if (!made) return Fail(made.error());
  net::HttpRequest& req = *made;
  ProgressLine line(client.ProgressOut, label);
  armTransfer(req, client.TransferIdle, TransferWay::kDownload, &line);
  int status = 0;
  std::optional<std::uint64_t> total;
  std::string errorBody;
  std::uint64_t written = 0;
  bool tooLong = false;
  req.head_sink = [&](int st, const net::HttpHeaders& headers) -> Error {
    status = st;
    if (st < 400) {
      total = announcedLength(headers);
      line.SetTotal(total);
    }
    return {};
  };
  req.body_sink = [&](std::string_view chunk) -> Error {
    if (status >= 400) {
      // Keeps only what still fits: with 4000 bytes held, a chunk of 200 adds 96 and ends the
      // transfer.
      errorBody.append(chunk.substr(0, kErrorBodyBytes - errorBody.size()));
      return errorBody.size() >= kErrorBodyBytes ? errEnoughOfErrorBody() : Error();
    }
    // written never passes limit, so this subtraction cannot wrap. With a limit of 10 and 8
    // written, a chunk of 3 is refused whole, as 3 > 2.
    if (chunk.size() > limit - written) {
      tooLong = true;
      return Errorf("download exceeds {}", limitText(limit));
    }
    if (Error err = file.Write(chunk)) return err;
    written += chunk.size();
    return {};
  };
  // The context bounds the whole; the idle time alone bounds the transfer.
  auto resp = client.send(ctx, client.HTTPClient.WithTimeout(Duration::zero()), req);
  // An error answer cut short on purpose goes on to the status check below; one that broke off by
  // itself is reported as a transfer failure.
  if (!resp && !(status >= 400 && resp.error() == errEnoughOfErrorBody())) {
    if (tooLong) return Fail(resp.error());
    return Fail(transferFailure(resp.error(), TransferWay::kDownload, written, total, client.TransferIdle));
  }
  if (status >= 400) {
    net::HttpResponse answer;
    answer.status = status;
    answer.body = std::move(errorBody);
    return Fail(client.httpError(req.method, req.url, answer));
  }
  line.Finish();
  return written;
}

}  // namespace tavix::cmd
