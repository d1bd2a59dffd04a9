#include "serverlist/socket_xml_client.h"

#include <cstring>

#include "foundation/clocks.h"
#include "foundation/dll_netclient.h"
#include "foundation/locale.h"
#include "serverlist/host_locator.h"

namespace {

constexpr char16_t kCantDisconnect[] = u"Can't disconnect previous connection.";
constexpr char16_t kCantConnect[] = u"Can't connect to server %s.";
constexpr char16_t kClientShutdown[] = u"The server is shutdown.";
constexpr char16_t kPackFailed[] = u"Pack data failed.";
constexpr char16_t kSendFailed[] = u"Send network data failed.";
constexpr char16_t kReceiveFailed[] = u"Receive network data failed.";
constexpr char16_t kUnpackFailed[] = u"Unpack data failed.";
constexpr char16_t kClientInvalidResponse[] = u"Invalid response data.";
constexpr char16_t kResultUnknown[] =
    u"The connection to the database server broke after the request was sent, so whether it "
    u"was carried out is unknown.";

// Whether a request that failed this way may have reached the server whole
// (and been carried out): it was sent whole, then the answer was late, the
// connection closed before it, or it could not be read.
bool MayHaveRun(CQorvExchangeFailure failure) {
  return failure == CQorvExchangeFailure::ReceiveTimeout ||
         failure == CQorvExchangeFailure::ReceiveClosed ||
         failure == CQorvExchangeFailure::Unpack;
}

constexpr char16_t kErrorCodeAttribute[] = u"__error_code";
// "__error_code" of an answer to a session that has not logged in.
constexpr int32_t kErrorCodeNotLoggedIn = 1;

std::atomic<QorvSocketXmlResolver> g_resolver{nullptr};

QorvSocketXmlResolver CurrentResolver() {
  QorvSocketXmlResolver resolver = g_resolver.load();
  return resolver != nullptr ? resolver : ResolveQxlAddress;
}

// The library binding, or null while it is not made.
CQorvDllNetClient* Net() { return g_QorvDllNetClient; }

// A whole decimal number of 1 to 10 digits that fits 32 bits.
bool ParsePort(const std::u16string& text, int32_t& value) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  int64_t number = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') {
      return false;
    }
    number = number * 10 + (c - u'0');
  }
  if (number > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

// Whether the request's command is "login" (its UTF-8 text compared as
// it stands: no other text decodes to that name).
bool IsLogin(const CQorvTinyXmlDoc& request) {
  const tinyxml2::XMLElement* root = request.GetRootElement();
  const char* command = root != nullptr ? root->Attribute("cmd") : nullptr;
  return command != nullptr && std::strcmp(command, "login") == 0;
}

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

}  // namespace

void CQorvSocketXmlClient::SetResolver(QorvSocketXmlResolver resolver) {
  g_resolver.store(resolver);
}

CQorvSocketXmlClient::CQorvSocketXmlClient() = default;

CQorvSocketXmlClient::~CQorvSocketXmlClient() { Disconnect(); }

bool CQorvSocketXmlClient::OnLogin(std::u16string& /*message*/) { return true; }

bool CQorvSocketXmlClient::Disconnect() {
  m_loggedIn.store(false);
  // The id is taken out first, so two threads that disconnect at once close
  // it once, and a connection stored meanwhile is never overwritten.
  int32_t id = m_socketData.ExchangeConnectionId(0);
  if (id == 0) {
    return true;
  }
  CQorvDllNetClient* net = Net();
  if (net == nullptr || net->m_Disconnect == nullptr || net->m_Disconnect(id) == 0) {
    m_socketData.CompareExchangeConnectionId(0, id);
    return false;
  }
  return true;
}

void CQorvSocketXmlClient::Shutdown() {
  m_shutdown.store(1);
  Disconnect();
}

void CQorvSocketXmlClient::SplitHostPort(const std::u16string& text, int32_t defaultPort,
                                         int32_t& port, std::u16string& host) {
  size_t colon = text.find(u':');
  port = defaultPort;
  if (colon == std::u16string::npos) {
    host = text;
    return;
  }
  std::u16string portText = text.substr(colon + 1);
  host = text.substr(0, colon);
  int32_t value = 0;
  if (ParsePort(portText, value)) {
    port = value;
  }
}

