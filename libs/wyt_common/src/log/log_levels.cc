/*
 * Turns the text form of a logging specification into a LogSpec and answers, for a record, which
 * level applies to its target and whether its message passes the filter. Parsing cuts off the
 * filter first, then reads the comma list into a default level and a module list, and the first
 * bad entry fails the whole text. The module list is left sorted longest first, and the level
 * lookup depends on that order because it stops at the first covering entry.
 */
#include "libs/wyt_common/src/log/log_levels.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

namespace wyt_common::log {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `target` is `module` itself or lies below it.
bool covers(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames)
    if (iequals(n, name)) return l;
  return std::nullopt;
}

Result<LogSpec> LogSpec::parse(std::string_view text) {
  LogSpec spec;
  std::string_view list = text;
  std::optional<std::string_view> filter;
  // The split at "/" comes before the split at commas, so a comma after the slash stays in the
  // expression: "info/a,b" gives the list "info" and the filter "a,b".
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    list = text.substr(0, slash);
    filter = text.substr(slash + 1);
    if (filter->find('/') != std::string_view::npos)
      return Err("invalid logging spec '" + std::string(text) + "' (too many '/'s)");
  }

  bool any_entry = false;
  bool default_given = false;
  while (true) {
    size_t comma = list.find(',');
    // For the last entry `comma` is npos and substr takes the rest of the list, so that entry is
    // handled before the loop breaks below.
    std::string_view entry = trim(list.substr(0, comma));
    if (!entry.empty()) {
      any_entry = true;
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return Err("invalid logging spec '" + std::string(entry) + "'");
        spec.default_ = *level;
        default_given = true;
      } else {
        std::string_view module = trim(entry.substr(0, eq));
        std::string_view value = trim(entry.substr(eq + 1));
        auto level = parse_level(value);
        if (module.empty() || value.find('=') != std::string_view::npos || !level)
          return Err("invalid logging spec '" + std::string(entry) + "'");
        // A repeated module overwrites its earlier level, so "a=info,a=trace" leaves one entry for
        // "a", at trace.
        auto it = std::find_if(spec.modules_.begin(), spec.modules_.end(),
                               [&](const auto& m) { return m.first == module; });
        if (it != spec.modules_.end())
          it->second = *level;
        else
          spec.modules_.emplace_back(std::string(module), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (any_entry && !default_given) spec.default_ = Level::Off;
  // Length alone is enough to order by: two modules that cover the same target are both prefixes
  // of it, so the longer one is the more specific.
  std::stable_sort(spec.modules_.begin(), spec.modules_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  if (filter) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re =
        std::make_shared<const RE2>(re2::StringPiece(filter->data(), filter->size()), options);
    if (!re->ok()) return Err("invalid log filter '" + std::string(*filter) + "': " + re->error());
    spec.filter_ = std::move(re);
  }
  return spec;
}

Level LogSpec::level_for(std::string_view target) const {
  for (const auto& [module, level] : modules_)
    if (covers(module, target)) return level;
  return default_;
}

bool LogSpec::matches(std::string_view message) const {
  if (!filter_) return true;
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *filter_);
}

Level LogSpec::max_level() const {
  // This relies on the numeric values of Level rising with detail, as enabled() does.
  int max = static_cast<int>(default_);
  for (const auto& m : modules_) max = std::max(max, static_cast<int>(m.second));
  return static_cast<Level>(max);
}

}  // namespace wyt_common::log
