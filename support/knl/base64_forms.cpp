#include "support/knl/base64_forms.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/codepage.h"
#include "foundation/files.h"
#include "foundation/locks.h"
#include "support/knl/base64.h"
#include "support/knl/md5.h"

namespace {

constexpr uint32_t kEncodeBlock = 57;     // bytes of one 76-character line
constexpr uint32_t kDecodePiece = 256;    // bytes of one stream piece
constexpr size_t kFileDecodeBlock = 1000; // bytes of the file decoder's work block
constexpr size_t kMd5ReadBlock = 1024;

bool IsCancelled(const int32_t* cancel) {
  return cancel != nullptr && IntLockGet(const_cast<volatile int32_t*>(cancel)) != 0;
}

// Opens a file named by a UTF-16 path.
FILE* OpenFile(const char16_t* path, const char* mode) {
  if (path == nullptr || *path == 0) {
    return nullptr;
  }
  std::string native = ToNativePathBytes(std::u16string(path));
  if (std::string(mode).find('r') != std::string::npos && !CheckFileExists(std::u16string(path))) {
    return nullptr;  // folders open for reading on Linux; they are no input files
  }
  return std::fopen(native.c_str(), mode);
}

// The input opened for reading and the output created (or truncated); on
// failure nothing stays open.
bool OpenFilePair(const char16_t* inputPath, const char16_t* outputPath, FILE*& in, FILE*& out) {
  in = OpenFile(inputPath, "rb");
  if (in == nullptr) {
    return false;
  }
  out = OpenFile(outputPath, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  return true;
}

// Closes both; true when everything was read and written.
bool CloseFilePair(FILE* in, FILE* out, bool ok) {
  ok = ok && !std::ferror(in);
  std::fclose(in);
  return std::fclose(out) == 0 && ok;
}

// Lines of a text file in the encoding its byte-order mark gives, handed
// over as bytes: UTF-8 and BOM-less files as they are, UTF-16 converted to
// UTF-8 (the system's ANSI code page).
class CTextLineReader {
public:
  explicit CTextLineReader(FILE* file) : m_file(file) {
    uint8_t bom[3];
    size_t got = std::fread(bom, 1, 3, file);
    if (got >= 2 && bom[0] == 0xFF && bom[1] == 0xFE) {
      m_units = 1;
      Unread(bom + 2, got - 2);
    } else if (got >= 2 && bom[0] == 0xFE && bom[1] == 0xFF) {
      m_units = 2;
      Unread(bom + 2, got - 2);
    } else if (got == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
      m_units = 0;
    } else {
      Unread(bom, got);
    }
  }

  // The next line without its line end; false at the end of the file.
  bool ReadLine(std::string& line) {
    line.clear();
    if (m_units == 0) {
      return ReadUnitsOfLine([&line](int unit) { line.push_back(static_cast<char>(unit)); });
    }
    std::u16string wide;
    if (!ReadUnitsOfLine([&wide](int unit) { wide.push_back(static_cast<char16_t>(unit)); })) {
      return false;
    }
    QorvCodePage::EncodeUtf8(wide.data(), wide.size(), line);
    return true;
  }

private:
  void Unread(const uint8_t* bytes, size_t count) { m_held.assign(bytes, bytes + count); }

  int NextByte() {
    if (m_heldIndex < m_held.size()) {
      return static_cast<uint8_t>(m_held[m_heldIndex++]);
    }
    return std::fgetc(m_file);
  }

  // A byte, or a UTF-16 code unit in the file's byte order; EOF at the end.
  int NextUnit() {
    int a = NextByte();
    if (m_units == 0 || a == EOF) {
      return a;
    }
    int b = NextByte();
    if (b == EOF) {
      return EOF;
    }
    return m_units == 1 ? (a | (b << 8)) : ((a << 8) | b);
  }

  int TakeUnit() {
    if (m_pendingUnit != kNone) {
      int unit = m_pendingUnit;
      m_pendingUnit = kNone;
      return unit;
    }
    return NextUnit();
  }

  // Hands the units of the next line to append; CR, LF and CR LF end it.
  template <typename TAppend>
  bool ReadUnitsOfLine(TAppend append) {
    int unit = TakeUnit();
    if (unit == EOF) {
      return false;
    }
    while (unit != EOF && unit != '\n') {
      if (unit == '\r') {
        int after = NextUnit();
        if (after != '\n') {
          m_pendingUnit = after;
        }
        break;
      }
      append(unit);
      unit = TakeUnit();
    }
    return true;
  }

  static constexpr int kNone = -2;
  FILE* m_file;
  int m_units = 0;  // 0 bytes, 1 UTF-16LE, 2 UTF-16BE
  std::string m_held;
  size_t m_heldIndex = 0;
  int m_pendingUnit = kNone;
};

}  // namespace

bool QorvBase64EncodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) {
  if (input == nullptr || output == nullptr) {
    return false;
  }
  input->Seek(0, 0);
  output->Clear();
  uint8_t block[kEncodeBlock];
  char text[80];
  for (;;) {
    if (IsCancelled(cancel)) {
      return false;
    }
    uint32_t got = input->Read(block, kEncodeBlock);
    uint32_t length = static_cast<uint32_t>(Base64EncodeBlock(block, got, text));
    if (length > 0 && output->Write(text, length) != length) {
      return false;
    }
    if (got < kEncodeBlock) {
      return true;
    }
  }
}

