/*
 * Keeps the application's names and settings maps in function-local statics, each behind its own
 * lock, and builds paths from the names. A configuration file's path starts from a copy of the
 * name plus a suffix, goes through the directory lookup and ends with the extension. Log and IPC
 * paths use the name as it stands, spaces included. Nothing here creates the directories it names.
 */
#include "libs/wyt_common/src/config/config.h"

#include <unistd.h>

#include <optional>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/utf8.h"

namespace wyt_common::config {
namespace {

// Joins by POSIX rules: an absolute name replaces the directory; otherwise one
// "/" separates the two unless the directory is empty or already ends with "/".
std::string join(std::string dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  // An empty directory gets no "/", which would make a relative name absolute: "" and "log" give
  // "log". An empty name leaves the separator at the end.
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir.append(name);
  return dir;
}

// The path less its last component; nothing when the path is empty or the root.
std::optional<std::string> parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  // A lone name such as "a" has the empty path as its parent, which differs from having none.
  if (slash == std::string_view::npos) return std::string();
  std::string_view p = path.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // For "/a" the cut leaves nothing before the slash, so the parent is the root.
  if (p.empty()) return std::string("/");
  return std::string(p);
}

std::string dashes_for_spaces(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '-';
  }
  return s;
}

// Goes on after each inserted text, so a match inside `to` is not replaced again. `from` must not
// be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

// The static is built on the first call, once even when threads race, so other static initialisers
// can use it in whatever order they run.
RwLocked<std::string>& APP_NAME() {
  static NoDestructor<RwLocked<std::string>> v("PelVarin Remote");
  return *v;
}
RwLocked<std::string>& ORG() {
  static NoDestructor<RwLocked<std::string>> v("com.pelvarin");
  return *v;
}

RwLocked<OptionMap>& OVERRIDE_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& DEFAULT_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& OVERRIDE_LOCAL_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& DEFAULT_LOCAL_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& OVERRIDE_DISPLAY_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& DEFAULT_DISPLAY_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& BUILTIN_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}
RwLocked<OptionMap>& PRESET_SETTINGS() {
  static NoDestructor<RwLocked<OptionMap>> m;
  return *m;
}

std::string config_directory(std::string_view file_name) {
  // Copied before APP_NAME is locked, so the two locks are never held together here.
  const std::string org = ORG().copy();
  return APP_NAME().read([&](const std::string& app_name) -> std::string {
    std::optional<std::string> home = macplat::home_dir();
    if (!home) return std::string();
    std::string folder;
    // "com.pelvarin" and "PelVarin Remote" give "com.pelvarin.PelVarin-Remote"; an empty part adds
    // no stray dot.
    for (const std::string& part : {org, app_name}) {
      if (part.empty()) continue;
      if (!folder.empty()) folder.push_back('.');
      folder += dashes_for_spaces(part);
    }
    std::string dir = join(join(*home, "Library/Application Support"), folder);
    // A path that is not text cannot be searched as text; it stays as it is.
    if (is_valid_utf8(dir)) dir = replace_all(std::move(dir), "Application Support", "Preferences");
    return join(std::move(dir), file_name);
  });
}

std::string with_toml_extension(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Without a home directory the empty path passes through here, so config_file_path gives "" and
  // not ".toml".
  if (p.empty()) return std::string(path);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return std::string(path);
  // Trailing separators belong to no file name and are dropped, as the
  // extension goes right after the name.
  std::string out(p);
  out += ".toml";
  return out;
}

std::string config_file_path(std::string_view suffix) {
  // The suffix goes before the extension: "2" gives "PelVarin Remote2.toml". Unlike the folder
  // name, the file name keeps its spaces.
  std::string name = APP_NAME().copy();
  name += suffix;
  return with_toml_extension(config_directory(name));
}

std::string log_directory() {
  if (std::optional<std::string> home = macplat::home_dir()) {
    std::string rel = "Library/Logs/" + APP_NAME().copy();
    return join(*home, rel);
  }
  // config_directory looks up the home directory again; while there is none it gives "", which has
  // no parent, so the result is empty too.
  std::optional<std::string> up = parent(config_directory(""));
  if (!up) return std::string();
  return join(*up, "log");
}

std::string ipc_directory(uint32_t uid, std::string_view postfix) {
  const std::string app_name = APP_NAME().copy();
  // The uid is left out, so processes of different users arrive at the same directory.
  if (is_protected_ipc_postfix(postfix)) return "/tmp/" + app_name + "-service";
  return "/tmp/" + app_name + "-" + std::to_string(uid);
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string name = "ipc";
  name += postfix;
  // For uid 501 an empty postfix gives "/tmp/PelVarin Remote-501/ipc".
  return join(ipc_directory(static_cast<uint32_t>(geteuid()), postfix), name);
}

bool is_protected_ipc_postfix(std::string_view postfix) {
  // "_service" must match whole, so "_service2" is not protected, while "_uinput_" counts with or
  // without more text after it.
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

}  // namespace wyt_common::config
