// The identity of a support library: title, description and version.
#pragma once

#include <cstdint>

#include "foundation/strings.h"

class CQorvDllBaseFrame {
public:
  CQorvDllBaseFrame() = default;
  ~CQorvDllBaseFrame() = default;
  CQorvDllBaseFrame(const CQorvDllBaseFrame&) = delete;
  CQorvDllBaseFrame& operator=(const CQorvDllBaseFrame&) = delete;

  void SetVersion(int32_t major, int32_t minor);
  void GetVersion(int32_t& major, int32_t& minor) const;
  // Replace the stored text with a copy; null stores the empty text.
  void SetTitle(const char* text);
  void SetDescription(const char* text);
  // The stored texts, NUL-terminated and never null; valid while the
  // object lives and its text is not replaced.
  const char* GetTitle() const { return m_title.GetText(); }
  const char* GetDescription() const { return m_description.GetText(); }

private:
  CQorvAnsiString m_title;
  CQorvAnsiString m_description;
  int32_t m_majorVersion = 1;
  int32_t m_minorVersion = 0;
};
