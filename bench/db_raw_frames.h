// The database server's protocol over plain sockets, for the load tools that
// choose their source address (the TCP client library cannot) or read an
// answer at a pace of their own: connecting from a loopback address, frames
// packed by the protocol's own code, an answer read whole.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "foundation/xml.h"
#include "serverlist/records.h"
#include "serverlist/socket_xml.h"
#include "serverlist/socket_xml_client.h"
#include "serverlist/socket_xml_test_server.h"

namespace RawDb {

// A connection to the loopback port from the address, its reads waiting
// 30 s at most; a receive buffer of the bytes given (0: the system's),
// set before the connect so that the window the server sees is small.
// -1 when it fails.
inline int Connect(uint16_t port, const std::string& from, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  timeval wait{30, 0};
  int on = 1;
  if (fd < 0 || inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      (receiveBuffer > 0 &&
       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The frame of a request, as a client sends it.
inline std::string Frame(CQorvTinyXmlDoc& request) {
  CQorvClientSocketData data;
  CQorvSocketStream record;
  if (!CQorvSocketXmlBase::Pack(data, request, record)) return "";
  const std::string packed(reinterpret_cast<const char*>(record.data1), record.data1Length);
  return qorv_test::Frame(qorv_test::FrameBody(1, 0, 0, packed, ""));
}

// The frame of a "login" with the name and password.
inline std::string LoginFrame(const std::string& name, const std::string& password) {
  CQorvTinyXmlDoc request;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  CQorvSocketXmlClient::NewRequest(request, u"login", root, message);
  CUserItem user;
  user.SetUsername(FromUtf8(name));
  user.SetPassword(FromUtf8(g_QorvDllKnl->PasswordDigest(FromUtf8(password))));
  user.WriteXml(root);
  return Frame(request);
}

inline bool ReadAll(int fd, char* into, size_t length) {
  while (length > 0) {
    ssize_t got = recv(fd, into, length, 0);
    if (got <= 0) return false;
    into += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// Sends the frame and reads the answer's "_msg" (and whether it says the
// command succeeded, in `succeeded` when given); false when no answer came.
inline bool Exchange(int fd, const std::string& frame, std::string& said,
                     bool* succeeded = nullptr) {
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return false;
  }
  uint32_t size = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&size), 4) || size < 20 || size > (1u << 24)) {
    return false;
  }
  std::string body(size, '\0');
  if (!ReadAll(fd, body.data(), size)) return false;
  uint32_t length1 = 0;
  std::memcpy(&length1, body.data() + 12, 4);
  if (16 + static_cast<size_t>(length1) > body.size()) return false;
  CQorvSocketStream record;
  record.SetData1(body.data() + 16, length1);
  CQorvClientSocketData data;
  CQorvTinyXmlDoc answer;
  if (!CQorvSocketXmlBase::Unpack(data, record, answer, kQorvSocketXmlReadLimit)) return false;
  std::u16string message;
  XmlGetAttr(answer.GetRootElement(), u"_msg", message);
  said = ToUtf8(message);
  if (succeeded != nullptr) {
    *succeeded = CQorvSocketXmlClient::GetResult(answer.GetRootElement(), message);
  }
  return true;
}

}  // namespace RawDb
