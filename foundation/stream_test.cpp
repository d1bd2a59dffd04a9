/*
 * Exercises the stream classes declared in stream.h with GoogleTest: growth steps, seek clamping,
 * writes, reads, line reading, code-page conversion, file round trips and the allocator-slot
 * contract. Two helpers read or replace a stream's whole content. CountingStream wraps either
 * stream class to count allocator calls and make them fail, so tests can check that failed growth
 * leaves every field as it was and that a buffer is freed through the class that allocated it.
 * Tests that fake the fields put back the real pointer and capacity before the stream is
 * destroyed. The file tests run inside a temporary folder fixture.
 */
#include "foundation/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// Builds the string from exactly size bytes, so embedded NULs are kept and the unused capacity is
// ignored.
std::string Content(const CQorvStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.data), stream.size);
}

// Clear frees any old buffer first. The explicit count keeps embedded NULs, which a count of -1
// would stop at. Seek rewinds so that reads start at byte 0. An ASSERT inside a void helper
// returns only from the helper, not from the calling test.
void SetContent(CQorvStream& stream, const std::string& bytes) {
  stream.Clear();
  ASSERT_TRUE(stream.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size())));
  ASSERT_TRUE(stream.Seek(0, 0));
}



// Counts the calls of each allocator slot and can make them fail, passing
// everything else on to the slots of the class it stands on.
template <class Base>
class CountingStream : public Base {
public:
  // Records the request size before deciding, so a test can see the size Grow asked for even when
  // fail makes the call return null, as a real failed allocation would.
  void* Realloc(void* block, uint32_t bytes) override {
    ++reallocs;
    lastRequest = bytes;
    return fail ? nullptr : Base::Realloc(block, bytes);
  }
  void* Alloc(uint32_t bytes) override {
    ++allocs;
    lastRequest = bytes;
    return fail ? nullptr : Base::Alloc(bytes);
  }
  // Counts every call, so a second Clear that leaves the count unchanged shows that Clear calls no
  // Free when no buffer is held.
  void Free(void* block) override {
    ++frees;
    Base::Free(block);
  }
  // Clears while this class's counting slots are still the object's own. The release then goes
  // through the counting Free and not only through the base class's slots during base destruction.
  ~CountingStream() override { this->Clear(); }

  // When true, Alloc and Realloc return null without reaching the base allocator; Free is
  // unaffected.
  bool fail = false;
  int allocs = 0;
  int reallocs = 0;
  int frees = 0;
  // Byte count of the latest Alloc or Realloc request.
  uint32_t lastRequest = 0;
};

// Each stream is viewed through a base-class pointer, the way the kernel library sees it.
TEST(StreamTest, NewStreamsHaveNoBufferAndZeroCounts) {
  CQorvStream plain;
  CQorvSerializationStream shared;
  for (const CQorvStream* stream : {static_cast<const CQorvStream*>(&plain),
                                    static_cast<const CQorvStream*>(&shared)}) {
    EXPECT_EQ(stream->data, nullptr);
    EXPECT_EQ(stream->capacity, 0u);
    EXPECT_EQ(stream->size, 0u);
    EXPECT_EQ(stream->position, 0u);
  }
}

// initialCapacity is built by a first Grow; that yields exactly this capacity only because every
// value used is at least 4096.
struct GrowCase {
  uint32_t initialCapacity;  // 0: no buffer yet
  uint32_t extra;
  uint32_t expectedCapacity;
};

