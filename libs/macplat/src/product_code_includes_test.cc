// The model's control headers are for tests only: no product source outside
// the stand-in itself may include them, or product code could steer the
// platform it is meant to be tested against.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool is_test_only(const fs::path& p) {
  const std::string s = p.generic_string();
  return s.ends_with("_test.cc") || s.find("/testing/") != std::string::npos;
}

TEST(ProductCodeIncludes, NoProductSourceIncludesAModelControlHeader) {
  const char* root = std::getenv("WYT_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "WYT_SOURCE_DIR is not set";
  std::vector<std::string> offenders;
  size_t scanned = 0;
  for (const char* top : {"libs", "src", "service"}) {
    fs::path dir = fs::path(root) / top;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& p = entry.path();
      if (p.extension() != ".cc" && p.extension() != ".h") continue;
      if (is_test_only(p)) continue;
      // The stand-in's own sources implement the control headers.
      if (p.generic_string().find("/libs/macplat/") != std::string::npos) continue;
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      ++scanned;
      if (text.str().find("libs/macplat/testing/") != std::string::npos)
        offenders.push_back(p.string());
    }
  }
  EXPECT_GT(scanned, 0u);
  EXPECT_TRUE(offenders.empty()) << "first: " << offenders.front();
}

}  // namespace
