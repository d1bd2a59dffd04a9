// The environment of the HTTP server's tests: the support libraries are
// loaded from the stage once, before the first test, and unloaded after
// the last.
#include <gtest/gtest.h>

#include "foundation/dll_http.h"
#include "foundation/dll_interface.h"
#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "webserver/http/web_test_support.h"

namespace qorv_web_test {

bool LoadLibraries() {
  const std::u16string dlls = FromUtf8(QORV_STAGE_DLLS_DIR);
  std::u16string error;
  QorvDllHttpClientStart();
  QorvDllNetServerStart();
  bool ok = g_QorvDllHttpClient->IsLoaded() ||
            g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, dlls);
  return (g_QorvDllNetServer->IsLoaded() ||
          g_QorvDllNetServer->LoadByName(kQorvNetServerFileName, error, dlls)) &&
         ok;
}

namespace {

class LibrariesEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_TRUE(LoadLibraries()); }
  void TearDown() override {
    QorvDllNetServerEnd();
    QorvDllHttpClientEnd();
  }
};

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibrariesEnvironment());

}  // namespace
}  // namespace qorv_web_test
