/*
 * Replaces the running executable with the one from the release archive that the manifest names
 * for this platform. The refusals that need no archive come first: wrong version, no asset, no
 * checksum, a directory that cannot be written. Then the archive is downloaded, checked, unpacked
 * in memory and put in place. The target file changes only in that last step, with bytes from an
 * archive that matched its checksum. A separate lookup tells where the installed binary is,
 * preferring the managed path under HOME.
 */
#include "selfupdate/install.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "platform/sysinfo.h"
#include "selfupdate/archive.h"
#include "selfupdate/manifest.h"
#include "selfupdate/version.h"

namespace tavix::selfupdate {
namespace {

constexpr std::string_view kBinaryName = "tavix";

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Fail(PathErr("lstat", path, errno));
  return std::string(buf);
}

// The name serves messages alone and does not steer the unpacking. Without an archive_name it is
// whatever follows the URL's last slash, a query included: a URL ending in "/v2/a.tar.gz?x=1"
// gives "a.tar.gz?x=1".
std::string archiveNameOf(const UpdateManifestAsset& asset) {
  if (!asset.ArchiveName.empty()) return asset.ArchiveName;
  std::string url = TrimSpace(asset.URL);
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

Result<std::string> resolveManagedInstallPath(const Env& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return JoinPath(home, ".tavix", "bin", std::string(kBinaryName));
}

Result<std::string> ResolveInstalledBinaryPath(const UpdateDeps& deps) {
  auto managed = resolveManagedInstallPath(deps.env);
  if (!managed) return Fail(Wrap(managed.error(), "resolve user home"));
  struct stat st {};
  // lstat does not follow links, so a link at the managed path counts as present even when its
  // target is gone.
  if (::lstat(managed->c_str(), &st) == 0) return *managed;
  if (!deps.runningExecutable) return Fail(NewError("resolve executable path: no executable lookup"));
  auto exe = deps.runningExecutable();
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  // A path that cannot be resolved is still returned here, unlike in the update below, which stops
  // in that case.
  if (auto resolved = realPath(*exe)) return *resolved;
  return *exe;
}

Error verifyAssetSHA256(std::string_view data, std::string_view expected, std::string_view assetName) {
  // An empty text would fail the comparison anyway; this check gives the real cause instead of a
  // mismatch.
  if (expected.empty()) return Errorf("empty expected checksum for {}", Quote(assetName));
  std::string got = Sha256Hex(data);
  if (!EqualFold(got, expected)) {
    return Errorf("checksum mismatch for {}: expected {}, got {}", Quote(assetName), expected, got);
  }
  return {};
}

Error replaceExecutable(const std::string& target, std::string_view data) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Wrap(PathErr("stat", target, errno), "stat original binary");
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file-type
  // bits: 0100755 becomes 0755.
  if (Error err = WriteFileAtomic(target, data, st.st_mode & 07777, "tavix-update-*")) {
    return Wrap(err, "replace binary");
  }
  return {};
}

// Whether the executable's directory takes the new file: a temporary file is made and
// removed there, so a read-only directory (or file system) is found out before the
// archive is downloaded, not after.
Error checkReplaceable(const std::string& target) {
  const std::string dir = PathDir(target);
  std::string probe = JoinPath(dir, ".tavix-update-XXXXXX");
  // mkostemp writes the name it chose over the six X characters, so probe must be writable and
  // holds the real file's name when it is unlinked.
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, before building the message can change it.
    Error cause = ErrnoErr(errno);
    return WithCause("cannot replace " + target + ": its directory " + dir + " cannot be written (" + cause.Message() +
                         "); run the update as a user who can write there, or reinstall tavix where you can",
                     cause);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<std::string> updateViaManifestDownloadWithTimeoutForInstance(std::string_view profile,
                                                                    std::string_view configPath,
                                                                    std::string_view target, Duration timeout,
                                                                    const UpdateDeps& deps) {
  auto manifest = FetchLatestManifestReleaseForInstance(profile, configPath, deps);
  if (!manifest) return Fail(Wrap(manifest.error(), "fetch manifest"));
  // The manifest is fetched anew here and may describe another release than the one the caller
  // asked for.
  if (Error err = validateManifestTargetVersion(manifest->Version, target)) return Fail(err);
  const std::string os = platform::OSName(), arch = platform::ArchName();
  auto asset = FindManifestAsset(*manifest, os, arch);
  if (!asset) return Fail(asset.error());
  std::string url = TrimSpace(asset->URL);
  if (url.empty()) return Fail(Errorf("manifest asset for {}/{} has empty download_url", os, arch));

  if (!deps.runningExecutable) return Fail(NewError("resolve executable path: no executable lookup"));
  auto exe = deps.runningExecutable();
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  // The links must be resolved before replacing. A rename onto a link's own path would put a
  // regular file where the link was and leave the old binary unchanged behind it.
  auto path = realPath(*exe);
  if (!path) return Fail(Wrap(path.error(), "resolve symlink"));

  // Without a checksum nothing can vouch for the archive, so it is not even fetched.
  if (TrimSpace(asset->Checksum).empty()) {
    return Fail(Errorf("manifest asset has empty checksum for {}/{}", os, arch));
  }
  if (Error err = checkReplaceable(*path)) return Fail(err);
  auto archive = fetchURLBytes(url, timeout, deps);
  if (!archive) return Fail(Wrap(archive.error(), "download from manifest URL failed"));
  std::string name = archiveNameOf(*asset);
  // The checksum covers the compressed archive, not the executable inside it, so it is compared
  // before extraction. This also means that the archive reader only gets bytes that matched.
  if (Error err = verifyAssetSHA256(*archive, asset->Checksum, name)) return Fail(Wrap(err, "verify manifest download"));
  auto binary = extractBinaryFromTarGz(*archive, kBinaryName);
  if (!binary) return Fail(Wrap(binary.error(), "extract binary"));
  // The process that is running keeps the old file's contents; the new executable takes effect at
  // the next start.
  if (Error err = replaceExecutable(*path, *binary)) return Fail(err);
  return "Downloaded " + name + " from manifest and replaced " + *path;
}

Result<std::string> UpdateViaManifestDownload(std::string_view target, const UpdateDeps& deps) {
  return updateViaManifestDownloadWithTimeoutForInstance("", "", target, std::chrono::seconds(120), deps);
}

}  // namespace tavix::selfupdate
