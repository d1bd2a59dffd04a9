/*
 * Defines the help and identity objects; the identity names itself and closes help when destroyed.
 */
#include "support/knl/kernel_libs.h"

CQorvHtmlHelp g_QorvKnlHelp;
CQorvDllWorker<CQorvKernelLibs> g_QorvKernelLibs;

CQorvKernelLibs::CQorvKernelLibs() {
  SetTitle(kQorvKnlTitle);
  SetDescription(kQorvKnlDescription);
  SetVersion(1, 0);
}

CQorvKernelLibs::~CQorvKernelLibs() {
  g_QorvKnlHelp.Close();
}