// Worked cases. 30000 / 3 = 10000 beats both 4096 and 1, giving 40000. For 4096 + 4097, a third is
// 1365, so the step is 4096; that is still below 4097, so exactly 4097 is added, giving 8193.
TEST(StreamTest, GrowthFollowsTheAmortisedSteps) {
  const GrowCase cases[] = {
      {0, 10, 4096},         // first buffer is at least 4096 bytes
      {0, 5000, 5000},       // or exactly the request when larger
      {0, 0, 4096},
      {12288, 1, 16384},     // a third of 12288 is below 4096
      {30000, 1, 40000},     // a third of the capacity
      {12288, 10000, 22288}, // more than the step: exactly the request
      {4096, 4097, 8193},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initialCapacity << " + " << c.extra);
    CQorvStream stream;
    if (c.initialCapacity) {
      ASSERT_TRUE(stream.Grow(c.initialCapacity));
      ASSERT_EQ(stream.capacity, c.initialCapacity);
    }
    ASSERT_TRUE(stream.Grow(c.extra));
    EXPECT_EQ(stream.capacity, c.expectedCapacity);
    EXPECT_NE(stream.data, nullptr);
  }
}

// Growing an empty stream by 10 takes max(10, 4096), so capacity is 4096 while size and position
// are 10.
TEST(StreamTest, FirstWriteAllocatesOnePage) {
  CQorvStream stream;
  ASSERT_EQ(stream.Write("0123456789", 10), 10u);
  EXPECT_EQ(stream.capacity, 4096u);
  EXPECT_EQ(stream.size, 10u);
  EXPECT_EQ(stream.position, 10u);
}

// The pieces total 13890 bytes. The capacity steps 4096, 8192, 12288, 16384, and each reallocation
// must carry the earlier bytes over.
TEST(StreamTest, AppendsKeepTheContentAcrossGrowth) {
  CQorvStream stream;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(stream.WriteBytes(piece.c_str(), -1));
    expected += piece;
  }
  EXPECT_EQ(Content(stream), expected);
  EXPECT_LE(stream.size, stream.capacity);
}

// The first write makes a 4096-byte buffer. Every later request needs more than 4096 bytes (5000,
// or 4 + 5000), so each one must fail and leave data, capacity, content and position untouched.
TEST(StreamTest, FailedGrowthChangesNothing) {
  CountingStream<CQorvStream> stream;
  ASSERT_TRUE(stream.WriteBytes("kept", -1));
  const uint8_t* data = stream.data;
  stream.fail = true;
  std::string big(5000, 'x');
  EXPECT_FALSE(stream.Grow(5000));
  EXPECT_EQ(stream.Write(big.data(), 5000), 0u);
  EXPECT_FALSE(stream.WriteBytes(big.c_str(), -1));
  EXPECT_EQ(stream.data, data);
  EXPECT_EQ(stream.capacity, 4096u);
  EXPECT_EQ(Content(stream), "kept");
  EXPECT_EQ(stream.position, 4u);
  stream.fail = false;
}

// Grow(100) overflows capacity + extra and is refused before any Realloc. Grow(5) fits, but its
// step is max(5, (UINT32_MAX - 10) / 3), about 1.4 GiB, so the new capacity is cut to UINT32_MAX;
// that is the request Realloc sees and fail refuses. The write wraps position + 16 past 2^32 and
// is refused with no Realloc.
TEST(StreamTest, SumsBeyondThirtyTwoBitsFail) {
  // The counts are faked near the 32-bit limit around a small real buffer;
  // nothing may be copied or allocated then.
  CountingStream<CQorvStream> stream;
  ASSERT_TRUE(stream.Grow(16));
  uint8_t* realData = stream.data;
  const uint32_t realCapacity = stream.capacity;
  stream.capacity = UINT32_MAX - 10;
  stream.size = stream.position = UINT32_MAX - 12;
  stream.fail = true;

  EXPECT_FALSE(stream.Grow(100));  // capacity + extra passes 4 GiB - 1
  EXPECT_EQ(stream.reallocs, 0);
  EXPECT_FALSE(stream.Grow(5));    // fits, but the step is cut at the limit
  EXPECT_EQ(stream.reallocs, 1);
  EXPECT_EQ(stream.lastRequest, UINT32_MAX);
  EXPECT_EQ(stream.Write("0123456789abcdef", 16), 0u);  // position + count wraps
  EXPECT_EQ(stream.reallocs, 1);
  EXPECT_EQ(stream.position, UINT32_MAX - 12);
  EXPECT_EQ(stream.size, UINT32_MAX - 12);

  // The destructor's Clear must see the real 4096-byte buffer, not the faked counts.
  stream.fail = false;
  stream.data = realData;
  stream.capacity = realCapacity;
  stream.size = stream.position = 0;
}

