// The `quib` program as a process under GoogleTest: a ProgramHome per test whose runs never reach
// the maker's services and keep their keys in a file.
#pragma once

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "program_home.hpp"

namespace quib::app_client::test_support {

class ProgramFixture : public ::testing::Test, public ProgramHome {
 protected:
  ProgramFixture() : ProgramHome("quib-process-test-") {
    // The first window's focus starts the background checks: the maker's services are never
    // reached from a test (the discard port of the loopback interface answers nothing).
    env_.insert(env_.end(),
                {"QUIB_KEY_STORE=file",
                 "QUIB_UPDATE_ENDPOINT=http://127.0.0.1:9/check/{{target}}/{{arch}}/{{current_version}}",
                 "QUIB_NOTIFICATIONS_URL=http://127.0.0.1:9",
                 "QUIB_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/api/v1/plugins"});
  }
};

}  // namespace quib::app_client::test_support
