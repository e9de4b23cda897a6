// The level specification of the file logger: a default level, levels for
// module paths, and an optional text filter on messages.
//
// Text form: a comma-separated list of entries, optionally followed by one "/"
// and a regular expression. An entry that is a level name (off, error, warn,
// info, debug, trace, any letter case) sets the default level; "module=level"
// sets the level of that module path and everything under it ("a::b" covers
// "a::b" and "a::b::c", not "a::bc"). Blank entries are skipped. Anything else
// is an error, and so are a second "/" and a filter that does not compile.
// A specification without a default entry drops the records of every target
// that no module entry covers; the empty specification keeps only errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/log/log.h"

namespace re2 {
class RE2;
}

namespace wyt_common::log {

// The specification used when the environment gives none: debug, with four
// chatty library targets lowered to warn.
inline constexpr std::string_view kDefaultLogSpec =
    "debug,http_client=warn,tls_client=warn,rtc_core=warn,rtc_media=warn";

class LogSpec {
 public:
  static Result<LogSpec> parse(std::string_view text);

  // The level of the most specific module entry covering `target`, else the
  // default level.
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) <= static_cast<int>(level_for(target));
  }
  // True when there is no filter or `message` contains a match of it.
  bool matches(std::string_view message) const;
  // The most detailed level of any entry: records above it can be dropped
  // before they are formatted.
  Level max_level() const;

  Level default_level() const { return default_; }
  const std::vector<std::pair<std::string, Level>>& modules() const { return modules_; }
  bool has_filter() const { return filter_ != nullptr; }

 private:
  Level default_ = Level::Error;
  // Sorted longest first, so the first covering entry is the most specific.
  std::vector<std::pair<std::string, Level>> modules_;
  std::shared_ptr<const re2::RE2> filter_;
};

// Level names in any letter case; nothing for an unknown name.
std::optional<Level> parse_level(std::string_view name);

}  // namespace wyt_common::log
