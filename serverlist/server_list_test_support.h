// Test helpers for the server list: the kernel library loaded from the
// stage into the program's binding (so stored passwords are scrambled as
// the programs scramble them), and stop hooks that record the posts and
// pauses of StopProcess instead of waiting. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "foundation/test_item_support.h"
#include "serverlist/server_entries.h"

inline const std::u16string kTestStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

// g_QorvDllKnl made and loaded for each test, the hooks restored after it.
class KernelBoundTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef QORV_HAS_QORVKNL
    GTEST_SKIP() << "the kernel library is not built in this tree";
#endif
    QorvDllKnlStart();
    std::u16string error;
    ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, kTestStageDlls))
        << ToUtf8(error);
  }
  void TearDown() override {
    QorvDllKnlEnd();
    SetQorvStoredPasswordKey(std::u16string());
  }

  // A stored password as the kernel binding scrambles it, as UTF-8 text.
  static std::string Scrambled(const std::u16string& plain) {
    std::string out;
    EXPECT_TRUE(g_QorvDllKnl->ScrambleStoredPassword(plain, out));
    EXPECT_FALSE(out.empty());
    return out;
  }

  ScopedLibraryHooks m_hooks;
};

// Records what StopProcess does while the hooks are installed; the posts
// succeed from the given attempt on (0: never).
class RecordedStopHooks {
public:
  explicit RecordedStopHooks(int succeedAtPost = 0) {
    s_posts.clear();
    s_pauses.clear();
    s_succeedAt = succeedAtPost;
    CRobotStopProcessHooks hooks;
    hooks.PostQuit = Post;
    hooks.Sleep = Pause;
    SetStopProcessHooks(hooks);
  }
  ~RecordedStopHooks() { SetStopProcessHooks(CRobotStopProcessHooks()); }
  RecordedStopHooks(const RecordedStopHooks&) = delete;
  RecordedStopHooks& operator=(const RecordedStopHooks&) = delete;

  // The main-thread ids posted to, in order.
  static const std::vector<uint32_t>& Posts() { return s_posts; }
  static const std::vector<uint32_t>& Pauses() { return s_pauses; }

private:
  static bool Post(CQorvChildProcess*, uint32_t mainThreadId) {
    s_posts.push_back(mainThreadId);
    return s_succeedAt > 0 && static_cast<int>(s_posts.size()) >= s_succeedAt;
  }
  static void Pause(uint32_t milliseconds) { s_pauses.push_back(milliseconds); }

  static inline std::vector<uint32_t> s_posts;
  static inline std::vector<uint32_t> s_pauses;
  static inline int s_succeedAt = 0;
};
