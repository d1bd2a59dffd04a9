// The engine operations the command server reaches through one call of its
// own: the login of a connection.
#pragma once

#include <string>

#include "serverlist/records.h"

// The login of a connection: the record is replaced by the stored user of
// its name, the password digest it carried must match the stored password,
// and a log row with the client address is written. False with the reason.
bool RobotEngineLogin(const std::u16string& address, CUserItem& user, std::u16string& message);
