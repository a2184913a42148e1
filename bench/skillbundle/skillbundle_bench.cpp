// The skill-bundle hash over a 50 MiB tree of files, against OpenSSL's SHA-256 over
// the same bytes in memory. Every file's bytes go through SHA-256 twice (its own
// digest and the bundle hash), so matching the baseline needs the helper threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "skillbundle/manifest.h"

namespace {

namespace fs = std::filesystem;
using tavix::skillbundle::BuildManifest;
using tavix::skillbundle::File;
using tavix::skillbundle::Manifest;
using tavix::skillbundle::Skill;

constexpr std::size_t kDirs = 10;
constexpr std::size_t kFilesPerDir = 20;
constexpr std::size_t kFileBytes = 256 * 1024;
constexpr std::size_t kTotalBytes = kDirs * kFilesPerDir * kFileBytes;  // 50 MiB

// One read per file into a string of the file's size.
std::string readWhole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + p.string());
  struct stat st {};
  ::fstat(fd, &st);
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

// The generated tree, removed at exit. It is read once; the benchmark times the hash,
// not the file system.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "skillbundle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    std::mt19937_64 rng(42);
    std::string content(kFileBytes, '\0');
    for (std::size_t d = 0; d < kDirs; ++d) {
      fs::path dir = root_ / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (std::size_t f = 0; f < kFilesPerDir; ++f) {
        for (std::size_t i = 0; i < content.size(); i += 8) {
          std::uint64_t v = rng();
          content.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        fs::path file = dir / ("file" + std::to_string(f) + ".txt");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
          throw std::runtime_error("write " + file.string());
        }
        ::close(fd);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Skill Load() const {
    Skill s{"bench", "local", "bench", "", "# bench\n", {}};
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      s.Files.push_back(File{fs::relative(entry.path(), root_).generic_string(), readWhole(entry.path())});
    }
    return s;
  }

 private:
  fs::path root_;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

const Skill& loaded() {
  static const Skill s = tree().Load();
  return s;
}

void BM_BuildManifest(benchmark::State& state) {
  const Skill& s = loaded();
  for (auto _ : state) {
    Manifest m = BuildManifest(s);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_BuildManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Baseline(benchmark::State& state) {
  std::string all;
  all.reserve(kTotalBytes);
  for (const File& f : loaded().Files) all += f.Content;
  const EVP_MD* md = EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, all.data(), all.size());
    EVP_DigestFinal_ex(ctx, sum, &len);
    benchmark::DoNotOptimize(sum);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_Sha256Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