// position is set directly before the seek; expected is the position afterwards, also when the
// seek fails.
struct SeekCase {
  const char* what;
  uint32_t size;
  uint32_t position;
  uint32_t offset;
  int32_t origin;
  bool result;
  uint32_t expected;
};

// Traces: end offset 4 on size 10 gives 10 - 4 - 1 = 5. Current 5 plus UINT32_MAX wraps to 4.
// Current 0 plus UINT32_MAX gives UINT32_MAX, which is past the size and so becomes 10. End offset
// 10 gives 10 - 10 - 1, which wraps and becomes 10. On an empty stream every result clamps to 0.
TEST(StreamTest, SeekTable) {
  const SeekCase cases[] = {
      {"from start", 10, 7, 3, 0, true, 3},
      {"from start past the end", 10, 0, 11, 0, true, 10},
      {"current +5 at size-2 stops at size", 10, 8, 5, 1, true, 10},
      {"current +2", 10, 3, 2, 1, true, 5},
      {"current -1 as a wrapped offset", 10, 5, UINT32_MAX, 1, true, 4},
      {"current below 0 wraps to size", 10, 0, UINT32_MAX, 1, true, 10},
      {"end offset 0 is the last byte", 10, 0, 0, 2, true, 9},
      {"end offset 4", 10, 0, 4, 2, true, 5},
      {"end offset size wraps to size", 10, 3, 10, 2, true, 10},
      {"empty, start", 0, 0, 5, 0, true, 0},
      {"empty, current", 0, 0, 5, 1, true, 0},
      {"empty, end 0", 0, 0, 0, 2, true, 0},
      {"empty, end 5", 0, 0, 5, 2, true, 0},
      {"unknown origin", 10, 6, 1, 3, false, 6},
      {"negative origin", 10, 6, 1, -1, false, 6},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.what);
    CQorvStream stream;
    SetContent(stream, std::string(c.size, 'z'));
    stream.position = c.position;
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.result);
    EXPECT_EQ(stream.position, c.expected);
  }
}

// Writing at 2 overwrites in place. Writing 3 bytes at 8 reaches 11, so the size becomes max(10,
// 11).
TEST(StreamTest, WriteBeforeTheEndOverwritesAndKeepsTheSize) {
  CQorvStream stream;
  SetContent(stream, "0123456789");
  ASSERT_TRUE(stream.Seek(2, 0));
  ASSERT_EQ(stream.Write("ab", 2), 2u);
  EXPECT_EQ(Content(stream), "01ab456789");
  EXPECT_EQ(stream.position, 4u);
  ASSERT_TRUE(stream.Seek(8, 0));
  ASSERT_EQ(stream.Write("XYZ", 3), 3u);  // runs past the end
  EXPECT_EQ(Content(stream), "01ab4567XYZ");
  EXPECT_EQ(stream.size, 11u);
  EXPECT_LE(stream.size, stream.capacity);
}

// The source is the stream's own buffer. 4000 + 4000 bytes exceed the 4096 capacity, so growth can
// move the buffer during the write, yet the expected result is the original bytes twice.
TEST(StreamTest, WriteOfItsOwnBytesSurvivesGrowth) {
  CQorvStream stream;
  const std::string start(4000, 'q');
  SetContent(stream, start);
  stream.position = stream.size;
  ASSERT_EQ(stream.Write(stream.data, stream.size), 4000u);  // needs a new buffer
  EXPECT_EQ(Content(stream), start + start);
}

struct WriteBytesCase {
  const char* what;
  const char* bytes;
  int32_t count;
  bool result;
  std::string written;
};