bool CQorvSocketXmlClient::Connect(const std::u16string& address, std::u16string& message) {
  if (!Disconnect()) {
    message = QorvTranslate(kCantDisconnect);
    return false;
  }
  if (IsShutdown()) {
    message = QorvTranslate(kClientShutdown);
    return false;
  }
  std::u16string resolved;
  std::u16string error;
  if (!CurrentResolver()(address, resolved, error)) {
    message = error.empty() ? QorvFormatText(kCantConnect, address) : error;
    return false;
  }
  int32_t port = -1;
  std::u16string host;
  SplitHostPort(resolved, -1, port, host);
  std::string hostAnsi;
  int32_t id = 0;
  CQorvDllNetClient* net = Net();
  // An address without a valid port is refused here: the library would
  // take -1 for port 65535 and might reach an unrelated service.
  if (port >= kLowestPort && port <= kHighestPort && net != nullptr &&
      net->m_Connect != nullptr && CQorvStrings::StringToAnsi(host, hostAnsi)) {
    int32_t cancel = 0;
    id = net->m_Connect(hostAnsi.c_str(), port, &cancel);
  }
  if (id == 0) {
    message = QorvFormatText(kCantConnect, address);
    if (resolved != address) {
      message += u"(" + resolved + u")";
    }
    return false;
  }
  int32_t previous = m_socketData.ExchangeConnectionId(id);
  if (previous != 0 && net->m_Disconnect != nullptr) {
    net->m_Disconnect(previous);
  }
  if (net->m_SetSocketKeepAliveMillis != nullptr) {
    net->m_SetSocketKeepAliveMillis(id, m_timeouts.keepAliveMs);
  }
  // A Shutdown that came while connecting may have missed this id: it is
  // closed here instead.
  if (IsShutdown()) {
    Disconnect();
    message = QorvTranslate(kClientShutdown);
    return false;
  }
  return true;
}

bool CQorvSocketXmlClient::EnsureConnected(std::u16string& message) {
  int32_t id = m_socketData.GetConnectionId();
  CQorvDllNetClient* net = Net();
  if (id != 0 && net != nullptr && net->m_Connected != nullptr && net->m_Connected(id) != 0) {
    return true;
  }
  return Connect(m_serverAddress.GetText(), message);
}

bool CQorvSocketXmlClient::NewRequest(CQorvTinyXmlDoc& request, const std::u16string& command,
                                      tinyxml2::XMLElement*& root, std::u16string& message) {
  root = nullptr;
  request.Clear();
  message.clear();
  if (request.GetDocument() == nullptr || !request.AddRootElement(u"request", root) ||
      root == nullptr) {
    root = nullptr;
    return false;
  }
  XmlSetAttr(root, u"cmd", command);
  return true;
}

bool CQorvSocketXmlClient::GetResult(const tinyxml2::XMLElement* root, std::u16string& message) {
  if (root == nullptr) {
    message = QorvTranslate(kClientInvalidResponse);
    return false;
  }
  XmlGetAttr(root, u"_msg", message);
  return XmlGetAttrBool(root, u"_result");
}

bool CQorvSocketXmlClient::DropAndFail(bool drop, const char16_t* text, CQorvExchangeFailure kind,
                                       std::u16string& message,
                                       CQorvExchangeFailure* failure) {
  if (drop) {
    Disconnect();
  }
  message = QorvTranslate(text);
  m_lastFailure = kind;
  if (failure != nullptr) {
    *failure = kind;
  }
  return false;
}

bool CQorvSocketXmlClient::Exchange(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response,
                                    int32_t sendMs, int32_t receiveMs, bool dropOnFailure,
                                    std::u16string& message, CQorvExchangeFailure* failure) {
  if (failure != nullptr) {
    *failure = CQorvExchangeFailure::None;
  }
  m_lastFailure = CQorvExchangeFailure::None;
  int32_t id = m_socketData.GetConnectionId();
  if (id == 0) {
    return DropAndFail(false, kSendFailed, CQorvExchangeFailure::NotConnected, message, failure);
  }
  CQorvDllNetClient* net = Net();
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  if (!Pack(m_socketData, request, record, kQorvSocketXmlSessionReadLimit)) {
    return DropAndFail(dropOnFailure, kPackFailed, CQorvExchangeFailure::Pack, message, failure);
  }
  int32_t cancel = 0;
  if (net == nullptr || net->m_WriteStream == nullptr ||
      net->m_WriteStream(id, &record, &cancel, sendMs) == 0) {
    return DropAndFail(dropOnFailure, kSendFailed, CQorvExchangeFailure::Send, message, failure);
  }
  m_socketData.AddBytesSent(static_cast<int32_t>(record.data1Length));
  if (net->m_Flush != nullptr) {
    net->m_Flush(id);
  }
  if (net->m_ReadStream == nullptr ||
      net->m_ReadStream(id, &record, kQorvSocketXmlReadLimit, &cancel, receiveMs) == 0) {
    // Closed: the library noticed the peer close (or another thread
    // disconnected). Otherwise the request went out and its answer is late
    // or unacceptable: the server may have carried it out.
    bool open = net->m_Connected != nullptr && net->m_Connected(id) != 0;
    return DropAndFail(dropOnFailure, kReceiveFailed,
                       open ? CQorvExchangeFailure::ReceiveTimeout
                            : CQorvExchangeFailure::ReceiveClosed,
                       message, failure);
  }
  m_socketData.AddBytesReceived(static_cast<int32_t>(record.data1Length));
  if (!Unpack(m_socketData, record, response)) {
    return DropAndFail(dropOnFailure, kUnpackFailed, CQorvExchangeFailure::Unpack, message,
                       failure);
  }
  m_lastAnswerMs = GetMilliseconds();
  const tinyxml2::XMLElement* answer = response.GetRootElement();
  if (IsLogin(request)) {
    m_loggedIn.store(answer != nullptr && XmlGetAttrBool(answer, u"_result"));
  } else if (answer != nullptr &&
             XmlGetAttrInt(answer, kErrorCodeAttribute, 0) == kErrorCodeNotLoggedIn) {
    m_loggedIn.store(false);
  }
  return true;
}

