// Fixture of the configuration-service tests: a fresh HOME, a fixed machine
// identifier, and a way to tell whether a record was stored since a mark.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "libs/wyt_common/src/password_security.h"
#include "libs/wyt_common/src/testing/config_store_standin.h"

namespace wyt_common::config::testing {

class ConfigServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyt-services-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    password_security::MachineUidSource source;
    source.read = [] { return Result<std::string>(std::string("8A4C1B2E-1F3D-5A6B-9C7D-0E1F2A3B4C5D")); };
    source.sleep = [](std::chrono::milliseconds) {};
    source.effective_user_name = [] { return std::optional<std::string>("tester"); };
    password_security::set_machine_uid_source(std::move(source));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  using Mark = int;
  static Mark mark1() { return config_stores().load(); }
  static Mark mark2() { return config2_stores().load(); }
  static bool stored1_since(Mark m) { return config_stores().load() != m; }
  static bool stored2_since(Mark m) { return config2_stores().load() != m; }

  std::string home_;
};

}  // namespace wyt_common::config::testing