// -1 stops at the NUL and 5 carries it. A null pointer fails even with a count. -2 is neither -1
// nor a count and writes nothing.
TEST(StreamTest, WriteBytesTable) {
  const WriteBytesCase cases[] = {
      {"up to the NUL", "abc\0def", -1, true, "abc"},
      {"counted, NUL kept", "abc\0def", 5, true, std::string("abc\0d", 5)},
      {"nothing", "abc", 0, true, ""},
      {"null bytes", nullptr, 3, false, ""},
      {"bad count", "abc", -2, false, ""},
  };
  for (const WriteBytesCase& c : cases) {
    SCOPED_TRACE(c.what);
    CQorvStream stream;
    EXPECT_EQ(stream.WriteBytes(c.bytes, c.count), c.result);
    EXPECT_EQ(Content(stream), c.written);
  }
}

// The three characters take 2 bytes each in UTF-16 little-endian and 1 + 2 + 3 bytes in UTF-8. A
// count of 2 converts only the first two units, and -1 stops at the terminator. The ANSI case uses
// only ASCII, so its bytes do not depend on the code page.
TEST(StreamTest, TextWritersWriteTheirEncodings) {
  const std::u16string text = u"a\u00E9\u20AC";  // a, e acute, euro
  CQorvStream wide, utf8, ansi, counted;
  ASSERT_TRUE(wide.WriteString(text));
  EXPECT_EQ(Content(wide), std::string("a\0\xE9\0\xAC\x20", 6));
  ASSERT_TRUE(utf8.WriteStringAsUtf8(text));
  EXPECT_EQ(Content(utf8), "a\xC3\xA9\xE2\x82\xAC");
  ASSERT_TRUE(counted.WriteWideAsUtf8(text.c_str(), 2));
  ASSERT_TRUE(counted.WriteWide(u"xy", -1));
  EXPECT_EQ(Content(counted), std::string("a\xC3\xA9x\0y\0", 7));
  ASSERT_TRUE(ansi.WriteStringAsAnsi(u"plain"));
  EXPECT_EQ(Content(ansi), "plain");
  EXPECT_FALSE(ansi.WriteWide(nullptr, 1));
  EXPECT_FALSE(ansi.WriteWideAsUtf8(nullptr, -1));
  EXPECT_FALSE(ansi.WriteWideAsAnsi(nullptr, -1));
}

// The source position 2 is ignored: the whole 6 bytes are copied, the target's position ends at 6,
// and the source position stays 2.
TEST(StreamTest, AssignCopiesTheWholeContent) {
  CQorvStream source, target;
  SetContent(source, std::string("he\0llo", 6));
  source.position = 2;
  SetContent(target, "old content that goes");
  ASSERT_TRUE(target.Assign(source));
  EXPECT_EQ(Content(target), std::string("he\0llo", 6));
  EXPECT_EQ(target.position, 6u);
  EXPECT_EQ(source.position, 2u);

  // Assigning an empty stream leaves no buffer at all, because writing 0 bytes after Clear
  // allocates nothing.
  CQorvStream empty;
  ASSERT_TRUE(target.Assign(empty));
  EXPECT_EQ(target.size, 0u);
  EXPECT_EQ(target.data, nullptr);

  // Self-assignment must keep the content even though Assign begins with Clear.
  ASSERT_TRUE(source.Assign(source));
  EXPECT_EQ(Content(source), std::string("he\0llo", 6));
}

