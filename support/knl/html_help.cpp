/*
 * Keeps a help file path and lets jumps and closing act only when that path names an existing
 * file; Start returns m_started, which nothing here sets true, so jumps return false.
 */
#include "support/knl/html_help.h"

#include "foundation/files.h"

CQorvHtmlHelp::~CQorvHtmlHelp() {
  Close();
  m_started = false;
  m_cookie = 0;
}

void CQorvHtmlHelp::SetHelpFileName(const char16_t* path) {
  m_path = path != nullptr ? path : u"";
}

bool CQorvHtmlHelp::PathNamesFile() const {
  return !m_path.empty() && CheckFileExists(m_path);
}

bool CQorvHtmlHelp::Start() {
  // The viewer component is not available here: help stays unstarted.
  return m_started;
}

bool CQorvHtmlHelp::HelpJump(const char16_t* topic) {
  (void)topic;
  if (!PathNamesFile()) {
    return false;
  }
  return Start();
}

void CQorvHtmlHelp::Close() {
  if (!PathNamesFile()) {
    return;
  }
  // Start's result is ignored: the path is emptied either way.
  Start();
  m_path.clear();
}
