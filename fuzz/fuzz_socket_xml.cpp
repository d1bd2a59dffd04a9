// The socket-XML reading of a record: expansion of data 1 under the
// connection's key and parsing of the protocol text. The first byte
// chooses whether the rest is data 1 as it came from the wire, or a
// protocol text that is packed first (so the parsing gets real documents,
// in any encoding a declaration names).
#include <cstddef>
#include <cstdint>

#include "foundation/dll_knl.h"
#include "foundation/stream.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"
#include "serverlist/socket_xml.h"
#include "support/knl/packing.h"

namespace {

// The kernel library's algorithms, linked in, behind the binding the
// socket-XML code calls through (as the test program does).
int Expand(CQorvStream* input, CQorvStream* output, CQorvStream* key, int* cancel) {
  return QorvExpandStream(input, output, key, cancel, 0) ? 1 : 0;
}
int Compress(CQorvStream* input, CQorvStream* output, CQorvStream* key, int* cancel, int mode) {
  return QorvCompressStream(input, output, key, cancel, mode) ? 1 : 0;
}

CQorvDllKnl* Kernel() {
  static CQorvDllKnl* kernel = [] {
    auto* k = new CQorvDllKnl();
    k->m_ExpandStream = Expand;
    k->m_CompressStream = Compress;
    g_QorvDllKnl = k;
    return k;
  }();
  return kernel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  Kernel();
  const uint8_t flags = data[0];
  CQorvClientSocketData socketData;
  if ((flags & 2) != 0) {
    socketData.SetKey(u"fuzz key");
  }
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  // The record's blocks come from the process heap here.
  CQorvSocketStream plain;
  if ((flags & 1) != 0) {
    plain.SetData1(data + 1, static_cast<uint32_t>(size - 1));
  } else {
    CQorvSerializationStream text;
    CQorvSerializationStream packed;
    CQorvSerializationStream key;
    if (size > 1) {
      text.Write(data + 1, static_cast<uint32_t>(size - 1));
    }
    if ((flags & 2) != 0) {
      key.Write("fuzz key", 8);
    }
    const int32_t cancel = 0;
    QorvFuzz::Expect(QorvCompressStream(&text, &packed, &key, &cancel, kQorvSocketXmlPackMode),
                     "any text packs");
    plain.SetData1(packed.data, packed.size);
  }
  CQorvTinyXmlDoc document;
  document.Init();
  const int32_t limit = (flags & 4) != 0 ? kQorvSocketXmlLoginReadLimit : 4096;
  if (CQorvSocketXmlBase::Unpack(socketData, plain, document, limit)) {
    std::u16string error;
    std::string printed;
    document.PrintUtf8(printed, error);
  }
  return 0;
}