// Each Read copies min(count, size - position): 4, then 2, then 0 at the end, where the position
// stays at 6.
TEST(StreamTest, ReadCopiesUpToTheEnd) {
  CQorvStream stream;
  SetContent(stream, "abcdef");
  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(stream.Read(buffer, 4), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(stream.Read(buffer, 4), 0u);
  EXPECT_EQ(stream.position, 6u);
}

// lines lists the expected results in order; one more call after them must report the end.
struct ReadLineCase {
  const char* what;
  std::string content;
  bool stopAtNul;
  int32_t maxBytes;
  std::vector<std::u16string> lines;
};

// LF then CR gives two ends because only a CR takes a following LF. At maxBytes 8, 7 bytes fit:
// "abcdef\r" fits and its LF is consumed too, but "abcdefg" fills the line and leaves its CR to
// end an empty line. maxBytes 5 splits lines into 4-byte pieces. Without stopping at NUL, "ab\0cd"
// decodes as little-endian pairs 0x6261 and 0x6300, and the odd last byte becomes 0x0064. A mark
// after offset 0 stays as U+FEFF.
TEST(StreamTest, ReadLineTable) {
  const ReadLineCase cases[] = {
      {"CR LF", "ab\r\ncd", true, 8192, {u"ab", u"cd"}},
      {"lone CR", "a\rb", true, 8192, {u"a", u"b"}},
      {"LF then CR is two ends", "a\n\rb", true, 8192, {u"a", u"", u"b"}},
      {"final line end", "a\n", true, 8192, {u"a"}},
      {"mark at the start", "\xEF\xBB\xBFx=1\n", true, 8192, {u"x=1"}},
      {"mark alone", "\xEF\xBB\xBF", true, 8192, {u""}},
      {"mark later", "a\n\xEF\xBB\xBF" "b", true, 8192, {u"a", u"\uFEFFb"}},
      {"UTF-8", "gr\xC3\xBC\xC3\x9F\n\xE4\xBD\xA0", true, 8192, {u"gr\u00FC\u00DF", u"\u4F60"}},
      {"NUL stops", std::string("ab\0cd\n", 6), true, 8192, {u"ab", u"cd"}},
      {"NUL without stop: UTF-16 units", std::string("ab\0cd\n", 6), false, 8192,
       {std::u16string{0x6261, 0x6300, 0x0064}}},
      {"CR at the limit takes its LF", "abcdef\r\nxy", true, 8, {u"abcdef", u"xy"}},
      {"CR at the limit without LF", "abcdefg\r", true, 8, {u"abcdefg", u""}},
      {"limit splits a line", "abcdefghij\n", true, 5, {u"abcd", u"efgh", u"ij"}},
  };
  for (const ReadLineCase& c : cases) {
    SCOPED_TRACE(c.what);
    CQorvStream stream;
    SetContent(stream, c.content);
    std::u16string line;
    for (const std::u16string& expected : c.lines) {
      ASSERT_TRUE(stream.ReadLine(c.stopAtNul, line, c.maxBytes));
      EXPECT_EQ(line, expected);
    }
    // The preset text shows that the failing call at the end empties the output rather than
    // leaving it alone.
    line = u"stale";
    EXPECT_FALSE(stream.ReadLine(c.stopAtNul, line, c.maxBytes));
    EXPECT_EQ(line, u"");
    EXPECT_EQ(stream.position, stream.size);
  }
}

// The ASCII units have zero high bytes, so the line holds NULs and is decoded as UTF-16. The line
// ends at the CR byte after 50 bytes, an even count, so all 25 units decode whole.
TEST(StreamTest, ReadLineOfUtf16TextGivesTheFirstLine) {
  const std::u16string text = u"<?xml encoding=\"UTF-16\"?>\r\n<a/>";
  CQorvStream stream;
  SetContent(stream, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
  std::u16string line;
  ASSERT_TRUE(stream.ReadLine(false, line, 8192));
  EXPECT_EQ(line, u"<?xml encoding=\"UTF-16\"?>");
}

// A limit of 8192 allows 8191 bytes; the remaining 10000 - 8191 = 1809 come back as the second
// piece.
TEST(StreamTest, LongLineComesBackInPieces) {
  CQorvStream stream;
  SetContent(stream, std::string(10000, 'w'));
  std::u16string line;
  ASSERT_TRUE(stream.ReadLine(true, line, 8192));
  EXPECT_EQ(line.size(), 8191u);
  ASSERT_TRUE(stream.ReadLine(true, line, 8192));
  EXPECT_EQ(line.size(), 1809u);
  EXPECT_FALSE(stream.ReadLine(true, line, 8192));
}

// Limits of 1 or less leave no room for a byte, so the position could never move. Each call must
// fail with an empty output and the position still 0.
TEST(StreamTest, ReadLineRefusesLimitsThatCannotAdvance) {
  for (int32_t maxBytes : {0, 1, -1, INT32_MIN}) {
    SCOPED_TRACE(maxBytes);
    CQorvStream stream;
    SetContent(stream, "abc\n");
    std::u16string line = u"stale";
    EXPECT_FALSE(stream.ReadLine(true, line, maxBytes));
    EXPECT_EQ(line, u"");
    EXPECT_EQ(stream.position, 0u);
  }
}

TEST(StreamTest, ReadLineBytesFitsItsDestinationAtTheLimit) {
  // The destination is exactly maxBytes + 1 bytes on the heap, so the
  // address sanitizer sees any byte written past it. A CR taken as the last
  // byte within the limit pulls its LF in as one more byte.
  const uint32_t maxBytes = 8;
  CQorvStream stream;
  SetContent(stream, "abcdef\r\nz");
  char* destination = static_cast<char*>(std::malloc(maxBytes + 1));
  bool holdsNul = true;
  uint32_t consumed = 0;
  ASSERT_TRUE(stream.ReadLineBytes(true, destination, holdsNul, consumed, maxBytes));
  // Eight bytes are consumed: six kept, the CR and its LF. Each of the two line-end bytes becomes
  // a NUL, plus the final NUL, which is 9 bytes, exactly maxBytes + 1.
  EXPECT_EQ(consumed, 8u);
  EXPECT_FALSE(holdsNul);
  EXPECT_EQ(std::string(destination, 9), std::string("abcdef\0\0\0", 9));
  EXPECT_EQ(stream.position, 8u);

  // The lone "z" consumes one byte and is followed only by the final NUL.
  ASSERT_TRUE(stream.ReadLineBytes(false, destination, holdsNul, consumed, maxBytes));
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(std::string(destination, 2), std::string("z\0", 2));

  // At the end, the call fails with the destination emptied and nothing consumed.
  EXPECT_FALSE(stream.ReadLineBytes(true, destination, holdsNul, consumed, maxBytes));
  EXPECT_EQ(destination[0], 0);
  EXPECT_EQ(consumed, 0u);
  std::free(destination);
}

// Without stopping, "a\0b\n" consumes 4 bytes, keeps and reports its NUL, and ends with NULs for
// the LF and the terminator. With stopping, "c\0" ends at its NUL, which is still reported. "d"
// alone holds none.
TEST(StreamTest, ReadLineBytesReportsNuls) {
  CQorvStream stream;
  SetContent(stream, std::string("a\0b\nc\0d", 7));
  char destination[16];
  bool holdsNul = false;
  uint32_t consumed = 0;
  ASSERT_TRUE(stream.ReadLineBytes(false, destination, holdsNul, consumed, 15));
  EXPECT_TRUE(holdsNul);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(std::string(destination, 5), std::string("a\0b\0\0", 5));
  ASSERT_TRUE(stream.ReadLineBytes(true, destination, holdsNul, consumed, 15));
  EXPECT_TRUE(holdsNul);
  EXPECT_EQ(consumed, 2u);  // the NUL ends the line
  ASSERT_TRUE(stream.ReadLineBytes(true, destination, holdsNul, consumed, 15));
  EXPECT_FALSE(holdsNul);
  EXPECT_EQ(std::string(destination, 2), std::string("d\0", 2));
}

// 1 + 2 + 3 UTF-8 bytes become 3 units of 2 bytes, so the size stays 6 by coincidence. Both
// conversions leave the position at the end.
TEST(StreamTest, ConvertToWideAndBack) {
  CQorvStream stream;
  SetContent(stream, "a\xC3\xA9\xE4\xBD\xA0");  // three characters in 6 bytes
  ASSERT_TRUE(stream.ConvertToWide(CQorvStrings::CP_UTF8));
  EXPECT_EQ(stream.size, 6u);
  EXPECT_EQ(stream.position, 6u);
  EXPECT_EQ(Content(stream), std::string("a\0\xE9\0\x60\x4F", 6));
  ASSERT_TRUE(stream.ConvertFromWide(CQorvStrings::CP_UTF8));
  EXPECT_EQ(Content(stream), "a\xC3\xA9\xE4\xBD\xA0");
  EXPECT_EQ(stream.position, stream.size);

  CQorvStream empty;
  EXPECT_TRUE(empty.ConvertToWide(CQorvStrings::CP_UTF8));
  EXPECT_EQ(empty.size, 0u);
  EXPECT_TRUE(empty.ConvertFromWide(CQorvStrings::CP_UTF8));
  EXPECT_EQ(empty.size, 0u);
}

// 4096 one-byte characters need 8192 bytes as UTF-16. With allocation refused, the conversion
// fails and the UTF-8 bytes stay as they were.
TEST(StreamTest, ConvertKeepsTheContentWhenTheBufferCannotGrow) {
  CountingStream<CQorvStream> stream;
  const std::string text(4096, 'k');
  SetContent(stream, text);
  ASSERT_EQ(stream.capacity, 4096u);
  stream.fail = true;
  EXPECT_FALSE(stream.ConvertToWide(CQorvStrings::CP_UTF8));  // needs 8192 bytes
  EXPECT_EQ(Content(stream), text);
  stream.fail = false;
}

// An empty stream decodes to empty text successfully. The position 3 is ignored because the whole
// content is decoded.
TEST(StreamTest, GetUtf8TextDecodesTheWholeContent) {
  CQorvStream stream;
  std::u16string text = u"stale";
  ASSERT_TRUE(stream.GetUtf8Text(text));
  EXPECT_EQ(text, u"");
  SetContent(stream, "x\xE2\x82\xACy");
  stream.position = 3;
  ASSERT_TRUE(stream.GetUtf8Text(text));
  EXPECT_EQ(text, u"x\u20ACy");
}

class StreamFileTest : public testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running when the folder could not be made.
  void SetUp() override { ASSERT_TRUE(folder.IsValid()); }
  TestTempFolder folder;
};

// i * 7 cut to char cycles through all byte values, including NUL. Saving leaves the position at
// 5; loading leaves it at the size.
TEST_F(StreamFileTest, SaveAndLoadRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i * 7);
  CQorvStream out;
  SetContent(out, bytes);
  out.position = 5;
  ASSERT_TRUE(out.SaveToFile(folder.Text("data.bin")));
  EXPECT_EQ(out.position, 5u);
  EXPECT_EQ(ReadFileBytes(folder.Bytes("data.bin")), bytes);

  CQorvSerializationStream in;
  ASSERT_TRUE(in.LoadFromFile(folder.Text("data.bin")));
  EXPECT_EQ(Content(in), bytes);
  EXPECT_EQ(in.position, in.size);
}

