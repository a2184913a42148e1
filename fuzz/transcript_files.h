// The transcript targets' file work: a fresh home per input, and the input written in
// two appends (cut where its first byte says), with a pass of the tracker between
// them, so that the incremental reader meets a line cut anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace tavix::fuzz {

inline std::string FreshHome() {
  std::string home = ScratchDir() + "/home";
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::filesystem::create_directories(home);
  return home;
}

inline void Append(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Where the first append ends.
inline std::size_t CutPoint(std::string_view input) {
  if (input.empty()) return 0;
  return static_cast<unsigned char>(input[0]) * input.size() / 256;
}

// Appends the input to the transcript in two parts with a pass after each, then closes
// the tracker (its last pass and the flush of a held reply).
template <class Tracker>
void FollowInTwoParts(Tracker& tracker, const std::string& path, std::string_view input) {
  std::size_t cut = CutPoint(input);
  Append(path, input.substr(0, cut));
  tracker.Sync();
  Append(path, input.substr(cut));
  tracker.Sync();
  tracker.Close();
}

}  // namespace tavix::fuzz
