/*
 * Checks NoDestructor from two sides: construction inside one process, and what happens when a
 * process exits. The exit tests run their statements in a child process and read its status, where
 * 0 means no destructor ran and 3 means one did.
 */
#include "libs/wyt_common/src/base/no_destructor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace wyt_common {
namespace {

std::atomic<bool>& first_flag() {
  static NoDestructor<std::atomic<bool>> v(false);
  return *v;
}

std::atomic<bool>& second_flag() {
  static NoDestructor<std::atomic<bool>> v(false);
  return *v;
}

TEST(NoDestructorTest, EachCallSiteHoldsItsOwnInstanceBuiltOnceFromItsArguments) {
  EXPECT_NE(&first_flag(), &second_flag());
  first_flag() = true;
  EXPECT_FALSE(second_flag().load());
  EXPECT_EQ(&first_flag(), &first_flag());

  // The arguments reach the constructor in parentheses, so (3, 'x') means three copies of 'x';
  // braces would have made a two-character string.
  static NoDestructor<std::string> text(3, 'x');
  EXPECT_EQ(*text, "xxx");
  EXPECT_EQ(text->size(), 3u);
  EXPECT_EQ(text.get(), &*text);
}

// Leaves the process with another status if it is ever destroyed.
struct ExitsWhenDestroyed {
  // _Exit ends the process at once, even from within the exit already under way, where calling
  // exit again would be undefined.
  ~ExitsWhenDestroyed() { std::_Exit(3); }
};

void touch_held() {
  static NoDestructor<ExitsWhenDestroyed> v;
  (void)*v;
}

void touch_plain() {
  static ExitsWhenDestroyed v;
  (void)v;
}

TEST(NoDestructorTest, HeldValueOutlivesProcessExit) {
  EXPECT_EXIT(
      {
        touch_held();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The probe itself tells a destroyed value apart.
  EXPECT_EXIT(
      {
        touch_plain();
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace wyt_common
