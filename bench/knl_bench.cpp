// Throughput of the kernel library's packer (modes 0 and 1), its DES, MD5
// and Base64, each beside its yardstick in the same run: zlib level 1
// (deflate and inflate), OpenSSL's DES, MD5, EVP_DecodeBlock and
// EVP_EncodeBlock. The packer runs from 100 bytes (a short protocol reply)
// through 1 and 6 KiB (a search's reply of ten articles) to 64 KiB and
// 16 MiB. The project's step and the
// yardstick's step alternate inside every iteration, so both see the same
// machine state; the counters give both rates and their ratio (above 1:
// the project is faster). Every benchmark checks, outside the timed steps,
// that what each side unpacks or decodes equals what was packed or encoded,
// and skips with an error when it does not: a fast wrong result is no
// result.
#include <benchmark/benchmark.h>
// DES_ecb_encrypt, the yardstick of the packer's cipher, is deprecated in
// OpenSSL 3 but still there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/heap.h"
#include "foundation/stream.h"
#include "support/knl/base64.h"
#include "support/knl/des.h"
#include "support/knl/lzw.h"
#include "support/knl/md5.h"
#include "support/knl/packing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text of the kind the system packs: words, blanks and line ends; with
// `chinese`, every third word is a run of Chinese characters in UTF-8.
std::string MakeText(size_t length, bool chinese) {
  static const char* kWords[] = {"the", "question", "answer", "robot", "knowledge", "base",
                                 "of", "web", "site", "visitor", "asks", "and", "server",
                                 "returns", "article", "keyword", "score", "talk", "log", "user"};
  static const char* kChinese[] = {"问题", "答案", "机器人", "知识库", "文章", "关键词", "访客", "网站"};
  std::mt19937 random(1);
  std::string text;
  text.reserve(length + 32);
  while (text.size() < length) {
    text += chinese && random() % 3 == 0 ? kChinese[random() % 8] : kWords[random() % 20];
    text += random() % 12 == 0 ? ".\r\n" : " ";
  }
  text.resize(length);
  return text;
}

const std::string& Text(size_t length, bool chinese) {
  static std::string english, mixed;
  std::string& text = chinese ? mixed : english;
  if (text.size() < length) {
    text = MakeText(length, chinese);
  }
  return text;
}

void Fill(CQorvStream& stream, const std::string& bytes, size_t length) {
  stream.Clear();
  stream.Write(bytes.data(), static_cast<uint32_t>(length));
}

// Times one call in seconds.
template <typename F>
double Timed(F&& f) {
  Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rates of both sides in MB/s of `bytes` per step, and their ratio.
void Report(benchmark::State& state, double bytes, double ours, double theirs, const char* name) {
  double n = static_cast<double>(state.iterations());
  double oursRate = ours > 0 ? bytes * n / ours / 1e6 : 0;
  double theirsRate = theirs > 0 ? bytes * n / theirs / 1e6 : 0;
  state.counters["qorv_MBps"] = oursRate;
  state.counters[std::string(name) + "_MBps"] = theirsRate;
  state.counters["ratio"] = theirsRate > 0 ? oursRate / theirsRate : 0;
}

// Whether the stream's bytes are the first `length` bytes of the text.
bool SameBytes(const CQorvStream& stream, const std::string& text, size_t length) {
  return stream.size == length && (length == 0 || std::memcmp(stream.data, text.data(), length) == 0);
}

bool SameBytes(const std::vector<uint8_t>& bytes, size_t size, const std::string& text,
               size_t length) {
  return size == length && bytes.size() >= length &&
         (length == 0 || std::memcmp(bytes.data(), text.data(), length) == 0);
}

std::vector<uint8_t> Deflate1(const std::string& text, size_t length) {
  uLongf size = compressBound(static_cast<uLong>(length));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(length), 1);
  out.resize(size);
  return out;
}

// state.range(0): length; range(1): mode; range(2): 1 for mixed Chinese.
void BM_Pack(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string& text = Text(length, state.range(2) != 0);
  CQorvStream input, output;
  Fill(input, text, length);
  std::vector<uint8_t> deflated(compressBound(static_cast<uLong>(length)));
  CQorvLZW packer;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += Timed([&] {
      if (packer.Compress(&input, &output, mode, nullptr) != kQorvLzwOk) {
        state.SkipWithError("pack failed");
      }
    });
    theirs += Timed([&] {
      uLongf size = static_cast<uLongf>(deflated.size());
      compress2(deflated.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(length), 1);
      benchmark::DoNotOptimize(size);
    });
    benchmark::DoNotOptimize(output.data);
  }
  // What both sides packed in the last step unpacks to the text.
  CQorvStream unpacked;
  CQorvLZW checker;
  if (checker.Expand(&output, &unpacked, nullptr) != kQorvLzwOk || !SameBytes(unpacked, text, length)) {
    state.SkipWithError("the packed stream does not unpack to the text");
    return;
  }
  uLongf inflatedSize = static_cast<uLongf>(length);
  std::vector<uint8_t> inflated(length);
  uLongf deflatedSize = static_cast<uLongf>(deflated.size());
  compress2(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(length), 1);
  if (uncompress(inflated.data(), &inflatedSize, deflated.data(), deflatedSize) != Z_OK ||
      !SameBytes(inflated, inflatedSize, text, length)) {
    state.SkipWithError("zlib's packed bytes do not unpack to the text");
    return;
  }
  Report(state, static_cast<double>(length), ours, theirs, "zlib1");
  state.counters["packed"] = static_cast<double>(output.size) / static_cast<double>(length);
}

