// The trusted-device list's JSON forms and the expiry rule.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/testing/alloc_fault.h"

// Stands outside the namespaces because a replacement operator new must be declared at global
// scope. The last test depends on it to have large allocations refused.
WYT_TESTING_REPLACE_OPERATOR_NEW();

namespace wyt_common::config {
namespace {

// For the first rows the threshold is 1718000000000 - 7776000000 = 1710224000000: that very time
// is still valid and one millisecond earlier is expired. In the last row the subtraction itself
// overflows, which must read as not expired even though the time is the smallest possible.
TEST(TrustedDeviceExpiry, BoundaryIsNinetyDaysInclusive) {
  const int64_t now = 1'718'000'000'000;
  struct Case {
    int64_t time;
    int64_t now;
    bool expired;
  };
  const Case cases[] = {
      {now - kTrustedDeviceLifetimeMs, now, false},
      {now - kTrustedDeviceLifetimeMs - 1, now, true},
      {now, now, false},
      // A clock before the epoch reads as 0.
      {-kTrustedDeviceLifetimeMs, 0, false},
      {-kTrustedDeviceLifetimeMs - 1, 0, true},
      // Times near the 64-bit limits must not overflow.
      {std::numeric_limits<int64_t>::max(), now, false},
      {std::numeric_limits<int64_t>::min(), now, true},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    TrustedDevice d;
    d.time = c.time;
    EXPECT_EQ(trusted_device_expired(d, c.now), c.expired) << c.time << " at " << c.now;
  }
  // The bound also checks the unit: a clock counting seconds would give a value about a thousand
  // times smaller and fail.
  EXPECT_GT(current_time_millis(), 1'600'000'000'000);
}

TEST(TrustedDeviceExpiry, PruneKeepsTheOrderOfTheRest) {
  const int64_t now = 10'000'000'000;
  TrustedDevices list = {{{1}, now, "a", "", ""},
                         {{2}, 0, "old", "", ""},
                         {{3}, now, "b", "", ""},
                         {{3}, now, "b", "", ""}};
  // The threshold is 10000000000 - 7776000000 = 2224000000, so only the entry with time 0 goes.
  EXPECT_EQ(prune_expired_trusted_devices(list, now), 1u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[2], list[1]);  // duplicates stay
}

TEST(TrustedDevicesJson, WritesCompactTextInFieldOrder) {
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
  // The second entry gathers the awkward values: an empty hwid, a negative time, and an id with a
  // quote, a backslash, a newline and a control character. Byte 0x7F and the two-byte UTF-8 name
  // must come out unescaped, which is why the expected text switches to ordinary literals for
  // them: raw literals would keep the backslashes.
  TrustedDevices list = {{{1, 255}, 1718000000000, "x", "n", "p"},
                         {{}, -5, "q\"\\\n\x01\x7f", "\xC3\xA9", ""}};
  EXPECT_EQ(trusted_devices_to_json(list),
            R"([{"hwid":[1,255],"time":1718000000000,"id":"x","name":"n","platform":"p"},)"
            R"({"hwid":[],"time":-5,"id":"q\"\\\n\u0001)"
            "\x7f"
            R"(","name":")"
            "\xC3\xA9"
            R"(","platform":""}])");
}

TEST(TrustedDevicesJson, ReadsBothElementFormsAndRoundTrips) {
  // The first element has its keys in reverse order, an unknown nested member and a string hwid;
  // the second is the array form. Both are written back as objects with a byte list, so the text
  // changes in the round trip but the records do not.
  auto r = trusted_devices_from_json(R"( [ {"platform":"p","extra":{"deep":[1,{"x":null}]},
      "name":"n","id":"i","time":7,"hwid":"abc"},
      [[1,2],-3,"i2","n2","p2"] ] )");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const TrustedDevices expected = {{{97, 98, 99}, 7, "i", "n", "p"},
                                   {{1, 2}, -3, "i2", "n2", "p2"}};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(trusted_devices_to_json(*r),
            R"([{"hwid":[97,98,99],"time":7,"id":"i","name":"n","platform":"p"},)"
            R"({"hwid":[1,2],"time":-3,"id":"i2","name":"n2","platform":"p2"}])");
  auto again = trusted_devices_from_json(trusted_devices_to_json(*r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected);
  // An unknown member nested 100000 levels deep must be skipped without exhausting the stack or
  // meeting a depth limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto skipped = trusted_devices_from_json(
      R"([{"x":)" + deep + R"(,"hwid":[],"time":0,"id":"","name":"","platform":""}])");
  ASSERT_TRUE(skipped.ok()) << skipped.error().message;
  EXPECT_EQ(skipped->size(), 1u);
  auto empty = trusted_devices_from_json(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(TrustedDevicesJson, RejectsEveryMalformedList) {
  // The rows cover a wrong outer type, missing, repeated and null fields, bytes outside 0 to 255,
  // numbers that are not integers or do not fit, arrays of four and six values, and text that is
  // cut short or continues after the list. The row with byte 0xFF is an ordinary literal because a
  // raw one would not turn the escape into that byte.
  const char* bad[] = {
      "",
      "{}",
      "[1]",
      "[null]",
      R"([{"hwid":[1],"time":1,"id":"i","name":"n"}])",                          // platform missing
      R"([{"hwid":[1],"time":1,"id":"i","name":"n","platform":"p","id":"j"}])",  // repeated key
      R"([{"hwid":[1],"time":1,"id":"i","name":"n","platform":null}])",
      R"([{"hwid":[256],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[-1],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1.0],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[[1]],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":5,"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1.5,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1e3,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":"1","id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1,"id":1,"name":"n","platform":"p"}])",
      R"([[[1],1,"i","n"]])",
      R"([[[1],1,"i","n","p","extra"]])",
      R"([[[1],1,"i","n",{"p":1}]])",
      R"([{"hwid":[1],"time":1,"id":"i","name":"n","platform":"p"}] x)",
      R"([{"hwid":[1],"time":1,"id":"i","name":"n","platform":"p"})",
      "[{\"hwid\":[1],\"time\":1,\"id\":\"\xFF\",\"name\":\"n\",\"platform\":\"p\"}]",
  };
  for (const char* text : bad) {
    auto got = trusted_devices_from_json(text);
    // An assertion rather than an expectation, since the next line reads the error, which exists
    // only when the parse failed.
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().code, ErrorCode::kDataLoss) << text;
  }
  // The counterpart of the 9223372036854775808 row: with a minus sign the same digits are exactly
  // the int64_t minimum and must be accepted.
  EXPECT_TRUE(
      trusted_devices_from_json(
          R"([{"hwid":[1],"time":-9223372036854775808,"id":"i","name":"n","platform":"p"}])")
          .ok());
}

