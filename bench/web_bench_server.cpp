// The HTTP server of the web server, serving a folder for load tests:
// static files from the folder, and "Bench.html" as a template page filled
// from three slots on every request (no session: a load tool keeps no
// cookies). Used by web_static_bench.sh; runs until SIGTERM or SIGINT.
//
//   web_bench_server <port> <folder> <dlls folder>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/dll_http.h"
#include "foundation/dll_interface.h"
#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "webserver/http/web_server.h"

namespace {

class BenchServer : public CQorvWebServer {
public:
  bool IsDynamicPage(const CQorvHttpRequest&) override { return false; }

  bool OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                 std::u16string& message) override {
    std::u16string page;
    request.GetPageName(page);
    if (page != u"Bench.html") {
      return HandleFileRequest(request, response, message);
    }
    if (!SendFile(true, true, message, response, u"Bench.html")) {
      return false;
    }
    CQorvStringMap slots;
    slots.Set(u"<%title%>", u"Ask a robot");
    slots.Set(u"<%msg%>", u"Hello, visitor.");
    slots.Set(u"<%nav_urls%>", u"<a href=\"Index.html\">Home</a>");
    response.ApplyTemplate(slots);
    response.m_cacheable = false;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: web_bench_server <port> <folder> <dlls folder>\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::u16string folder = FromUtf8(std::string(argv[2]) + "/");
  std::u16string dlls = FromUtf8(std::string(argv[3]) + "/");
  std::u16string error;
  QorvDllHttpClientStart();
  QorvDllNetServerStart();
  if (!g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, dlls) ||
      !g_QorvDllNetServer->LoadByName(kQorvNetServerFileName, error, dlls)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  auto* server = new BenchServer();
  if (!server->Start(std::atoi(argv[1]), u"TamselWebServer", u"bench", u"1.0", folder, folder,
                     false, u"", u"/")) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
    return 1;
  }
  server->LoadContentTypes(folder + u"ContentTypes.txt");
  std::printf("listening\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  FreeWebServer();
  QorvDllNetServerEnd();
  QorvDllHttpClientEnd();
  return 0;
}
