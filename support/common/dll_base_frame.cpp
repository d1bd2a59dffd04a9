/*
 * Holds a support library's version and keeps copies of its title and description, set from
 * NUL-terminated ANSI text.
 */
#include "support/common/dll_base_frame.h"

void CQorvDllBaseFrame::SetVersion(int32_t major, int32_t minor) {
  m_majorVersion = major;
  m_minorVersion = minor;
}

void CQorvDllBaseFrame::GetVersion(int32_t& major, int32_t& minor) const {
  major = m_majorVersion;
  minor = m_minorVersion;
}

void CQorvDllBaseFrame::SetTitle(const char* text) {
  m_title.SetAnsiText(text, -1);
}

void CQorvDllBaseFrame::SetDescription(const char* text) {
  m_description.SetAnsiText(text, -1);
}
