// CQorvLog: a program's log file.
//
// An append-only UTF-8 text file. A new (empty) file begins with a
// byte-order mark and four header lines:
//   #Software: <software>
//   #Version: <version>
//   #Date: yyyy-mm-dd hh:nn:ss
//   #Fields: <fields>
// then one line per entry: "yyyy-mm-dd hh:nn:ss <text>". The file is
// written as a Windows text-mode file, so every line feed reaches the disk
// as CR LF; the size counter counts bytes before that translation.
//
// When a maximum size is set and the counter has reached it, the next write
// that reaches the file moves the file aside to <name>_yyyymmdd<ext> (then
// _yyyymmdd_1, _2 ...) and begins a new one. Several processes may append to
// the same log; a rotation renames the file only while the path still names
// the file this log has open (another process may have rotated it already),
// never replaces an existing file, and is serialised between processes by a
// lock on the folder.
//
// Every operation takes the log's own lock, so any thread may write.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/locks.h"

class CQorvLog {
public:
  CQorvLog();
  // Writes the header of a new file through Write; false at the first
  // failed write. The buffered part is then flushed.
  virtual bool WriteHeader();
  virtual ~CQorvLog();

  CQorvLog(const CQorvLog&) = delete;
  CQorvLog& operator=(const CQorvLog&) = delete;

  // The texts of the header of the next new file.
  void SetSoftware(const std::u16string& text);
  void SetVersion(const std::u16string& text);
  void SetFields(const std::u16string& text);  // "date time message" at first

  // Closes any open file, then opens (creating it when missing) the file for
  // appending; a new file receives the header. False when the file cannot
  // be opened or the header cannot be written (no file is open then).
  bool Open(const std::u16string& path);
  // Open of "../logs/<name>.log" beside the program's folder, the folder
  // created first; an empty name stands for the program file's title.
  bool OpenDefault(const std::u16string& name);
  // Flushes the buffer into the file and closes it; true also when no file
  // was open.
  bool Close();

  // The entry line: the current time, a blank, the text (its CR, LF and
  // other control characters written as visible escapes, so an entry stays
  // one line) and a line feed.
  bool WriteLine(const std::u16string& text);
  // The text's UTF-8 bytes as they are (no time, no line end).
  bool WriteText(const std::u16string& text);
  // Bytes into the buffer, or to the file (rotating first when the file has
  // reached the maximum size). False when no file is open (and the bytes
  // are not buffered), when the rotation or the write fails.
  bool Write(const void* bytes, int32_t count);

  // Writes the buffered bytes to the file without the rotation test; true
  // when nothing waits; false when the write fails (the bytes not written
  // stay buffered). Flush takes the log's lock; FlushNoLock is for a caller
  // that holds it already (or the only user of the log).
  bool Flush();
  bool FlushNoLock();
  // Flushes (false, buffer kept, when that fails), then buffers up to
  // `bytes` bytes from now on; 0 or less writes every entry at once.
  bool SetBufferSize(int32_t bytes);

  // The current local time as "yyyy-mm-dd hh:nn:ss".
  void GetTimeText(std::u16string& out);

  // The path of the open file, empty when none is open.
  std::u16string GetPath();
  // The size counter of the open file.
  int64_t GetFileSize() { return m_fileSize.Get(); }

  // Rotation threshold in bytes; 0 or less means no rotation.
  CQorvInt64Lock MaxSize;

private:
  bool OpenNoLock(const std::u16string& path);
  bool CloseNoLock();
  bool WriteToFile(const char* bytes, int32_t count);
  // Writes bytes with each LF expanded to CR LF; returns how many of the
  // given bytes reached the file.
  int32_t WriteTranslated(const char* bytes, int32_t count);
  bool Rotate();

  CQorvLock m_lock;
  int m_file = -1;
  std::u16string m_path;
  char* m_buffer = nullptr;
  int32_t m_bufferUsed = 0;
  int32_t m_bufferCapacity = 0;
  CQorvInt64Lock m_fileSize;
  std::u16string m_software;
  std::u16string m_version;
  std::u16string m_fields;
  bool m_writingHeader = false;
};

// The program's log. Every program makes it with QorvLogStart at its start
// and destroys it with QorvLogEnd at its end (after its threads have
// stopped), in its fixed order of process-wide objects; null outside that
// span.
extern CQorvLog* g_QorvLog;
void QorvLogStart();
void QorvLogEnd();