// The path joins folders with backslashes, and it must still reach the file at sub/a.txt.
TEST_F(StreamFileTest, PathsWithBackslashesReachTheFile) {
  ASSERT_EQ(mkdir(folder.Bytes("sub").c_str(), 0755), 0);
  WriteFileBytes(folder.Bytes("sub/a.txt"), "hello");
  CQorvStream stream;
  ASSERT_TRUE(stream.LoadFromFile(FromUtf8(folder.Path()) + u"\\sub\\a.txt"));
  EXPECT_EQ(Content(stream), "hello");
}

// Even an empty file leaves a 4096-byte buffer with size and position 0.
TEST_F(StreamFileTest, EmptyFileLoadsWithOnePage) {
  WriteFileBytes(folder.Bytes("empty"), "");
  CQorvStream stream;
  ASSERT_TRUE(stream.LoadFromFile(folder.Text("empty")));
  EXPECT_EQ(stream.size, 0u);
  EXPECT_EQ(stream.position, 0u);
  EXPECT_EQ(stream.capacity, 4096u);
  EXPECT_NE(stream.data, nullptr);
}

// A missing file and a folder both fail, and the earlier content is gone: no buffer, zero counts.
TEST_F(StreamFileTest, FailedLoadsLeaveAnEmptyStream) {
  const std::u16string paths[] = {folder.Text("missing"), FromUtf8(folder.Path())};
  for (const std::u16string& path : paths) {
    SCOPED_TRACE(ToUtf8(path));
    CQorvStream stream;
    SetContent(stream, "previous");
    EXPECT_FALSE(stream.LoadFromFile(path));
    EXPECT_EQ(stream.data, nullptr);
    EXPECT_EQ(stream.size, 0u);
    EXPECT_EQ(stream.capacity, 0u);
  }
}

