#include "skillbundle/manifest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <thread>

#include "base/sha256.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "base/usable_cores.h"

namespace tavix::skillbundle {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

// One value of the hash stream: its byte length in decimal, ":", the bytes, "\n".
void writeHashPart(Sha256& h, std::string_view value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf) - 1, value.size());
  *res.ptr++ = ':';
  h.Update(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  h.Update(value);
  h.Update("\n");
}

std::string fileDigestText(std::string_view content) {
  std::string out(kDigestPrefix);
  out += Sha256Hex(content);
  return out;
}

// Every file's content is hashed twice: once for its own digest and once as part of
// the bundle hash, which needs that digest before the content. Large bundles compute
// the file digests on a helper thread one file ahead of the bundle hash, so the whole
// takes about as long as a single pass over the bytes.
constexpr std::size_t kParallelMinBytes = std::size_t{1} << 20;

class FileDigests {
 public:
  explicit FileDigests(const std::vector<const File*>& files)
      : files_(files), digests_(files.size()), state_(files.size()) {
    std::size_t total = 0;
    for (const File* f : files_) total += f->Content.size();
    if (files_.size() < 2 || total < kParallelMinBytes) return;
    if (UsableCores() == 1) return;  // nothing to run it on beside the caller
    try {
      helper_ = std::jthread([this] { SetThreadName("bundle hash"); helperLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller's thread computes every digest itself.
    }
  }

  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;

  ~FileDigests() {
    // The helper stops once every index is claimed; on the normal path Take has
    // claimed or awaited them all, so only the join remains.
    next_.store(files_.size(), std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
  }

  // The digest text of file i, computed here when the helper has not started on it.
  std::string Take(std::size_t i) {
    if (!claim(i)) {
      int s;
      while ((s = state_[i].load(std::memory_order_acquire)) != kDone) state_[i].wait(s);
    }
    return std::move(digests_[i]);
  }

 private:
  static constexpr int kFree = 0, kBusy = 1, kDone = 2;

  bool claim(std::size_t i) {
    int expected = kFree;
    if (!state_[i].compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
      return false;
    }
    digests_[i] = fileDigestText(files_[i]->Content);
    state_[i].store(kDone, std::memory_order_release);
    state_[i].notify_all();
    return true;
  }

  void helperLoop() {
    for (;;) {
      std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= files_.size()) return;
      claim(i);
    }
  }

  const std::vector<const File*>& files_;
  std::vector<std::string> digests_;
  std::vector<std::atomic<int>> state_;
  std::atomic<std::size_t> next_{0};
  std::jthread helper_;  // last: joined before the rest goes away
};

}  // namespace

Manifest BuildManifest(const Skill& skill) {
  // Sort pointers, not the files: the caller's list stays untouched and no content
  // is copied.
  std::vector<const File*> files;
  files.reserve(skill.Files.size());
  for (const File& f : skill.Files) files.push_back(&f);
  std::sort(files.begin(), files.end(),
            [](const File* a, const File* b) { return a->Path < b->Path; });

  Manifest m;
  m.FileCount = static_cast<int>(files.size());
  m.SizeBytes = static_cast<std::int64_t>(skill.Content.size());
  m.Files.reserve(files.size());

  FileDigests digests(files);
  Sha256 h;
  for (std::string_view part : {std::string_view("v1"), std::string_view(skill.Source),
                                std::string_view(skill.ID), std::string_view(skill.Name),
                                std::string_view(skill.Description),
                                std::string_view(skill.Content)}) {
    writeHashPart(h, part);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = *files[i];
    std::string digest = digests.Take(i);
    writeHashPart(h, f.Path);
    writeHashPart(h, digest);
    writeHashPart(h, f.Content);
    auto size = static_cast<std::int64_t>(f.Content.size());
    m.SizeBytes += size;
    m.Files.push_back(FileRef{f.Path, std::move(digest), size});
  }
  m.Hash = std::string(kDigestPrefix) + HexDigest(h.Final());
  return m;
}

std::string Slug(std::string_view name) {
  std::string lower = ToLower(TrimSpace(name));
  std::string out;
  out.reserve(lower.size());
  bool pendingDash = false;
  // Byte-wise is enough: every byte of a non-ASCII character falls outside a-z0-9.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  if (out.empty()) return "skill";
  return out;
}

bool IsLocalPreviewBuiltin(std::string_view id, std::string_view source) {
  return id == "builtin:tavix-local-preview" && source == "builtin";
}

}  // namespace tavix::skillbundle
