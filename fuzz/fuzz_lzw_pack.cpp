// The packer at a width the input chooses, mostly 14: the one width whose
// dictionary is probed over a cycle that can fill while the table is mostly
// empty (26,491 = 59 x 449 slots), so that packing some inputs fails. That
// limit is kept; what must hold is that a failure is told as one:
// - what packs unpacks to the same bytes, through the packer that packed it
//   and through the buffer form of the library;
// - a packing fails only at width 14, with kQorvLzwBadData, alike in modes
//   0 and 1 (enciphering comes after the codes), and exactly when a model
//   of the probe (the LZW dictionary in a table of its own, the slots the probe takes
//   beside it) finds an entry with no free slot on its cycle: a failure is
//   never turned into a stream of other codes that happens to unpack;
// - a packer kept across the messages of one input (unpacking each in
//   between, at changing widths) gives the bytes and results of fresh ones
//   (from the second message on: before it the kept packer is a fresh one).
//
// The first byte: bits 0-2 the width (0-3: 14; 4-7: 9, 12, 13, 15), bit 3
// mode 1, bit 4 several messages (split at 0xFF; every other one at width
// 13), bits 5-6 how the messages are stretched (0: as they are; 1: each
// repeated 16 times, up to 32 KiB; 2 and 3: the first one gets 24,000 pseudo-random bytes
// seeded by it after or before it, enough codes to fill and empty the
// dictionary at width 14, and the others stay as they are).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/heap.h"
#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"
#include "support/knl/lzw.h"
#include "support/knl/packing.h"

namespace {

const char kKey[] = "pack-key";

void Fill(CQorvStream& stream, const std::string& bytes) {
  QorvFuzz::Expect(stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size(),
                   "the input stream takes the bytes");
}

std::string Content(const CQorvStream& stream) {
  return stream.size == 0 ? std::string()
                          : std::string(reinterpret_cast<const char*>(stream.data), stream.size);
}

// The most bytes a message repeated 16 times grows to (a longer one is
// repeated fewer times, at least once): messages of up to 2 KiB get every
// repeat. Repeats of the largest inputs (256 KiB a message, packed three
// times and unpacked twice) took half of a run's time.
constexpr size_t kMostRepeated = 32 * 1024;

std::string Stretch(const std::string& message, int how) {
  if (how == 1) {
    std::string out;
    for (int i = 0; i < 16 && (i == 0 || out.size() + message.size() <= kMostRepeated); ++i) {
      out += message;
    }
    return out;
  }
  if (how >= 2) {
    uint32_t state = 2166136261u;
    for (char c : message) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    std::string noise(24000, '\0');
    for (char& c : noise) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    return how == 2 ? message + noise : noise + message;
  }
  return message;
}

// The model's dictionary: LZW keys (a prefix code and a byte) to codes, in
// an open-addressed table kept from input to input and emptied by a new
// stamp (a hash map of nodes, made and freed for every message, was a sixth
// of a run's time under the sanitizers).
class ModelCodes {
public:
  void Clear() {
    if (++m_stamp == 0) {
      std::fill(m_slots.begin(), m_slots.end(), Slot());
      m_stamp = 1;
    }
  }
  // The code of the key; -1 when it has none.
  int32_t Find(uint32_t key) const {
    for (size_t at = Home(key);; at = (at + 1) & (kSlots - 1)) {
      const Slot& slot = m_slots[at];
      if (slot.stamp != m_stamp) return -1;
      if (slot.key == key) return slot.code;
    }
  }
  // A key that has no code yet (at most kSlots / 2 of them between clears).
  void Add(uint32_t key, int32_t code) {
    size_t at = Home(key);
    while (m_slots[at].stamp == m_stamp) at = (at + 1) & (kSlots - 1);
    m_slots[at] = Slot{m_stamp, key, code};
  }

private:
  struct Slot {
    uint32_t stamp = 0;
    uint32_t key = 0;
    int32_t code = 0;
  };
  // Twice the codes one dictionary gives out (16,127 at width 14).
  static constexpr size_t kSlots = size_t{1} << 15;
  static size_t Home(uint32_t key) { return (key * 2654435761u) >> 17; }

