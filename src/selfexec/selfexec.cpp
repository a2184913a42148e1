#include "selfexec/selfexec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

#ifdef __APPLE__
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::selfexec {

namespace {

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(Wrap(ErrnoErr(errno), "getwd"));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Go's filepath.Abs: a relative path is joined to the working directory; the result
// is clean either way.
Result<std::string> absPath(const std::string& path) {
  if (HasPrefix(path, "/")) return CleanPath(path);
  auto wd = currentDir();
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, path);
}

Result<std::string> resolveArg0(const std::string& arg0) {
  auto found = LookPath(arg0);
  if (!found) return Fail(found.error());
  auto abs = absPath(*found);
  if (!abs) return Fail(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Fail(PathErr("stat", *abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", *abs));
  return *abs;
}

Result<std::string> osExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(NewError("executable path too long"));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return absPath(buf);
#else
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathErr("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  // The kernel marks a running file that was replaced or removed (as a self-update
  // does) with this suffix; the path without it is where the program now lives.
  return TrimSuffix(buf, " (deleted)");
#endif
}

std::vector<std::string> processArgs() {
  std::vector<std::string> args;
#ifdef __APPLE__
  char** argv = *_NSGetArgv();
  for (int i = 0; argv && argv[i]; ++i) args.emplace_back(argv[i]);
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument ends with a NUL byte.
  constexpr std::string_view nul("\0", 1);
  if (!all.empty()) args = Split(TrimSuffix(all, nul), nul);
#endif
  return args;
}

}  // namespace

// The arguments are read only when the system has no answer, which is rare: the
// daemon resolves itself for every task it runs.
Result<std::string> Resolve() {
  Result<std::string> exe = osExecutable();
  if (exe) return exe;
  return resolveWith([&exe] { return exe; }, processArgs());
}

Result<std::string> resolveWith(const ExecutableLookup& lookup, const std::vector<std::string>& args) {
  auto exe = lookup();
  if (exe) return *exe;
  Error first = Wrap(exe.error(), "look up running executable");
  Error second;
  if (args.empty() || args[0].empty()) {
    second = NewError("argv[0] is empty");
  } else {
    auto found = resolveArg0(args[0]);
    if (found) return *found;
    second = Wrap(found.error(), "resolve argv[0] " + Quote(args[0]));
  }
  return Fail(Join({first, second}));
}

}  // namespace tavix::selfexec
