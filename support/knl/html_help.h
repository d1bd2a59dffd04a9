// Compiled HTML help. No compiled-help viewer exists on this platform, so
// help never starts: a jump shows nothing, as when the viewer component
// cannot be loaded.
#pragma once

#include <cstdint>
#include <string>

class CQorvHtmlHelp {
public:
  CQorvHtmlHelp() = default;
  // Closes the help windows and uninitialises help.
  ~CQorvHtmlHelp();
  CQorvHtmlHelp(const CQorvHtmlHelp&) = delete;
  CQorvHtmlHelp& operator=(const CQorvHtmlHelp&) = delete;

  // Stores the path as given (null stores the empty path).
  void SetHelpFileName(const char16_t* path);
  const std::u16string& GetHelpFileName() const { return m_path; }
  // Nothing when the path is empty or names no file; otherwise help is
  // started when needed, and with help unstarted nothing more happens.
  // True when a topic was shown.
  bool HelpJump(const char16_t* topic);
  // When the path names an existing file: help is started when needed, its
  // windows closed, and the path emptied.
  void Close();
  bool IsStarted() const { return m_started; }

private:
  bool Start();
  bool PathNamesFile() const;

  std::u16string m_path;
  bool m_started = false;
  uint32_t m_cookie = 0;
};
