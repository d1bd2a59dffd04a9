// Where a knowledge base's database password is kept: not in Servers.xml
// and never in a log, but in "DatabasePasswords.cfg" in the program folder,
// a key=value file (";;;" comments) whose keys are the knowledge-base file
// names exactly as the server entries give them ("db_filename") and whose
// values are the passwords. The file must belong to the account that runs
// the service and be readable by it alone (mode 0600 or stricter); a file
// that others may read is refused, so a password never sits in a file any
// other account can read.
#pragma once

#include <string>

constexpr char16_t kDatabasePasswordsFileName[] = u"DatabasePasswords.cfg";

// The password of the knowledge base named `dbFilename`, read from the file
// at `path`. A missing file or a file without that key gives the empty
// password (the knowledge base is not keyed) and true. False, with a reason
// in err, when the file cannot be read or others may read it.
bool LoadDatabasePassword(const std::u16string& path, const std::u16string& dbFilename,
                          std::u16string& password, std::u16string& err);

// The same from "DatabasePasswords.cfg" in the program folder.
bool LoadDatabasePasswordForProgram(const std::u16string& dbFilename, std::u16string& password,
                                    std::u16string& err);