bool CQorvSocketXmlClient::FitsBeforeLogin(CQorvTinyXmlDoc& request) {
  if (IsLogin(request)) {
    return true;
  }
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  return Pack(m_socketData, request, record, kQorvSocketXmlLoginReadLimit) &&
         uint64_t{record.data1Length} + kQorvSocketStreamEmptyBody <=
             static_cast<uint64_t>(kQorvSocketXmlLoginReadLimit);
}

bool CQorvSocketXmlClient::LastRequestMayHaveRun() const { return MayHaveRun(m_lastFailure); }

bool CQorvSocketXmlClient::TestAlive(bool& alive) {
  alive = false;
  CQorvExchangeDocuments documents(m_shelf, true);
  CQorvTinyXmlDoc& request = documents.Request();
  CQorvTinyXmlDoc& response = documents.Response();
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  if (!NewRequest(request, u"test_alive", root, message)) {
    return false;
  }
  alive = Exchange(request, response, m_timeouts.probeMs, m_timeouts.probeMs, false, message);
  return alive;
}

bool CQorvSocketXmlClient::ProbeConnection(bool beforeChange) {
  int32_t id = m_socketData.GetConnectionId();
  CQorvDllNetClient* net = Net();
  if (id == 0 || net == nullptr || net->m_Connected == nullptr || net->m_Connected(id) == 0) {
    return false;
  }
  // An unbound IsTimeout counts as timed out. Before a change, a
  // connection quiet for longer than the change-probe time is probed too:
  // a request sent on a connection that the server had already closed is
  // never answered, and a change must not be sent twice.
  const int32_t changeIdle = m_timeouts.changeProbeIdleMs;
  const bool quietBeforeChange =
      beforeChange && changeIdle >= 0 &&
      (changeIdle == 0 || IsElapsed(static_cast<uint32_t>(changeIdle), m_lastAnswerMs));
  if (net->m_IsTimeout != nullptr && net->m_IsTimeout(id) == 0 && !quietBeforeChange) {
    return true;
  }
  uint64_t start = GetMilliseconds();
  bool alive = false;
  if (TestAlive(alive)) {
    return true;
  }
  if (m_timeouts.secondProbeWindowMs < 0 ||
      IsElapsed(static_cast<uint32_t>(m_timeouts.secondProbeWindowMs), start)) {
    return false;
  }
  if (TestAlive(alive)) {
    return true;
  }
  Disconnect();
  return false;
}

bool CQorvSocketXmlClient::SendRequest(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response,
                                       CQorvRetry retry, std::u16string& message) {
  return SendRequest(request, response, retry, message, m_timeouts.receiveMs);
}

bool CQorvSocketXmlClient::SendRequest(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response,
                                       CQorvRetry retry, std::u16string& message,
                                       int32_t receiveMs) {
  const bool change = retry == CQorvRetry::IfUndelivered;
  // A connection the probe found usable is open: asking the library again
  // would only say so once more.
  const bool usable = ProbeConnection(change);
  if (!usable) {
    Disconnect();
  }
  // A failed probe is not this request's failure.
  m_lastFailure = CQorvExchangeFailure::None;
  if (!usable && !EnsureConnected(message)) {
    return false;
  }
  if (!m_loggedIn.load() && !FitsBeforeLogin(request) && !OnLogin(message)) {
    return false;
  }
  // A change whose request may have been carried out is not sent again, and
  // its message says that its result is unknown.
  auto resend = [&]() {
    CQorvExchangeFailure last = CQorvExchangeFailure::None;
    if (Exchange(request, response, m_timeouts.resendMs, m_timeouts.resendMs, true, message,
                 &last)) {
      return true;
    }
    if (change && MayHaveRun(last)) {
      message = QorvTranslate(kResultUnknown);
    }
    return false;
  };
  CQorvExchangeFailure failure = CQorvExchangeFailure::None;
  if (Exchange(request, response, m_timeouts.sendMs, receiveMs, false, message, &failure)) {
    tinyxml2::XMLElement* root = response.GetRootElement();
    if (retry == CQorvRetry::None || root == nullptr ||
        XmlGetAttrInt(root, kErrorCodeAttribute, 0) != kErrorCodeNotLoggedIn) {
      return true;
    }
    // The server refused the command unexecuted: log in, send once more.
    // When the login fails the caller reads the refusal it holds.
    if (!OnLogin(message)) {
      return true;
    }
    return resend();
  }
  // Whatever broke, the connection is not reused.
  Disconnect();
  if (retry == CQorvRetry::None) {
    return false;
  }
  if (change && MayHaveRun(failure)) {
    message = QorvTranslate(kResultUnknown);
    return false;
  }
  if (!EnsureConnected(message) || !OnLogin(message)) {
    return false;
  }
  return resend();
}
