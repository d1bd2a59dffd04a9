// Marks a function as an export of a support library: C linkage, an
// undecorated name and default visibility (everything else in a library is
// hidden). Exports never let an exception out and take no standard-library
// types.
#pragma once

#define QORV_EXPORT extern "C" __attribute__((visibility("default")))
