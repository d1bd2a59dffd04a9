// Folders that only the user of this process may use: the place for the
// files and sockets through which processes of one user find each other
// (the running manager's socket, the instance locks, a service registry in
// a shared temporary folder). Another user who made such a folder first, or
// opened it to others, must not be able to take part, so a folder is used
// only when it is a real folder (not a link), owned by this user and closed
// to group and others.
#pragma once

#include <string>

// Whether the folder is such a folder.
bool QorvIsPrivateFolder(const std::string& path);

// Makes the folder (one level, mode 0700) when it is missing; true when it
// is then a private folder.
bool QorvMakePrivateFolder(const std::string& path);

// The user's private runtime folder: "$XDG_RUNTIME_DIR/tamsel" when
// XDG_RUNTIME_DIR is a private folder, else "/tmp/qorv-<uid>"; made when
// missing. Empty when the folder is not private (another user made it, or it
// is open to others) or cannot be made.
std::string QorvPrivateRuntimeFolder();
