/*
 * Finds the local zone name by trying several sources in turn and passing each candidate through
 * canonicalTimezoneName, which checks it against the zone database. A source that is absent or
 * holds a rejected name simply hands over to the next one. The sources come in as a struct, so the
 * search itself does not depend on fixed paths.
 */
#include "daemon/state/timezone.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {

namespace {

constexpr std::string_view kZoneinfoMarker = "zoneinfo/";

// Whether the file starts with the magic every compiled zone file carries, so that a
// directory, a table such as zone.tab or any other file is not taken for a zone.
bool isZoneFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. A directory can be opened
  // this way, but reading it fails, so it is turned down below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::string_view(magic, 4) == "TZif";
}

bool hasDotDotElement(std::string_view name) {
  for (const std::string& elem : Split(name, "/")) {
    // Compares whole elements, so a name that merely contains two dots, such as "a..b", is not
    // refused here.
    if (elem == "..") return true;
  }
  return false;
}

std::string zoneNameAfterMarker(std::string_view target) {
  // The last marker counts: "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
  auto at = target.rfind(kZoneinfoMarker);
  if (at == std::string_view::npos) return {};
  return std::string(target.substr(at + kZoneinfoMarker.size()));
}

// tzname is a global of the C library that tzset rewrites; our readers take turns.
std::string processLibraryZoneName() {
  static std::mutex mu;
  // Held until the name has been copied, since another tzset could change tzname meanwhile.
  std::lock_guard lock(mu);
  ::tzset();
  return ::tzname[0] ? std::string(::tzname[0]) : std::string();
}

}  // namespace

const std::vector<std::string>& systemZoneDirs() {
  static const std::vector<std::string> dirs = {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo",
                                                "/usr/lib/locale/TZ", "/var/db/timezone/zoneinfo"};
  return dirs;
}

bool zoneInDatabase(std::string_view name, const std::vector<std::string>& zoneDirs) {
  // Accepted without looking at the disk, so it also works where no zone database is installed.
  if (name == "UTC") return true;
  if (name.empty() || name.front() == '/' || name.front() == '\\' || hasDotDotElement(name)) return false;
  // The path is opened as a C string, which would end at the NUL, so the file checked would not
  // match the full name.
  if (name.find('\0') != std::string_view::npos) return false;
  for (const std::string& dir : zoneDirs) {
    if (isZoneFile(dir + "/" + std::string(name))) return true;
  }
  return false;
}

std::optional<std::string> canonicalTimezoneName(std::string_view raw, const std::vector<std::string>& zoneDirs) {
  std::string name = TrimSpace(raw);
  if (name.empty() || name == "Local") return std::nullopt;
  // Tested before the database, because a zone file may well exist for a bare abbreviation such as
  // "CET".
  if (name != "UTC" && name.find('/') == std::string::npos) return std::nullopt;
  if (!zoneInDatabase(name, zoneDirs)) return std::nullopt;
  return name;
}

std::optional<std::string> zoneNameFromLocaltimeLink(const std::string& link) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the text is bounded by the returned length. A path that is not
  // a link gives -1 and ends the lookup.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string name = zoneNameAfterMarker(std::string_view(buf, static_cast<size_t>(n)));
  if (name.empty()) {
    // A link through some other place (an alternatives directory, say): the end of the
    // chain tells.
    if (char* real = ::realpath(link.c_str(), nullptr)) {
      name = zoneNameAfterMarker(real);
      std::free(real);
    }
  }
  if (name.empty()) return std::nullopt;
  return name;
}

TimezoneSources TimezoneSources::FromEnv(const Env& env) {
  TimezoneSources s;
  s.tz = env.Lookup("TZ");
  return s;
}

std::string detectLocalTimezone(const TimezoneSources& sources) {
  if (sources.tz) {
    if (auto name = canonicalTimezoneName(*sources.tz, sources.zoneDirs)) return *name;
  }
  if (auto text = ReadFile(sources.timezoneFile)) {
    if (auto name = canonicalTimezoneName(*text, sources.zoneDirs)) return *name;
  }
  // A supplied function replaces the library lookup entirely, so tzset is not called then.
  std::string library = sources.libraryZoneName ? sources.libraryZoneName() : processLibraryZoneName();
  if (auto name = canonicalTimezoneName(library, sources.zoneDirs)) return *name;
  if (auto linked = zoneNameFromLocaltimeLink(sources.localtimeLink)) {
    if (auto name = canonicalTimezoneName(*linked, sources.zoneDirs)) return *name;
  }
  return "UTC";
}

std::string detectLocalTimezone() { return detectLocalTimezone(TimezoneSources::FromEnv(Env::FromProcess())); }

}  // namespace tavix::daemon
