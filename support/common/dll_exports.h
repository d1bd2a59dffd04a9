// The five entry points that every support library exports and every
// program looks for when it binds one, with a function-pointer type for
// each. Exports use the C calling convention of the platform (the 32-bit
// Windows stdcall has no meaning on x86-64).
#pragma once

#include "support/common/qorv_export.h"

extern "C" {
// 1 when the library is ready (the first call makes its worker), 0 when it
// cannot be made.
typedef int (*PFN_QORDllInit)(void);
// Undoes one successful QORDllInit; the last call destroys the worker.
typedef void (*PFN_QORDllEnd)(void);
typedef void (*PFN_GetDllVersion)(int* major, int* minor);
// NUL-terminated texts owned by the library.
typedef const char* (*PFN_GetDllTitle)(void);
typedef const char* (*PFN_GetDllDescription)(void);
}
