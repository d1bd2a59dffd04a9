/*
 * Checks at compile time that the client library's four common entry-point types match the base's,
 * expands the binding over its entry-point list, and keeps the program's global binding, which
 * Start creates once and End unloads and destroys.
 */
#include "foundation/dll_netclient.h"

#include <type_traits>

// The common entry points the base binds have the library's own types.
static_assert(std::is_same_v<QorvNetClientGetDllVersionFn, PFN_GetDllVersion>);
static_assert(std::is_same_v<QorvNetClientGetDllDescriptionFn, PFN_GetDllDescription>);
static_assert(std::is_same_v<QorvNetClientQORDllInitFn, PFN_QORDllInit>);
static_assert(std::is_same_v<QorvNetClientQORDllEndFn, PFN_QORDllEnd>);

// Uses the same entry-point list that the header turns into the binding's fields.
QORV_DLL_BINDING_DEFINITIONS(CQorvDllNetClient, QORV_DLL_NETCLIENT_ENTRY_POINTS)

CQorvDllNetClient* g_QorvDllNetClient = nullptr;

void QorvDllNetClientStart() {
  QorvDllBindingStart(g_QorvDllNetClient);
}

void QorvDllNetClientEnd() {
  QorvDllBindingEnd(g_QorvDllNetClient);
}
