/*
 * Opens a support library by path with dlopen and binds its exports. The common exports are bound
 * first, then the derived binding's, then the optional QORDllInit and QORDllEnd; QORDllInit runs
 * only when both are present. Every failure after the open goes through Release, which nulls every
 * entry point and closes the module, so a binding is either fully bound or empty. Unload calls
 * QORDllEnd under the same condition that ran QORDllInit and then releases.
 */
#include "foundation/dll_interface.h"

#include <dlfcn.h>

#include "foundation/files.h"

std::u16string GetQorvDllFolder() {
  // GetExeDir ends with a separator, so "../dlls" climbs out of the program's folder into its
  // sibling folder.
  return AppendBackslash(MakeAbsolutePath(GetExeDir() + u"../dlls"));
}

CQorvDllInterface::~CQorvDllInterface() {
  Unload();
}

bool CQorvDllInterface::Load(const std::u16string& path, std::u16string& error) {
  // A second Load is a no-op, even with a different path.
  if (m_module != nullptr) {
    return true;
  }
  error.clear();
  // The path is kept even when the open fails, so GetPath shows what was tried.
  m_path = path;
  // RTLD_LOCAL: the library's symbols never serve another module's
  // look-ups; RTLD_NOW: a library with an unresolved symbol fails here.
  m_module = dlopen(ToNativePathBytes(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_module == nullptr) {
    error = u"Load file " + path + u" error.";
    return false;
  }
  // The else-if chain stops at the first missing export, so only that export's message is set.
  if (!BindEntry(m_GetDllVersion, "GetDllVersion")) {
    error = u"Load module function GetDllVersion error in file " + path + u".";
  } else if (!BindEntry(m_GetDllDescription, "GetDllDescription")) {
    error = u"Load module function GetDllDescription error in file " + path + u".";
  } else if (!BindFunctions()) {
    error = u"Load module functions error in file " + path + u".";
  }
  if (!error.empty()) {
    Release();
    return false;
  }
  // These two are optional, and a missing one is left null.
  BindEntry(m_QORDllInit, "QORDllInit");
  BindEntry(m_QORDllEnd, "QORDllEnd");
  // A library with QORDllInit but no QORDllEnd is loaded without running QORDllInit.
  if (m_QORDllInit != nullptr && m_QORDllEnd != nullptr && m_QORDllInit() == 0) {
    // The library did not start, so there is nothing for QORDllEnd to undo.
    error = u"Run QORDllInit function error.";
    Release();
    return false;
  }
  return true;
}

bool CQorvDllInterface::LoadByName(const std::u16string& fileName, std::u16string& error,
                                   const std::u16string& folder) {
  const std::u16string base = folder.empty() ? GetQorvDllFolder() : folder;
  return Load(JoinPath(base, fileName), error);
}

void CQorvDllInterface::Unload() {
  if (m_module == nullptr) {
    return;
  }
  // This is the same condition under which Load ran QORDllInit, so QORDllEnd pairs with an init
  // that actually ran.
  if (m_QORDllInit != nullptr && m_QORDllEnd != nullptr) {
    m_QORDllEnd();
  }
  Release();
}

void CQorvDllInterface::Release() {
  // ResetFunctions is virtual. From the base destructor it reaches only the base version, which is
  // why derived destructors unload first.
  ResetFunctions();
  m_GetDllVersion = nullptr;
  m_GetDllDescription = nullptr;
  m_QORDllInit = nullptr;
  m_QORDllEnd = nullptr;
  if (m_module != nullptr) {
    dlclose(m_module);
    m_module = nullptr;
  }
}

void* CQorvDllInterface::FindEntry(const char* name) const {
  return m_module != nullptr ? dlsym(m_module, name) : nullptr;
}
