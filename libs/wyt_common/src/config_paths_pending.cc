// Stand-in until the application paths land; replaced by config_file_path.
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/config_file.h"

namespace wyt_common::config {
std::string config_file_path_text(std::string_view suffix) {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return "";
  return std::string(h) + "/Library/Preferences/com.pelvarin.PelVarin-Remote/PelVarin Remote" +
         std::string(suffix) + ".toml";
}
}  // namespace wyt_common::config
