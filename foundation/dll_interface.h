// CQorvDllInterface: the common base of the bindings through which a
// program reaches the support libraries (qorvknl, qorvhttp, qorvnetclient,
// qorvnetserver). The programs do not link those libraries: each one is
// loaded at start by path, its exports are looked up by name and kept in
// function pointers, and it is unloaded at shut-down.
//
// A binding is either unloaded (no module, every entry point null) or
// loaded with every entry point it binds present; a failed Load never
// leaves a half-bound binding behind. Loading and unloading happen on the
// main thread at start and shut-down; in between the binding is only read,
// so any thread may call through it.
//
// The libraries lie in "../dlls/" beside the program's folder, as
// "<name>.so"; LoadByName builds that path.
#pragma once

#include <string>

#include "support/common/dll_exports.h"

// The file names of the four support libraries.
inline constexpr char16_t kQorvKnlFileName[] = u"qorvknl.so";
inline constexpr char16_t kQorvHttpFileName[] = u"qorvhttp.so";
inline constexpr char16_t kQorvNetClientFileName[] = u"qorvnetclient.so";
inline constexpr char16_t kQorvNetServerFileName[] = u"qorvnetserver.so";

// The folder of the support libraries: "../dlls/" beside the program's
// folder (GetExeDir), with the ".." folded and a trailing '/'.
std::u16string GetQorvDllFolder();

class CQorvDllInterface {
public:
  CQorvDllInterface() = default;
  // Unloads the library. Each derived binding's destructor unloads first,
  // so its own entry points are cleared while it still exists.
  virtual ~CQorvDllInterface();
  CQorvDllInterface(const CQorvDllInterface&) = delete;
  CQorvDllInterface& operator=(const CQorvDllInterface&) = delete;

  // Loads the library at path and binds it. True at once when a library is
  // already loaded (path and error untouched). Otherwise the error is
  // emptied, the path kept, the library opened, GetDllVersion and
  // GetDllDescription bound (both required), then the derived binding's
  // entry points (BindFunctions), then QORDllInit and QORDllEnd when
  // present; when both are present QORDllInit is run. On failure: false,
  // the binding unloaded, and the error one of (English, not translated):
  //   "Load file <path> error."
  //   "Load module function GetDllVersion error in file <path>."
  //   "Load module function GetDllDescription error in file <path>."
  //   "Load module functions error in file <path>."
  //   "Run QORDllInit function error."
  bool Load(const std::u16string& path, std::u16string& error);
  // Load of folder + fileName; an empty folder means GetQorvDllFolder().
  bool LoadByName(const std::u16string& fileName, std::u16string& error,
                  const std::u16string& folder = std::u16string());
  // When loaded: QORDllEnd (only when QORDllInit and QORDllEnd were both
  // bound, that is when QORDllInit ran), every entry point nulled, the
  // library closed. Nothing when not loaded.
  void Unload();

  bool IsLoaded() const { return m_module != nullptr; }
  // The path given to the last Load.
  const std::u16string& GetPath() const { return m_path; }

  // Binds the derived binding's entry points by name, in its order, and
  // fails at the first missing one. The base binds nothing.
  virtual bool BindFunctions() { return true; }
  // Nulls every entry point of the derived binding.
  virtual void ResetFunctions() {}

  // The entry points every library exports. Public: a caller may call them
  // directly after checking that they are bound.
  PFN_GetDllVersion m_GetDllVersion = nullptr;
  PFN_GetDllDescription m_GetDllDescription = nullptr;
  PFN_QORDllInit m_QORDllInit = nullptr;  // optional
  PFN_QORDllEnd m_QORDllEnd = nullptr;    // optional

protected:
  // The export of that name in the loaded library, or null.
  void* FindEntry(const char* name) const;
  // Sets field to the export of that name (null when missing); true when
  // the export was found.
  template <typename TFunction>
  bool BindEntry(TFunction& field, const char* name) const {
    field = reinterpret_cast<TFunction>(FindEntry(name));
    return field != nullptr;
  }

private:
  // Nulls every entry point (derived and common) and closes the library.
  void Release();

  std::u16string m_path;
  void* m_module = nullptr;  // from dlopen; null while unloaded
};

// Each binding lists its exports once, as a macro that calls its argument
// with every name in binding order; the fields ("m_<Name>"), BindFunctions,
// ResetFunctions and the name table are all made from that one list, so
// they can never disagree. These are the pieces made per name.
#define QORV_DLL_ENTRY_BIND(name) \
  if (!BindEntry(m_##name, #name)) return false;
#define QORV_DLL_ENTRY_RESET(name) m_##name = nullptr;
#define QORV_DLL_ENTRY_NAME(name) #name,
#define QORV_DLL_ENTRY_COUNT(name) +1

// Defines a binding's constructor (everything null), destructor (unloads),
// BindFunctions, ResetFunctions and GetEntryPointNames from its list.
#define QORV_DLL_BINDING_DEFINITIONS(Class, LIST)                  \
  Class::Class() { ResetFunctions(); }                             \
  Class::~Class() { Unload(); }                                    \
  bool Class::BindFunctions() {                                    \
    LIST(QORV_DLL_ENTRY_BIND)                                      \
    return true;                                                   \
  }                                                                \
  void Class::ResetFunctions() { LIST(QORV_DLL_ENTRY_RESET) }      \
  const char* const* Class::GetEntryPointNames(int32_t& count) {   \
    static constexpr const char* kNames[] = {LIST(QORV_DLL_ENTRY_NAME)}; \
    count = static_cast<int32_t>(sizeof kNames / sizeof kNames[0]); \
    return kNames;                                                 \
  }

// The program's binding objects: made unloaded by the start, and at the end
// unloaded while the global still points at them (a library's last
// QORDllEnd may run callbacks that use the binding), then destroyed.
template <typename TBinding>
void QorvDllBindingStart(TBinding*& binding) {
  if (binding == nullptr) {
    binding = new TBinding();
  }
}
template <typename TBinding>
void QorvDllBindingEnd(TBinding*& binding) {
  if (binding != nullptr) {
    binding->Unload();
    delete binding;
    binding = nullptr;
  }
}
