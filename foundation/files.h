// Paths and files.
//
// Every program finds its files relative to the folder of its own
// executable. Paths are built with '/', the native separator:
// AppendBackslash and JoinPath append '/'. Paths that come from files,
// settings or older configuration may still use '\'; every function here
// that touches the file system (and the stream and ini loaders) passes the
// path through ToNativePath first, and the splitting functions accept both
// separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// '\' turned into '/'. Applied to every path read from a file or a setting
// and at every call into the file system.
std::u16string ToNativePath(const std::u16string& path);
// ToNativePath as UTF-8 bytes, the form the system calls take.
std::string ToNativePathBytes(const std::u16string& path);

// The full path of the running program's executable (from /proc/self/exe);
// empty when it cannot be read.
std::u16string GetExeFileName();
// The folder of that executable with its trailing '/'.
std::u16string GetExeDir();

// Path splitting as the C run-time does it: a drive is a letter and a colon
// at the start; the folder part runs up to and includes the last '/' or
// '\'; the extension is the last component's text from its last dot; the
// name lies between.
std::u16string GetFileDirectory(const std::u16string& path);
void GetFileDirectory(const std::u16string& path, std::u16string& out);
std::u16string GetFilePathWithoutExt(const std::u16string& path);
std::u16string GetFileNameWithExt(const std::u16string& path);
void GetFileNameWithExt(const std::u16string& path, std::u16string& out);
std::u16string GetFileExtension(const std::u16string& path);
std::u16string GetFileTitle(const std::u16string& path);

// Size in bytes of an existing file; 0 when it is missing or a folder.
uint64_t GetFileSize64(const std::u16string& path);
// Whether something other than a folder exists at the path (links followed).
bool CheckFileExists(const std::u16string& path);
// Creates every missing folder of the path, level by level from the left;
// a leading '/' is the existing root, a drive prefix ("C:") counts as
// existing and a network path ("\\server\...") skips the server name.
// False at the first level that neither exists as a folder nor can be
// created, and for an empty path.
bool ForceDirectoryPath(const std::u16string& path);

// The folder that "{pf}" stands for, without a trailing separator. Linux
// has no program-files folder: it is a setting of the process, "/opt"
// unless the environment variable QORV_PROGRAM_FILES_DIR or
// SetProgramFilesDir gives another (an empty setting means "unknown").
std::u16string GetProgramFilesDir();
void SetProgramFilesDir(const std::u16string& folder);
// Every "{appdir}" replaced by GetExeDir, then every "{pf}" by
// GetProgramFilesDir; both found ignoring case.
std::u16string ExpandPathMacros(const std::u16string& text);
// A path of the server list or a setting: its macros expanded, the native
// separator, and a relative result taken in the program folder (what
// "{appdir}" stands for), so that it means one file whatever the working
// folder. Empty stays empty.
std::u16string ExpandProgramPath(const std::u16string& text);

// Empty stays empty; a path that ends in a separator ('/' or '\') is
// returned unchanged; any other path gets '/' appended.
std::u16string AppendBackslash(const std::u16string& path);
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

// The path made absolute against the current folder and normalised
// lexically ("." and ".." folded, repeated separators merged), with '/'
// as separator; the file need not exist. Unchanged (apart from the
// separators) when the current folder cannot be read.
std::u16string MakeAbsolutePath(const std::u16string& path);

// Replaces the file's content as one step: the bytes go to a temporary file
// beside it, which is flushed to disk and renamed over the path, so a reader
// sees the old or the new content, never a part. mode: the permissions of
// the file (for example 0600 for owner-only); -1 keeps those of an existing
// file and gives a new one 0644. False on any failure (the old file stays).
bool WriteFileAtomically(const std::u16string& path, const void* bytes, size_t count,
                         int mode = -1);
// The same for a file that must not exist yet: the temporary file is
// linked to the path instead of renamed over it, so that of two writers at
// once one wins and the other fails with errno EEXIST (errno tells why on
// any failure). mode as above, 0644 for -1.
bool CreateFileAtomically(const std::u16string& path, const void* bytes, size_t count,
                          int mode = -1);
