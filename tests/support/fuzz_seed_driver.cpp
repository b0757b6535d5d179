// Runs a fuzz harness without libFuzzer: over every file of the seed folders given as arguments,
// plus truncations and single-byte changes of each seed, so normal builds exercise the harness.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& in) {
  LLVMFuzzerTestOneInput(in.data(), in.size());
}

// At most this many cut points and changed positions per seed, spread over its length: enough to
// walk every field of a small seed, and bounded so harnesses that do real work (hashing,
// signature checks) stay quick in sanitizer builds.
constexpr std::size_t MAX_POSITIONS = 48;

std::size_t exercise(const std::vector<std::uint8_t>& seed) {
  std::size_t runs = 0;
  run(seed), ++runs;
  const std::size_t stride = seed.size() / MAX_POSITIONS + 1;
  for (std::size_t n = 0; n < seed.size(); n += stride) {
    run(std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<long>(n))), ++runs;
  }
  for (std::size_t i = 0; i < seed.size(); i += stride) {
    for (std::uint8_t v : {std::uint8_t{0}, std::uint8_t{0xff}, static_cast<std::uint8_t>(seed[i] ^ 1)}) {
      auto m = seed;
      m[i] = v;
      run(m), ++runs;
    }
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t seeds = 0, runs = 0;
  for (int a = 1; a < argc; ++a) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[a])) {
      if (!entry.is_regular_file())
        continue;
      std::ifstream f(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(f)), {});
      runs += exercise(seed);
      ++seeds;
    }
  }
  if (seeds == 0) {
    std::fprintf(stderr, "no seeds found\n");
    return 1;
  }
  std::printf("%zu seeds, %zu inputs\n", seeds, runs);
  return 0;
}