  std::vector<Slot> m_slots = std::vector<Slot>(kSlots);
  uint32_t m_stamp = 1;
};

// Whether the width-14 probe finds a slot for every entry of the text's
// dictionary. A key is placed on the first free slot of its cycle (from
// h = (c << 6) ^ prefix in steps of T - h, or 1 for h = 0) and found again
// on the same cycle before any free slot, so a map stands for the lookups;
// packing fails at the first new key whose cycle has no free slot. The
// dictionary empties once code 16383 is given out.
bool ProbeFindsRoom(const std::string& text) {
  constexpr int32_t kSlots = 26491;
  constexpr int32_t kLastCode = (1 << 14) - 1;
  static ModelCodes codes;
  codes.Clear();
  std::vector<bool> taken(kSlots);
  int32_t nextCode = 257;
  auto freeSlot = [&](int32_t prefix, uint8_t c) {
    int32_t h = (static_cast<int32_t>(c) << 6) ^ prefix;
    const int32_t step = h == 0 ? 1 : kSlots - h;
    for (int32_t probes = 0; probes < kSlots; ++probes) {
      if (!taken[static_cast<size_t>(h)]) return h;
      h = (h - step + kSlots) % kSlots;
    }
    return -1;
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t next = 0;
  int32_t prefix = next < text.size() ? bytes[next++] : 256;
  for (;;) {
    if (nextCode > kLastCode) {
      codes.Clear();
      taken.assign(kSlots, false);
      nextCode = 257;
      prefix = next < text.size() ? bytes[next++] : 256;
    }
    if (next >= text.size()) {
      return true;
    }
    const uint8_t c = bytes[next++];
    const uint32_t key = static_cast<uint32_t>(prefix) << 8 | c;
    const int32_t found = codes.Find(key);
    if (found >= 0) {
      prefix = found;
      continue;
    }
    const int32_t slot = freeSlot(prefix, c);
    if (slot < 0) {
      return false;
    }
    taken[static_cast<size_t>(slot)] = true;
    codes.Add(key, nextCode++);
    prefix = c;
  }
}

struct Packed {
  int result = -1;
  std::string bytes;
};

Packed Pack(CQorvLZW& packer, const std::string& text, int bits, int32_t mode) {
  packer.SetKey(reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1);
  packer.SetMaxBits(bits);
  CQorvStream in;
  CQorvStream out;
  Fill(in, text);
  Packed packed;
  packed.result = packer.Compress(&in, &out, mode, nullptr);
  packed.bytes = Content(out);
  return packed;
}

// One message through the kept packer and fresh ones. Before the first
// message the kept packer has done nothing: it is a fresh one itself and
// packs the other mode too (each fresh packer sets up its tables, a third
// of a megabyte or more, which was most of a short message's time). The
// other mode is packed at width 14 only, where packing may fail.
void CheckMessage(CQorvLZW& kept, const std::string& text, int bits, int32_t mode, bool first) {
  const Packed packed = Pack(kept, text, bits, mode);
  std::unique_ptr<CQorvLZW> fresh;
  if (!first) {
    fresh = std::make_unique<CQorvLZW>();
    const Packed again = Pack(*fresh, text, bits, mode);
    QorvFuzz::Expect(packed.result == again.result && packed.bytes == again.bytes,
                     "a kept packer packs as a fresh one");
  }
  // Only width 14 can fail: at the others each mode is held to packing
  // when the input asks for it (below).
  if (bits == 14) {
    QorvFuzz::Expect(Pack(first ? kept : *fresh, text, bits, mode == 1 ? 0 : 1).result ==
                         packed.result,
                     "modes 0 and 1 pack or fail alike");
  }
  if (bits == 14) {
    QorvFuzz::Expect((packed.result == kQorvLzwOk) == ProbeFindsRoom(text),
                     "width 14 fails exactly where its probe finds no room");
  }
  if (packed.result != kQorvLzwOk) {
    QorvFuzz::Expect(bits == 14, "only width 14 can fail to pack");
    QorvFuzz::Expect(packed.result == kQorvLzwBadData, "a full probe cycle is told as bad data");
    return;
  }
  QorvLzwHeader header;
  QorvFuzz::Expect(packed.bytes.size() >= kQorvLzwHeaderSize &&
                       QorvLzwReadHeader(reinterpret_cast<const uint8_t*>(packed.bytes.data()),
                                         header),
                   "a packed stream has its header");
  QorvFuzz::Expect(header.maxBits == bits && header.mode == mode &&
                       header.unpackedLength == static_cast<int64_t>(text.size()),
                   "the header tells the width, mode and length");

  CQorvStream in;
  CQorvStream out;
  Fill(in, packed.bytes);
  QorvFuzz::Expect(kept.Expand(&in, &out, nullptr) == kQorvLzwOk, "what packed unpacks");
  QorvFuzz::Expect(Content(out) == text, "what packed unpacks unchanged");

  int32_t length = -1;
  void* block = QorvExpandBuffer(packed.bytes.data(), static_cast<int32_t>(packed.bytes.size()),
                                 &length, kKey, sizeof kKey - 1, nullptr, 0);
  QorvFuzz::Expect(block != nullptr, "the library unpacks it too");
  QorvFuzz::Expect(static_cast<size_t>(length) == text.size() &&
                       (text.empty() || std::memcmp(block, text.data(), text.size()) == 0),
                   "the library unpacks it unchanged");
  ProcessHeapFree(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static const int kWidths[8] = {14, 14, 14, 14, 9, 12, 13, 15};
  const uint8_t flags = data[0];
  const int bits = kWidths[flags & 7];
  const int32_t mode = (flags & 8) != 0 ? 1 : 0;
  const bool several = (flags & 16) != 0;
  const int stretch = (flags >> 5) & 3;

  std::vector<std::string> messages;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (several) {
    size_t start = 0;
    for (size_t cut; messages.size() < 7 && (cut = rest.find('\xFF', start)) != std::string::npos;
         start = cut + 1) {
      messages.push_back(rest.substr(start, cut - start));
    }
    messages.push_back(rest.substr(start));
  } else {
    messages.push_back(rest);
  }
  CQorvLZW kept;
  for (size_t i = 0; i < messages.size(); ++i) {
    CheckMessage(kept, Stretch(messages[i], i == 0 ? stretch : stretch & 1),
                 i % 2 == 0 ? bits : 13, mode, i == 0);
  }
  return 0;
}
