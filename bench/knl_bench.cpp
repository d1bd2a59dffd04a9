// Throughput of the kernel library's packer (modes 0 and 1) and MD5.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "foundation/stream.h"
#include "support/knl/lzw.h"
#include "support/knl/md5.h"

namespace {

// Text of the kind the system packs: words, blanks and line ends.
const std::string& Text(size_t length) {
  static std::string text;
  if (text.size() < length) {
    static const char* kWords[] = {"the", "question", "answer", "robot", "knowledge", "base",
                                   "of", "web", "site", "visitor", "asks", "and", "server",
                                   "returns", "article", "keyword", "score", "talk", "log", "user"};
    std::mt19937 random(1);
    text.clear();
    while (text.size() < length) {
      text += kWords[random() % 20];
      text += random() % 12 == 0 ? ".\r\n" : " ";
    }
  }
  return text;
}

void Fill(CQorvStream& stream, const std::string& bytes, size_t length) {
  stream.Clear();
  stream.Write(bytes.data(), static_cast<uint32_t>(length));
}

void Pack(benchmark::State& state, int mode) {
  const size_t length = static_cast<size_t>(state.range(0));
  CQorvStream input, output;
  Fill(input, Text(length), length);
  for (auto _ : state) {
    CQorvLZW packer;
    if (packer.Compress(&input, &output, mode, nullptr) != kQorvLzwOk) {
      state.SkipWithError("pack failed");
      break;
    }
    benchmark::DoNotOptimize(output.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
  state.counters["ratio"] = static_cast<double>(output.size) / static_cast<double>(length);
}

void Unpack(benchmark::State& state, int mode) {
  const size_t length = static_cast<size_t>(state.range(0));
  CQorvStream input, packed, output;
  Fill(input, Text(length), length);
  if (CQorvLZW().Compress(&input, &packed, mode, nullptr) != kQorvLzwOk) {
    state.SkipWithError("pack failed");
    return;
  }
  for (auto _ : state) {
    CQorvLZW packer;
    if (packer.Expand(&packed, &output, nullptr) != kQorvLzwOk) {
      state.SkipWithError("unpack failed");
      break;
    }
    benchmark::DoNotOptimize(output.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

void BM_PackMode0(benchmark::State& state) { Pack(state, 0); }
void BM_PackMode1(benchmark::State& state) { Pack(state, 1); }
void BM_UnpackMode0(benchmark::State& state) { Unpack(state, 0); }
void BM_UnpackMode1(benchmark::State& state) { Unpack(state, 1); }

void BM_Md5(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length);
  for (auto _ : state) {
    char hex[33];
    Md5HexDigest(text.data(), length, hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

constexpr int64_t k64KiB = 64 * 1024;
constexpr int64_t k16MiB = 16 * 1024 * 1024;

}  // namespace

BENCHMARK(BM_PackMode0)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackMode1)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackMode0)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackMode1)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
