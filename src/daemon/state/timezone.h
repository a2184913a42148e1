// The time-zone name the daemon sends with every registration, so that the server can
// show and schedule in the user's local time. Only names the system's zone database
// knows are sent ("Area/City" or "UTC"); anything else ends in "UTC", never in a
// placeholder such as "Local".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace tavix::daemon {

// The directories of the system's zone database, in search order.
const std::vector<std::string>& systemZoneDirs();

// Whether the name loads as a zone of the database: "UTC" always; otherwise a
// relative name without ".." elements that names a zone file (one that starts with
// the "TZif" magic) in one of the directories.
bool zoneInDatabase(std::string_view name, const std::vector<std::string>& zoneDirs);

// The trimmed name when it is "UTC" or an "Area/City" name of the database; nothing
// for an empty name, "Local", an abbreviation such as "CET", or a name the database
// does not know.
std::optional<std::string> canonicalTimezoneName(std::string_view raw,
                                                 const std::vector<std::string>& zoneDirs = systemZoneDirs());

// The zone database path after "zoneinfo/" in the target of the local-time link
// (followed one step, then to its end when the first step does not say); nothing
// when the path is not a link or its target is outside a zone database.
std::optional<std::string> zoneNameFromLocaltimeLink(const std::string& link);

// Where detectLocalTimezone looks, so that tests can point it at files of their own.
struct TimezoneSources {
  std::optional<std::string> tz;               // the TZ variable, when set
  std::string timezoneFile = "/etc/timezone";  // a zone name as text
  std::string localtimeLink = "/etc/localtime";
  std::vector<std::string> zoneDirs = systemZoneDirs();
  // The C library's name of the local zone (an abbreviation on most systems, which
  // is passed over); empty means the library of this process.
  std::function<std::string()> libraryZoneName{};

  static TimezoneSources FromEnv(const Env& env);
};

// The first accepted name among TZ, the contents of /etc/timezone, the library's name
// of the local zone and the target of /etc/localtime; "UTC" when none is accepted.
std::string detectLocalTimezone(const TimezoneSources& sources);
// The same with this process's TZ and the system's files.
std::string detectLocalTimezone();

}  // namespace tavix::daemon