void BM_Unpack(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string& text = Text(length, state.range(2) != 0);
  CQorvStream input, packed, output;
  Fill(input, text, length);
  CQorvLZW packer;
  if (packer.Compress(&input, &packed, mode, nullptr) != kQorvLzwOk) {
    state.SkipWithError("pack failed");
    return;
  }
  std::vector<uint8_t> deflated = Deflate1(text, length);
  std::vector<uint8_t> inflated(length);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += Timed([&] {
      if (packer.Expand(&packed, &output, nullptr) != kQorvLzwOk) {
        state.SkipWithError("unpack failed");
      }
    });
    uLongf inflatedSize = 0;
    int inflatedResult = Z_OK;
    theirs += Timed([&] {
      inflatedSize = static_cast<uLongf>(length);
      inflatedResult =
          uncompress(inflated.data(), &inflatedSize, deflated.data(), static_cast<uLong>(deflated.size()));
    });
    benchmark::DoNotOptimize(output.data);
    // Both sides' output of this step is the text, byte for byte (checked
    // outside the timed steps).
    if (!SameBytes(output, text, length)) {
      state.SkipWithError("the unpacked bytes differ from the packed text");
      return;
    }
    if (inflatedResult != Z_OK || !SameBytes(inflated, inflatedSize, text, length)) {
      state.SkipWithError("zlib's unpacked bytes differ from the packed text");
      return;
    }
  }
  Report(state, static_cast<double>(length), ours, theirs, "inflate");
}

// One protocol message of about 200 bytes through the library's buffer
// calls (mode 1 with a key, as socket-XML sends it): microseconds per pack
// and per unpack, beside zlib level 1 (a kept stream) on the same bytes.
void BM_SmallMessage(benchmark::State& state) {
  const std::string message =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><command name=\"test_alive\" user=\"robot1\" "
      "session=\"5f2b9c0e\"><param name=\"question\">what does the robot answer</param></command>";
  const char key[] = "socket-xml";
  z_stream zlib{};
  deflateInit(&zlib, 1);
  std::vector<uint8_t> deflated(compressBound(static_cast<uLong>(message.size())));
  double pack = 0, unpack = 0, theirs = 0;
  for (auto _ : state) {
    int32_t packedLength = 0, unpackedLength = 0;
    void* packed = nullptr;
    void* unpacked = nullptr;
    pack += Timed([&] {
      packed = QorvCompressBuffer(message.data(), static_cast<int32_t>(message.size()), &packedLength,
                                  key, sizeof(key) - 1, nullptr, 1);
    });
    unpack += Timed([&] {
      unpacked = QorvExpandBuffer(packed, packedLength, &unpackedLength, key, sizeof(key) - 1, nullptr, 0);
    });
    if (packed == nullptr || unpacked == nullptr || unpackedLength != static_cast<int32_t>(message.size()) ||
        std::memcmp(unpacked, message.data(), message.size()) != 0) {
      state.SkipWithError("the unpacked message differs from the packed one");
    }
    ProcessHeapFree(packed);
    ProcessHeapFree(unpacked);
    theirs += Timed([&] {
      // zlib keeps its stream between messages as the packer keeps its
      // tables: a fresh stream per message would time its set-up (and the
      // trimming of its 256 KiB of state, which upsets the next
      // allocations of both sides).
      deflateReset(&zlib);
      zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
      zlib.avail_in = static_cast<uInt>(message.size());
      zlib.next_out = deflated.data();
      zlib.avail_out = static_cast<uInt>(deflated.size());
      benchmark::DoNotOptimize(deflate(&zlib, Z_FINISH));
    });
  }
  deflateEnd(&zlib);
  double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(message.size());
  state.counters["pack_us"] = pack / n * 1e6;
  state.counters["unpack_us"] = unpack / n * 1e6;
  state.counters["zlib1_us"] = theirs / n * 1e6;
  state.counters["ratio"] = pack > 0 ? theirs / pack : 0;
}

