// Version texts of this program's builds: release versions ("0.4.5", "v0.4.5") and the
// describe form that builds between releases carry ("0.4.4-3505-g2d328212e"), which of
// them may be updated, and which of two is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::selfupdate {

struct UpdateManifest;

struct releaseVersion {
  std::int64_t Major = 0, Minor = 0, Patch = 0;
};

// A build between releases: the nearest release tag, the commits since it and, for a
// describe of a describe, a second count. The hexadecimal commit parts are never
// compared, so they are not kept.
struct forkVersion {
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::int64_t CommitCount = 0;
  std::int64_t SecondCount = 0;
};

// Surrounding blanks, one lower-case "v", blanks again, then exactly three runs of ASCII
// digits that fit 64 bits.
std::optional<releaseVersion> parseReleaseVersion(std::string_view v);
// Optional "v", three numbers, "-<count>-g<hex>", optionally "-<count>-g<hex>" again;
// never a text ending in "-dirty". The hexadecimal runs are lower case.
std::optional<forkVersion> parseForkVersion(std::string_view v);
// A fork version, else a release version with both counts 0.
std::optional<forkVersion> parseUpdatableComparable(std::string_view v);

bool IsForkVersion(std::string_view v);
// A release or a fork version: what an automatic update may replace. Dirty trees,
// pre-releases and the empty text are not.
bool IsUpdatableVersion(std::string_view v);

// Major, minor and patch only (a fork version counts as its release part).
bool IsNewerVersion(std::string_view latest, std::string_view current);
// Both must be fork versions; the counts decide between equal releases.
bool IsNewerForkVersion(std::string_view latest, std::string_view current);
// Strictly newer among updatable versions: a release 0.4.5 is newer than the build
// 0.4.4-3505-g..., a release 0.4.4 is not.
bool IsNewerUpdatableVersion(std::string_view latest, std::string_view current);

// Whether the manifest's version is newer than the running one; "nil manifest" without
// a manifest.
Result<bool> ShouldUpdate(std::string_view current, const UpdateManifest* manifest);

// The manifest must describe the version the caller decided to install (blanks and one
// leading "v" aside), since the manifest is read again for the download.
Error validateManifestTargetVersion(std::string_view manifestVersion, std::string_view target);

}  // namespace tavix::selfupdate
