/*
 * Checks the specification parser and the lookups on its result. A table pairs each text with the
 * expected maximum level and with probes, and a probe is tested from both sides: its level is let
 * through and the next one up is refused. Separate tests cover texts that must fail to parse and
 * the message filter.
 */
#include "libs/wyt_common/src/log/log_levels.h"

#include <gtest/gtest.h>

#include <string>

namespace wyt_common::log {
namespace {

struct Probe {
  const char* target;
  Level passes;  // the most detailed level written for this target
};

// `max` is compared with max_level(), which also counts the default: "info,off" ends at Off
// because the later default entry replaces the earlier one.
struct Case {
  std::string spec;
  Level max;
  std::vector<Probe> probes;
};

TEST(LogSpec, LevelsPerTargetFollowTheMostSpecificEntry) {
  const Case cases[] = {
      {std::string(kDefaultLogSpec),
       Level::Debug,
       {{"libtessarel::ipc", Level::Debug},
        {"wyt_common::config", Level::Debug},
        {"http_client", Level::Warn},
        {"tls_client::handshake", Level::Warn},
        {"rtc_core", Level::Warn},
        {"rtc_media", Level::Warn},
        {"http_clients", Level::Debug}}},
      {"info", Level::Info, {{"libtessarel::ipc", Level::Info}, {"x", Level::Info}}},
      {"INFO", Level::Info, {{"x", Level::Info}}},
      {"Trace", Level::Trace, {{"x", Level::Trace}}},
      {"libtessarel::ipc=trace,info",
       Level::Trace,
       {{"libtessarel::ipc", Level::Trace},
        {"libtessarel::ipc::ipc_auth", Level::Trace},
        {"libtessarel::ipcx", Level::Info},
        {"libtessarel", Level::Info}}},
      {"warn,libtessarel=debug,libtessarel::ipc=error",
       Level::Debug,
       {{"libtessarel::ipc::ipc_fs", Level::Error},
        {"libtessarel::platform::macos", Level::Debug},
        {"wyt_common::config", Level::Warn}}},
      // Without a default entry only the named modules are written.
      {"libtessarel::ipc=debug",
       Level::Debug,
       {{"libtessarel::ipc", Level::Debug}, {"wyt_common::config", Level::Off}}},
      {" debug , , a=warn ,", Level::Debug, {{"a", Level::Warn}, {"b", Level::Debug}}},
      {"a=info,a=trace,error", Level::Trace, {{"a", Level::Trace}, {"b", Level::Error}}},
      {"info,off", Level::Off, {{"x", Level::Off}}},
      {"", Level::Error, {{"x", Level::Error}}},
  };
  for (const auto& c : cases) {
    auto spec = LogSpec::parse(c.spec);
    // ASSERT stops the test here, because the checks below dereference the result.
    ASSERT_TRUE(spec.ok()) << c.spec << ": " << spec.error().message;
    EXPECT_EQ(spec->max_level(), c.max) << c.spec;
    for (const auto& p : c.probes) {
      EXPECT_EQ(spec->level_for(p.target), p.passes) << c.spec << " / " << p.target;
      // A probe that expects Off skips this check; the check after it then shows that the value
      // one above Off is refused.
      EXPECT_TRUE(p.passes == Level::Off || spec->enabled(p.passes, p.target)) << c.spec;
      // Trace is left out because the cast below would produce a value past the most detailed
      // level.
      if (p.passes != Level::Trace) {
        EXPECT_FALSE(spec->enabled(static_cast<Level>(static_cast<int>(p.passes) + 1), p.target))
            << c.spec << " / " << p.target;
      }
    }
  }
}

TEST(LogSpec, RejectsEverythingItCannotRead) {
  // The cases include an unknown name after a valid entry, a second slash, an expression with an
  // open parenthesis, and an empty module or level around "=".
  for (const char* bad : {"bogus", "info,bogus", "a/b/c", "info/(", "a=", "=info", "a=b=c",
                          "a=loud", "debug//x", "a=info=trace"}) {
    EXPECT_FALSE(LogSpec::parse(bad).ok()) << bad;
  }
}

TEST(LogSpec, FilterKeepsOnlyMatchingMessages) {
  // The match is a search within the message, so "ipc_service" is found in the middle of the
  // second message below.
  auto spec = LogSpec::parse("debug/server|ipc_\\w+");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->has_filter());
  EXPECT_EQ(spec->default_level(), Level::Debug);
  EXPECT_TRUE(spec->matches("server restart"));
  EXPECT_TRUE(spec->matches("Failed to start ipc_service: x"));
  EXPECT_FALSE(spec->matches("Username: root"));

  auto no_filter = LogSpec::parse("info");
  ASSERT_TRUE(no_filter.ok());
  EXPECT_TRUE(no_filter->matches("anything"));
  // An empty filter matches every message.
  auto empty = LogSpec::parse("info/");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->matches("anything"));
}

}  // namespace
}  // namespace wyt_common::log
