// What the tests of the transcript-following adapters share: a temporary home, a
// reporter and usage reporter that record what reaches the server, a fake clock that
// starts a second ago (so that files written by the test are newer than the start even
// by the file system's coarser clock), and helpers to append to and date files.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "localrun/providers/recording_verbs.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace tavix::localrun::testing {

class TranscriptKit : public ::testing::Test {
 protected:
  TranscriptKit()
      : clock(std::make_shared<testsupport::FakeClock>(std::chrono::system_clock::now() - std::chrono::seconds(1))),
        start(clock->Now()),
        verbs(std::make_shared<RecordingVerbs>()),
        reporter(newLocalRunReporterWithOptions(verbs, "run-1", nullptr, 128, std::chrono::seconds(5), {})),
        usage(newLocalRunUsageReporter(verbs, "run-1", std::chrono::hours(1))) {}

  static void append(const std::string& path, const std::string& text) {
    ASSERT_FALSE(MkdirAll(PathDir(path), 0700));
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
  }
  // A fixture written over several source lines as one transcript line: the line
  // breaks and the indentation after them go, and one line break ends it.
  static std::string oneLine(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') {
        out += text[i];
        continue;
      }
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out + "\n";
  }
  // Sets the file's modification time.
  static void touchAt(const std::string& path, SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // "type|source_key|content" of everything posted so far.
  std::vector<std::string> lines() {
    EXPECT_FALSE(reporter.Flush(Context::Background()));
    return verbs->Lines();
  }
  // The latest usage set the server received, after the usage reporter was closed.
  Json finalUsage() {
    usage.Close();
    auto puts = verbs->Usage();
    return puts.empty() ? Json() : puts.back()["usage"];
  }
  std::string at(std::chrono::milliseconds offset) const { return FormatRFC3339Nano(start + offset); }

  testsupport::TempHome home;
  std::shared_ptr<testsupport::FakeClock> clock;
  SysTime start;
  std::shared_ptr<RecordingVerbs> verbs;
  localRunReporter reporter;
  localRunUsageReporter usage;
};

}  // namespace tavix::localrun::testing
