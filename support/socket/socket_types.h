// Types that the exports of the TCP libraries (and their bindings in the
// programs) share: the connection callback and the socket-stream record.
#pragma once

#include <cstdint>

#include "support/socket/socket_stream.h"

extern "C" {
// A program's callback, run by a TCP library on a connection's own thread
// with the connection id.
typedef void (*QorvConnectionCallback)(int32_t connection);
}