// DES in ECB mode over `length` bytes of text in place, enciphering then
// deciphering (so the data stays the same from step to step), against
// OpenSSL's DES_ecb_encrypt block by block with the same key. Both sides'
// ciphertext must be the same bytes.
void BM_DesEcb(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0)) / 8 * 8;
  const std::string& text = Text(length, true);
  const uint8_t key[8] = {0x5C ^ 's', 0x5C ^ 'o', 0x5C ^ 'c', 0x5C ^ 'k', 0x5C ^ 'e', 0x5C ^ 't', 0x5C ^ '-', 0x5C ^ 'x'};
  CQorvDes des(key);
  DES_cblock theirsKey;
  std::memcpy(theirsKey, key, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&theirsKey, &schedule);
  std::vector<uint8_t> ours(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  std::vector<uint8_t> theirs(ours);
  auto theirsEcb = [&](int direction) {
    for (size_t i = 0; i < length; i += 8) {
      auto* block = reinterpret_cast<DES_cblock*>(theirs.data() + i);
      DES_ecb_encrypt(block, block, &schedule, direction);
    }
  };
  double oursTime = 0, theirsTime = 0;
  for (auto _ : state) {
    oursTime += Timed([&] {
      des.EncryptEcb(ours.data(), length / 8);
      des.DecryptEcb(ours.data(), length / 8);
    });
    theirsTime += Timed([&] {
      theirsEcb(DES_ENCRYPT);
      theirsEcb(DES_DECRYPT);
    });
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  // Both sides encipher to the same bytes and come back to the text.
  des.EncryptEcb(ours.data(), length / 8);
  theirsEcb(DES_ENCRYPT);
  const bool same = ours == theirs;
  des.DecryptEcb(ours.data(), length / 8);
  if (!same || !SameBytes(ours, length, text, length)) {
    state.SkipWithError("the cipher differs from OpenSSL's or does not come back to the text");
    return;
  }
  // Each step passes the bytes twice.
  Report(state, 2.0 * static_cast<double>(length), oursTime, theirsTime, "openssl");
}

void BM_Md5(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, false);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += Timed([&] {
      char hex[33];
      Md5HexDigest(text.data(), length, hex);
      benchmark::DoNotOptimize(hex);
    });
    theirs += Timed([&] {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_Digest(text.data(), length, digest, &size, EVP_md5(), nullptr);
      benchmark::DoNotOptimize(digest);
    });
  }
  Report(state, static_cast<double>(length), ours, theirs, "openssl");
}

void BM_Base64Decode(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, true);
  std::string encoded(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(length))) + 4, '\0');
  encoded.resize(Base64EncodeBlock(reinterpret_cast<const uint8_t*>(text.data()), length, encoded.data()));
  // One unbroken block, which both decoders take.
  std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
  std::vector<uint8_t> out(length + 8);
  std::vector<uint8_t> theirsOut(length + 8);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    size_t decoded = 0;
    int theirsDecoded = 0;
    ours += Timed([&] { decoded = Base64DecodeBlock(encoded.data(), encoded.size(), out.data()); });
    theirs += Timed([&] {
      theirsDecoded = EVP_DecodeBlock(theirsOut.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                      static_cast<int>(encoded.size()));
    });
    // Both decoders give back the text (EVP_DecodeBlock counts the padding
    // as up to two zero bytes more).
    if (!SameBytes(out, decoded, text, length)) {
      state.SkipWithError("the decoded bytes differ from the encoded text");
      return;
    }
    if (theirsDecoded < static_cast<int>(length) || std::memcmp(theirsOut.data(), text.data(), length) != 0) {
      state.SkipWithError("EVP_DecodeBlock's bytes differ from the encoded text");
      return;
    }
  }
  Report(state, static_cast<double>(encoded.size()), ours, theirs, "openssl");
}

// Encoding 64 KiB of mixed text: ours writes a CR LF after every 76
// characters (the system's format), EVP_EncodeBlock writes one unbroken
// block; the rate counts the input bytes of both.
void BM_Base64Encode(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, true);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<char> out(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(length))) + 4);
  std::vector<unsigned char> theirsOut(4 * ((length + 2) / 3) + 1);
  double ours = 0, theirs = 0;
  size_t written = 0;
  int theirsWritten = 0;
  for (auto _ : state) {
    ours += Timed([&] { written = Base64EncodeBlock(bytes, length, out.data()); });
    theirs += Timed([&] { theirsWritten = EVP_EncodeBlock(theirsOut.data(), bytes, static_cast<int>(length)); });
  }
  // Both encodings are the same characters apart from the line ends, and
  // ours decodes back to the text.
  std::string ourText(out.data(), written);
  std::erase_if(ourText, [](char c) { return c == '\r' || c == '\n'; });
  std::vector<uint8_t> decoded(length + 8);
  if (theirsWritten < 0 ||
      ourText != std::string(reinterpret_cast<const char*>(theirsOut.data()), static_cast<size_t>(theirsWritten)) ||
      !SameBytes(decoded, Base64DecodeBlock(ourText.data(), ourText.size(), decoded.data()), text, length)) {
    state.SkipWithError("the encoded text does not decode to the bytes");
    return;
  }
  Report(state, static_cast<double>(length), ours, theirs, "openssl");
}

constexpr int64_t k1KiB = 1024;
constexpr int64_t k6KiB = 6 * 1024;
constexpr int64_t k64KiB = 64 * 1024;
constexpr int64_t k16MiB = 16 * 1024 * 1024;

}  // namespace

BENCHMARK(BM_Pack)
    ->ArgsProduct({{100, k1KiB, k6KiB, k64KiB, k16MiB}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "mode", "chinese"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)
    ->ArgsProduct({{100, k1KiB, k6KiB, k64KiB, k16MiB}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "mode", "chinese"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DesEcb)->Arg(100)->Arg(k6KiB)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md5)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