// Saving an empty stream truncates an existing file; saving into a missing folder fails.
TEST_F(StreamFileTest, SaveOfAnEmptyStreamMakesAnEmptyFile) {
  WriteFileBytes(folder.Bytes("was-full"), "old bytes");
  CQorvStream stream;
  ASSERT_TRUE(stream.SaveToFile(folder.Text("was-full")));
  EXPECT_EQ(ReadFileBytes(folder.Bytes("was-full")), "");
  EXPECT_FALSE(stream.SaveToFile(folder.Text("no-such-folder/file")));
}

// One Alloc for the first write, one Realloc for the Grow and no Free happen through a base-class
// reference; Clear then frees once through the counting slot.
TEST(StreamTest, SerializationStreamGrownThroughTheBaseIsClearedOnItsOwnHeap) {
  // The kernel library sees only a CQorvStream and grows it through the
  // object's slots; the program's Clear must free through the same class.
  CountingStream<CQorvSerializationStream> stream;
  CQorvStream& seenByLibrary = stream;
  ASSERT_TRUE(seenByLibrary.WriteBytes(std::string(5000, 'p').c_str(), -1));
  ASSERT_TRUE(seenByLibrary.Grow(100000));
  EXPECT_EQ(stream.allocs, 1);
  EXPECT_EQ(stream.reallocs, 1);
  EXPECT_EQ(stream.frees, 0);
  stream.Clear();
  EXPECT_EQ(stream.frees, 1);
  EXPECT_EQ(stream.data, nullptr);
  EXPECT_EQ(stream.capacity, 0u);
  stream.Clear();
  EXPECT_EQ(stream.frees, 1);  // nothing held, nothing freed
}

