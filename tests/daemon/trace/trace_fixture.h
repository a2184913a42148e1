// A trace store over a fresh temporary directory, and small file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/trace/store.h"

namespace tavix::trace::testing {

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file. The temporary stream closes at the end of its statement, so the data
// can be read back on return.
inline void WriteText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Splits the time into seconds and a remainder: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
// The remainder must not be negative, so t should not lie before 1970. A failed assertion leaves
// only this helper, not the calling test.
inline void SetModTime(const std::string& path, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// "a\nb\n" and "a\nb" both give two lines, and empty data gives none.
inline std::vector<std::string> SplitLines(const std::string& data) {
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline TraceLine MakeLine(std::string task, std::string run, std::string content = "x") {
  TraceLine l;
  l.TaskID = std::move(task);
  l.RunID = std::move(run);
  l.Channel = "normalized";
  l.Content = std::move(content);
  return l;
}

inline std::vector<std::int64_t> Seqs(const std::vector<TraceLine>& lines) {
  std::vector<std::int64_t> out;
  for (const auto& l : lines) out.push_back(l.Seq);
  return out;
}

// The root lies two levels below tmp_, so a path that climbs out of it can still land where a test
// sees it and TearDown removes it.
class TraceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trace-test-XXXXXX").string();
    // Replaces the six X's in place, so the buffer must be writable and is copied to tmp_ only
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    root_ = tmp_ + "/workspaces/.traces";
    auto store = NewJSONLStore(root_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }

  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // A second store over the same root, as after a daemon restart.
  std::shared_ptr<JSONLStore> Reopen() {
    // store_ stays set but closed, so MustAppend and MustListSince fail from here on.
    if (store_) store_->Close();
    auto store = NewJSONLStore(root_);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *store : nullptr;
  }

  std::string RunPath(const std::string& task, const std::string& run) const {
    return root_ + "/" + task + "/" + run + ".jsonl";
  }

  std::int64_t MustAppend(TraceLine line) {
    auto seq = store_->Append(ctx_, std::move(line));
    EXPECT_TRUE(seq) << seq.error().Message();
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and -1
    // stands in, which is no valid sequence number.
    return seq ? *seq : -1;
  }

  std::vector<TraceLine> MustListSince(const std::string& task, const std::string& run,
                                       std::int64_t after) {
    auto lines = store_->ListSince(ctx_, task, run, after);
    EXPECT_TRUE(lines) << lines.error().Message();
    return lines ? *lines : std::vector<TraceLine>{};
  }

  Context ctx_ = Context::Background();
  std::string tmp_;
  std::string root_;
  std::shared_ptr<JSONLStore> store_;
};

}  // namespace tavix::trace::testing
