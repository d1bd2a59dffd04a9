// Base64 over the caller's streams and over files.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

// Encodes the whole input (from byte 0) into the output, which is cleared
// first through its Clear slot; read in 57-byte blocks, so the text is what
// one encoding of the whole input gives. False when cancelled, when a
// stream is null or when the output takes fewer bytes than offered.
bool QorvBase64EncodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel);
// Decodes the input piece by piece: each piece is the bytes up to a line end
// (CR, LF, CR LF or NUL) or 256 bytes, decoded on its own.
bool QorvBase64DecodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel);

// Encodes a file into a new or overwritten file; the output holds exactly
// what the buffer encoder gives for the whole input.
bool QorvBase64EncodeFile(const char16_t* inputPath, const char16_t* outputPath);
// Reads a text file line by line (a byte-order mark selects UTF-8, UTF-16LE
// or UTF-16BE; otherwise the bytes are taken as they are), decodes each
// non-empty line on its own and appends the bytes to the output file.
bool QorvBase64DecodeFile(const char16_t* inputPath, const char16_t* outputPath);

// The MD5 hex digest of a file's bytes; out is the empty text first and
// stays so when the file cannot be opened or read.
bool QorvMd5File(const char16_t* path, char out[33]);