// delete through the base pointer runs the derived destructor, because the base destructor is
// virtual.
TEST(StreamTest, DestroyingThroughTheBaseReleasesTheBuffer) {
  // The leak checker of the test build reports a buffer left behind.
  CQorvStream* stream = new CQorvSerializationStream;
  ASSERT_TRUE(stream->WriteBytes("shared", -1));
  EXPECT_EQ(stream->size, 6u);
  delete stream;
}

}  // namespace

// A view reads the caller's bytes in place; a write that needs more room
// than they hold fails with nothing changed, and neither Clear nor the
// end of the view frees them (the sanitizer build would report it).
TEST(StreamTest, ViewReadsTheCallersBytesAndNeverFreesThem) {
  char bytes[] = "abcdef";
  {
    // Capacity and size are both 6. Seek(0, 2) puts the position at 5, the last byte, so writing 3
    // bytes needs 8. Growth reaches the view's Realloc, which refuses, so Write returns 0.
    CQorvStreamView view(bytes, 6);
    EXPECT_EQ(view.data, reinterpret_cast<uint8_t*>(bytes));
    EXPECT_EQ(view.size, 6u);
    char read[4] = {};
    EXPECT_EQ(view.Read(read, 3), 3u);
    EXPECT_STREQ(read, "abc");
    view.Seek(0, 2);
    EXPECT_EQ(view.Write("XYZ", 3), 0u);  // would need room beyond the bytes
    EXPECT_EQ(view.size, 6u);
    EXPECT_EQ(view.data, reinterpret_cast<uint8_t*>(bytes));
  }
  EXPECT_STREQ(bytes, "abcdef");
  // Null bytes give capacity and size 0 whatever the length; Clear then has nothing to free.
  CQorvStreamView none(nullptr, 5);
  EXPECT_EQ(none.size, 0u);
  none.Clear();
  EXPECT_EQ(none.data, nullptr);
}
