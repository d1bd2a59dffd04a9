// The contract of a translate plug-in such as Plugwell: two C exports that
// the database server's plug-in manager binds by name.
//
//   Translate(locale, keyword): a new NUL-terminated UTF-16 text for the
//     keyword, or null (an unknown keyword, a null locale, no memory). The
//     locale is the caller's CQorvLocale, read in place and never changed
//     or kept; both modules are built from the one declaration in
//     foundation/locale.h.
//   TranslateFree(text): gives a text returned by Translate back to the
//     plug-in's own heap; null is ignored.
//
// The manager serialises every call into a plug-in, so a plug-in need not
// be thread-safe.
#pragma once

#include "support/common/qorv_export.h"

class CQorvLocale;

extern "C" {
typedef char16_t* (*PFN_QorvPlugin_Translate)(CQorvLocale* locale, const char16_t* keyword);
typedef void (*PFN_QorvPlugin_TranslateFree)(char16_t* text);
}

QORV_EXPORT char16_t* Translate(CQorvLocale* locale, const char16_t* keyword);
QORV_EXPORT void TranslateFree(char16_t* text);
