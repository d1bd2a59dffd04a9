// The kernel library's identity object and its process-wide state: the
// help object (from load to unload) and the reference-counted identity
// object (from the first QORDllInit to the last QORDllEnd).
#pragma once

#include "support/common/dll_base_frame.h"
#include "support/common/dll_worker.h"
#include "support/knl/html_help.h"

inline constexpr const char kQorvKnlTitle[] = "QORKNL";
inline constexpr const char kQorvKnlDescription[] =
    "Kernel library.\nCopyright (C) the Tamsel developers. All rights reserved.";

class CQorvKernelLibs : public CQorvDllBaseFrame {
public:
  CQorvKernelLibs();
  // Closes the help windows first.
  ~CQorvKernelLibs();
};

// Declared in this order in one unit, so the identity object (which closes
// help) goes before the help object when the library is unloaded.
extern CQorvHtmlHelp g_QorvKnlHelp;
extern CQorvDllWorker<CQorvKernelLibs> g_QorvKernelLibs;