// What a general JSON parser has always let through, or not, around the
// entries: a byte-order mark, "-0" as an integer, and the checks of skipped
// members (strict strings, floats within range).
TEST(TrustedDevicesJson, ReadsTheEdgesAsAlways) {
  // Holds the five required members without braces, so that each case can put one unknown member
  // in front and the result depends on that member alone.
  const std::string entry = R"("hwid":[1],"time":1,"id":"i","name":"n","platform":"p")";
  struct Case {
    std::string text;
    bool ok;
  };
  // The mark is passed over only when complete and at the very start. Among skipped numbers,
  // 1e-400 merely underflows and passes, while 1e400 and a 1 followed by 400 zeros exceed the
  // range of a double. A surrogate pair passes; a lone surrogate fails as a value, as a key inside
  // a skipped object, and in a string hwid.
  const Case cases[] = {
      {"\xEF\xBB\xBF[]", true},
      {"\xEF\xBB[]", false},
      {" \xEF\xBB\xBF[]", false},
      {R"([{"hwid":[-0],"time":-0,"id":"i","name":"n","platform":"p"}])", true},
      {R"([{"hwid":[1],"time":-0.0,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"x":1e-400,)" + entry + "}]", true},
      {R"([{"x":[1e400],)" + entry + "}]", false},
      {R"([{"x":1)" + std::string(400, '0') + "," + entry + "}]", false},
      {R"([{"x":"\ud83d\ude00",)" + entry + "}]", true},
      {R"([{"x":"\ud800",)" + entry + "}]", false},
      {R"([{"x":{"\udc00":1},)" + entry + "}]", false},
      {R"([{"x":"\u00e9\u0000",)" + entry + "}]", true},
      {R"([{"hwid":"\ud800","time":1,"id":"i","name":"n","platform":"p"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_devices_from_json(c.text).ok(), c.ok) << c.text;
  // The array form must accept "-0" too, both as a byte and as the time.
  auto zero = trusted_devices_from_json(R"([[[-0],-0,"i","n","p"]])");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, (TrustedDevices{{{0}, 0, "i", "n", "p"}}));
}

TEST(TrustedDevicesJson, ExhaustedMemoryIsAnErrorOfItsOwn) {
  // A name with an escape is decoded apart from the text: 8 MiB of it needs
  // blocks that the test then refuses.
  const std::string text = R"([{"hwid":[1],"time":1,"id":"i","name":"\n)" +
                           std::string(size_t{8} << 20, 'a') + R"(","platform":"p"}])";
  // Blocks of a size around 4 MiB and up are refused while the lambda runs, and the 8 MiB name
  // cannot be decoded without one.
  const auto [got, refused] = wyt_common::testing::read_with_large_allocations_refused(
      size_t{4} << 20, [&] { return trusted_devices_from_json(text); });
  // Shows that a refusal really took place; without it the test could pass or fail for some
  // unrelated reason.
  EXPECT_GT(refused, 0u);
  ASSERT_FALSE(got.ok());
  // A code other than kDataLoss lets a caller tell a shortage of memory from a malformed list. The
  // final read of the same text shows that the text itself is valid.
  EXPECT_EQ(got.error().code, ErrorCode::kResourceExhausted);
  EXPECT_EQ(got.error().message, "memory exhausted while reading trusted devices");
  EXPECT_TRUE(trusted_devices_from_json(text).ok());
}

}  // namespace
}  // namespace wyt_common::config
