// Test support: a fixture that starts the real relay in a temporary home, with a test hub at
// its long-form location created on first use.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/relay_harness.h"

namespace halvora::testing {

class RelayFixture : public ::testing::Test {
 protected:
  // Writing to a relay that has already ended must fail, not end the test.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  std::unique_ptr<Relay> start(RelayOptions options = {}) {
    std::vector<std::string> env = extra_env_;
    env.push_back("HOME=" + home_.path());
    auto relay = std::make_unique<Relay>(HALVORA_RELAY_BINARY, env, std::move(options));
    EXPECT_TRUE(relay->spawned());
    return relay;
  }
  // Starts the relay and takes its connection on the hub.
  std::unique_ptr<Relay> start_connected(RelayOptions options = {}) {
    TestHub& listening = hub();
    auto relay = start(std::move(options));
    EXPECT_TRUE(listening.accept());
    return relay;
  }
  TestHub& hub() {
    if (!hub_) hub_ = std::make_unique<TestHub>(home_);
    return *hub_;
  }
  // The exit code, after checking that nothing reached standard error.
  static int finish(Relay& relay) {
    const int code = relay.exit_code();
    EXPECT_EQ(relay.stderr_text(), "");
    return code;
  }

  TempHome home_;
  std::unique_ptr<TestHub> hub_;
  std::vector<std::string> extra_env_;  // besides HOME
};

}  // namespace halvora::testing