bool QorvBase64DecodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) {
  if (input == nullptr || output == nullptr) {
    return false;
  }
  input->Seek(0, 0);
  output->Clear();
  // A piece is at most 256 bytes plus the LF of a CR LF pair, and a NUL.
  char piece[kDecodePiece + 2];
  uint8_t bytes[kDecodePiece / 4 * 3 + 3];
  for (;;) {
    if (IsCancelled(cancel)) {
      return false;
    }
    bool holdsNul = false;
    uint32_t consumed = 0;
    // ReadLineBytes takes at most maxBytes - 1 bytes: 257 gives 256-byte
    // pieces, a whole number of 4-character groups.
    if (!input->ReadLineBytes(true, piece, holdsNul, consumed, kDecodePiece + 1)) {
      return true;
    }
    uint32_t length = static_cast<uint32_t>(Base64DecodeBlock(piece, consumed, bytes));
    if (length > 0 && output->Write(bytes, length) != length) {
      return false;
    }
  }
}

bool QorvBase64EncodeFile(const char16_t* inputPath, const char16_t* outputPath) {
  FILE* in = nullptr;
  FILE* out = nullptr;
  if (!OpenFilePair(inputPath, outputPath, in, out)) {
    return false;
  }
  uint8_t block[kEncodeBlock];
  char text[80];
  bool ok = true;
  size_t got;
  while (ok && (got = std::fread(block, 1, kEncodeBlock, in)) > 0) {
    size_t length = Base64EncodeBlock(block, got, text);
    ok = std::fwrite(text, 1, length, out) == length;
  }
  return CloseFilePair(in, out, ok);
}

bool QorvBase64DecodeFile(const char16_t* inputPath, const char16_t* outputPath) {
  FILE* in = nullptr;
  FILE* out = nullptr;
  if (!OpenFilePair(inputPath, outputPath, in, out)) {
    return false;
  }
  // A line longer than the work block takes is decoded in several parts;
  // the decoder's state carries over, so the line still decodes as one.
  constexpr size_t kTextPart = kFileDecodeBlock / 3 * 4;
  uint8_t block[kFileDecodeBlock + 3];
  CTextLineReader reader(in);
  std::string line;
  bool ok = true;
  while (ok && reader.ReadLine(line)) {
    if (line.empty()) {
      continue;
    }
    CQorvBase64Decoder decoder;
    for (size_t offset = 0; ok && offset < line.size(); offset += kTextPart) {
      size_t part = std::min(kTextPart, line.size() - offset);
      size_t length = decoder.Feed(line.data() + offset, part, block);
      ok = std::fwrite(block, 1, length, out) == length;
    }
    size_t length = decoder.Finish(block);
    ok = ok && std::fwrite(block, 1, length, out) == length;
  }
  return CloseFilePair(in, out, ok);
}

bool QorvMd5File(const char16_t* path, char out[33]) {
  out[0] = '\0';
  FILE* file = OpenFile(path, "rb");
  if (file == nullptr) {
    return false;
  }
  Md5Context context;
  uint8_t block[kMd5ReadBlock];
  size_t got;
  while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
    context.Update(block, got);
  }
  bool ok = !std::ferror(file);
  std::fclose(file);
  if (ok) {
    context.GetHexText(out);
  }
  return ok;
}
