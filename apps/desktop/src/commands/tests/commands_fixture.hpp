// The commands' test bench: the core's bench (a Core on a temporary profile
// with an in-memory keychain, the fake JMAP server on demand) with the
// application state the commands run on, and a call through the table.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <vantle/test/core_fixture.hpp>
#include "commands/command_table.hpp"

namespace vantle::desktop::test {

class CommandsFixture : public core::test::CoreFixture {
 protected:
  AppState state;

  void SetUp() override {
    CoreFixture::SetUp();
    state.core = core;
  }

  void TearDown() override {
    state = AppState{};
    CoreFixture::TearDown();
  }

  CommandReply call(std::string name, CommandArgs args = {}) {
    return await(dispatch(std::move(name), std::move(args), state));
  }

  // The reply's JSON text; a failure fails the test.
  std::string ok(std::string name, CommandArgs args = {}) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : std::string();
  }

  // The failure's text; a success fails the test.
  std::string fails(std::string name, CommandArgs args = {}) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << *r;
    return r ? std::string() : r.error();
  }
};

}  // namespace vantle::desktop::test
