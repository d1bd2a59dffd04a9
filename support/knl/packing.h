// The packer in the forms the kernel library exports: over the caller's
// streams, and over plain buffers with the result on the process heap.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

// The key stream gives the key bytes (its data and size; no data, no key
// bytes). True exactly when packing succeeded; false for a null stream.
bool QorvCompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                        const int32_t* cancel, int32_t mode);
// maxLength: the largest unpacked length accepted; 0 or less takes the
// library's default limit.
bool QorvExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                      const int32_t* cancel, int32_t maxLength);

// Packs length bytes; the result is a process-heap block holding the
// packed bytes and a NUL after them, its size (without the NUL) in
// *outLength. Null, with *outLength 0, on any failure or for null data.
void* QorvCompressBuffer(const void* data, int32_t length, int32_t* outLength, const void* key,
                         int32_t keyLength, const int32_t* cancel, int32_t mode);
void* QorvExpandBuffer(const void* data, int32_t length, int32_t* outLength, const void* key,
                       int32_t keyLength, const int32_t* cancel, int32_t maxLength);
