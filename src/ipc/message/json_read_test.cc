/*
 * Pins down which JSON texts the message reader accepts and what value each one gives. Most tests
 * are tables passed to check_cases, which reads an input and a canonical text with the same reader
 * and compares the two values, or expects the input to be refused. The rows move from the outer
 * envelope to payloads, strings, records that fall back to defaults, and enums nested in other
 * messages. Two tests also watch the count of defaulted fields, and the last table covers the
 * lookup that finds a message's tag without reading the whole message.
 */
#include "src/ipc/message/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace libtessarel::ipc {
namespace {

// Marks a row whose input must be refused. It cannot be mistaken for a canonical text, since the
// bare word is not JSON, and the comparison with it is by characters because Case::expected is a
// std::string.
constexpr const char* kReject = "REJECT";

// Both config records with their fields written out at the values the reader gives to absent ones,
// which the row with two empty objects shows. Rows that expect this text say that everything in
// the input was missing, ignored or replaced by a default.
const std::string kSync0 =
    R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})";

// Wraps inner in n arrays: nest(2, "1") is [[1]]. With an empty inner the innermost array is
// empty, so nest(126, "") is exactly 126 levels deep, without counting the objects that a caller
// puts around it.
std::string nest(int n, const std::string& inner) {
  return std::string(n, '[') + inner + std::string(n, ']');
}

// One row of a table. When input and expected are the same text, the row checks little more than
// that the text is accepted; when they differ, it states that two spellings mean the same value.
struct Case {
  std::string input;
  std::string expected;  // a canonical text that reads to the same value, or kReject
};

// Each accepted input must read to the same value as its canonical form.
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = json_read_data(c.input);
    if (c.expected == kReject) {
      // A wrongly accepted input is recorded and the loop goes on, so one run lists every such row
      // up to the first fatal failure.
      EXPECT_FALSE(got.ok()) << "accepted: " << c.input;
      continue;
    }
    // Fatal, because *got is used below. In a helper, ASSERT_TRUE returns from the helper alone:
    // the remaining rows of this table are not run, but the calling test continues after
    // check_cases.
    ASSERT_TRUE(got.ok()) << "rejected: " << c.input << "\n  " << got.error().message;
    // The expected text goes through the reader under test as well, so the comparison proves that
    // both texts give the same value, not which value that is. A wrong canonical text is reported
    // by itself instead of as a mismatch.
    auto want = json_read_data(c.expected);
    ASSERT_TRUE(want.ok()) << "canonical text rejected: " << c.expected << "\n  "
                           << want.error().message;
    EXPECT_TRUE(*got == *want) << c.input;
  }
}

// A message is an object with "t" and "c", or an array of exactly those two in that order. In the
// object form the tag may also be an object with the name as its one key and null as its value;
// the array form refuses that. A missing "c" counts as null, which suits variants with no payload
// or a nullable one: Close and SyncConfig pass without it, while ClickTime and Theme do not. The
// array needs its second element even when that is null.
TEST(JsonReadData, Envelope) {
  check_cases({
      {R"({"t":"Close"})", R"({"t":"Close"})"},
      {R"({"t":"Close","c":null})", R"({"t":"Close"})"},
      {R"(["Close",null])", R"({"t":"Close"})"},
      {R"({"t":{"Close":null}})", R"({"t":"Close"})"},
      {R"({"\u0074":"Close"})", R"({"t":"Close"})"},
      {R"(["Close"])", kReject},
      {R"({"t":"Close","c":{}})", kReject},
      {R"({"t":"Close","c":0})", kReject},
      {R"({"t":"Close","c":false})", kReject},
      {R"({"t":"Close","c":""})", kReject},
      {R"({"t":"Close","c":[]})", kReject},
      {R"({"t":{"Close":{}}})", kReject},
      {R"({"t":{"Close":null,"x":null}})", kReject},
      {R"({"t":{}})", kReject},
      {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {R"({"t":{"SyncConfig":null},"c":null})", R"({"t":"SyncConfig","c":null})"},
      {R"(["SyncConfig"])", kReject},
      {R"({"t":"ClickTime"})", kReject},
      {R"({"t":"Theme"})", kReject},
      {R"({})", kReject},
      {R"({"c":5})", kReject},
      {R"({"x":1})", kReject},
      {R"({"c":null,"x":1})", kReject},
      {R"([])", kReject},
      {"", kReject},
      {"  ", kReject},
      {"null", kReject},
      {R"("Close")", kReject},
      {R"({"t":"Close","t":"Close"})", kReject},
      {R"({"c":1,"c":2,"t":"Theme"})", kReject},
      {R"({"t":"Theme","c":"a","c":"b"})", kReject},
      {R"({"t":"Theme","c":"a","t":"Theme"})", kReject},
      {R"({"t":"Theme","c":5,"c":"b"})", kReject},
      {R"({"t":"Theme","x":[1,{"y":null}],"c":"default"})", R"({"t":"Theme","c":"default"})"},
      {R"({"x":{"t":"Close"},"t":"Theme","y":"z","c":"default","z":[]})",
       R"({"t":"Theme","c":"default"})"},
      {R"({"t":"Theme","c":"default","x":tru})", kReject},
      {R"({"t":"Theme","c":"default","x":})", kReject},
      {R"({"t":"Theme","c":"default",})", kReject},
      {R"({"t":"Theme" "c":"default"})", kReject},
      {R"({"t" "Theme","c":"default"})", kReject},
      {R"({"t":"close"})", kReject},
      {R"({"t":"Clos"})", kReject},
      {R"({"t":7})", kReject},
      {R"({"t":["Close"]})", kReject},
      {R"({"t":null})", kReject},
      {R"([7,null])", kReject},
      {R"([{"Close":null},null])", kReject},
      {R"({"t ":"Close"})", kReject},
      {R"({1:"Close"})", kReject},
      {" \t\r\n{ \"t\" : \"Theme\" , \"c\" : \"a\" }\r\n", R"({"t":"Theme","c":"a"})"},
      {" \t\r\n[ \"Theme\" , \"a\" ]\r\n", R"({"t":"Theme","c":"a"})"},
      {"{\"t\":\"Close\"}\f", kReject},
      {"\f{\"t\":\"Close\"}", kReject},
      {R"({"t":"Close"}{})", kReject},
      {R"({"t":"Close"} x)", kReject},
      {"{\"t\":\"Close\",\xC2\xA0\"c\":null}", kReject},
      {R"(["Theme","a","b"])", kReject},
      {R"(["Theme","a",])", kReject},
      {R"(["Theme",])", kReject},
      {R"(["Theme","a")", kReject},
      {R"({"t":"Theme","c":"a")", kReject},
      {R"({"t":"Close")", kReject},
  });
}

// Ignored members are skipped without the nesting budget, to any depth, but
// must still be well-formed (the exact budget limits: json_value_test.cc and
// json_read_content_test.cc).
TEST(JsonReadData, IgnoredMembersOfAnyDepth) {
  // The skipped member is tried in three places: beside the tag, inside a struct payload, and
  // between the tag and content of a nested enum. In the second row, two objects and 126 arrays
  // make 128 levels.
  check_cases({
      {R"({"t":"Close","x":)" + nest(500, "1") + "}", R"({"t":"Close"})"},
      {R"({"t":"ChatMessage","c":{"text":"x","z":)" + nest(126, "") + "}}",
       R"({"t":"ChatMessage","c":{"text":"x"}})"},
      {R"({"t":"Whiteboard","c":["w",{"t":{"Cursor":null},"z":)" + nest(200, "") +
           R"(,"c":[1,2,3,4,"a"]}]})",
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4,"a"]}]})"},
  });
  // 1 << 20 is 1048576 brackets. A skip that called itself once for each level would be likely to
  // exhaust the stack here, so this keeps the skipping code from becoming recursive.
  std::string deep_skip =
      R"({"t":"Close","x":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_TRUE(json_read_data(deep_skip).ok());
  // The same depth with no closing brackets: the final brace arrives while the arrays are still
  // open. Skipping must therefore keep track of what is open and not merely run to the end of the
  // text.
  std::string unbalanced = R"({"t":"Close","x":)" + std::string(1 << 20, '[') + "}";
  EXPECT_FALSE(json_read_data(unbalanced).ok());
}

// Integers are held to the range of their field and to integer spelling. UserSid takes 4294967295
// but not 4294967296, and NatType stops at 2147483647 and -2147483648. A fraction, an exponent, a
// leading zero or -0 is refused even where the number would be whole, as in 0.0 or 1e0, and so is
// a number in quotes. Tuples need their exact length: SwitchSidesUuid with two elements fails,
// because the nullable third one must be written as null.
TEST(JsonReadData, PayloadShapes) {
  // Three rules here are easy to break. RawMessage refuses a string for its bytes, but an element
  // of RemoveTrustedDevices accepts one, so "abc" equals [97,98,99]. A repeated key in the Options
  // map keeps the last value, whereas a repeated field of a struct such as ChatMessage is an
  // error. The result of AllFilesResult is an object with exactly one key, Ok or Err, matched by
  // case. The "data" member of FileBlockFromCM is ignored, so the text with it equals the text
  // without it.
  check_cases({
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3,"data":[1,2]}})",
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"conn_id":3}})", kReject},
      {R"({"t":"Login","c":[1]})", kReject},
      {R"({"t":"UserSid","c":-1})", kReject},
      {R"({"t":"UserSid","c":4294967296})", kReject},
      {R"({"t":"UserSid","c":4294967295})", R"({"t":"UserSid","c":4294967295})"},
      {R"({"t":"RawMessage","c":"abc"})", kReject},
      {R"({"t":"RawMessage","c":[0,255]})", R"({"t":"RawMessage","c":[0,255]})"},
      {R"({"t":"RawMessage","c":[256]})", kReject},
      {R"({"t":"RawMessage","c":[-1]})", kReject},
      {R"({"t":"RawMessage","c":[1.0]})", kReject},
      {R"(["SwitchSidesUuid",["a","b"]])", kReject},
      {R"(["SwitchSidesUuid",["a","b",null,1]])", kReject},
      {R"({"t":"RemoveTrustedDevices","c":["abc",[1,2]]})",
       R"({"t":"RemoveTrustedDevices","c":[[97,98,99],[1,2]]})"},
      {R"({"t":"RemoveTrustedDevices","c":[]})", R"({"t":"RemoveTrustedDevices","c":[]})"},
      {R"(["SwitchSidesUuid",["a","b",null]])", R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
      {R"({"t":"NatType","c":2147483647})", R"({"t":"NatType","c":2147483647})"},
      {R"({"t":"NatType","c":-2147483648})", R"({"t":"NatType","c":-2147483648})"},
      {R"({"t":"NatType","c":0})", R"({"t":"NatType","c":0})"},
      {R"({"t":"NatType","c":2147483648})", kReject},
      {R"({"t":"NatType","c":-2147483649})", kReject},
      {R"({"t":"NatType","c":-0})", kReject},
      {R"({"t":"NatType","c":0.0})", kReject},
      {R"({"t":"NatType","c":1e0})", kReject},
      {R"({"t":"NatType","c":1E0})", kReject},
      {R"({"t":"NatType","c":01})", kReject},
      {R"({"t":"NatType","c":"5"})", kReject},
      {R"({"t":"NatType","c":-})", kReject},
      {R"({"t":"NatType","c":1.})", kReject},
      {R"({"t":"ClickTime","c":9223372036854775808})", kReject},
      {R"({"t":"ClickTime","c":-9223372036854775808})",
       R"({"t":"ClickTime","c":-9223372036854775808})"},
      {R"({"t":"ClickTime","c":-9223372036854775809})", kReject},
      {R"({"t":"ControllingSessionCount","c":18446744073709551615})",
       R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
      {R"({"t":"ControllingSessionCount","c":18446744073709551616})", kReject},
      {R"({"t":"ControllingSessionCount","c":-1})", kReject},
      {R"({"t":"OnlineStatus","c":[-5,false]})", R"({"t":"OnlineStatus","c":[-5,false]})"},
      {R"({"t":"OnlineStatus","c":[9223372036854775808,false]})", kReject},
      {R"({"t":"OnlineStatus"})", R"({"t":"OnlineStatus","c":null})"},
      {R"({"t":"ChatMessage","c":["x"]})", kReject},
      {R"({"t":"ChatMessage","c":{"text":"x","y":1}})", R"({"t":"ChatMessage","c":{"text":"x"}})"},
      {R"({"t":"ChatMessage","c":{}})", kReject},
      {R"({"t":"ChatMessage","c":{"text":"x","text":"x"}})", kReject},
      {R"({"t":"Config","c":["a"]})", kReject},
      {R"({"t":"Config","c":["a",null]})", R"({"t":"Config","c":["a",null]})"},
      {R"({"t":"Theme","c":5})", kReject},
      {R"({"t":"SystemInfo","c":""})", R"({"t":"SystemInfo","c":""})"},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", R"({"t":"Options","c":{"a":"2"}})"},
      {R"({"t":"Options","c":{}})", R"({"t":"Options","c":{}})"},
      {R"({"t":"Options"})", R"({"t":"Options","c":null})"},
      {R"({"t":"Options","c":{"a":1}})", kReject},
      {R"({"t":"ConfirmedKey","c":[[1],[2]]})", R"({"t":"ConfirmedKey","c":[[1],[2]]})"},
      {R"({"t":"ConfirmedKey","c":[[1]]})", kReject},
      {R"({"t":"ConfirmedKey","c":[[],[],[]]})", kReject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":[1,2]}}})",
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":[1,2]}}})"},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":"Ok"}})", kReject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":[1],"Err":"x"}}})",
       kReject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{}}})", kReject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"ok":[1]}}})",
       kReject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Err":[1]}}})",
       kReject},
      {R"({"t":"SocksWs","c":[null,"Y"]})", R"({"t":"SocksWs","c":[null,"Y"]})"},
      {R"({"t":"SocksWs","c":[null]})", kReject},
  });
}

// Every field of a struct variant is required, in any order.
TEST(JsonReadData, LoginFields) {
  // Each entry is a complete member, name and value, so the texts below can reorder, drop, repeat
  // or rename a field by changing the list alone.
  const std::vector<std::string> members = {R"("id":1)",
                                            R"("is_file_transfer":true)",
                                            R"("is_view_camera":false)",
                                            R"("is_terminal":true)",
                                            R"("peer_id":"p")",
                                            R"("name":"n")",
                                            R"("avatar":"a")",
                                            R"("authorized":true)",
                                            R"("port_forward":"f")",
                                            R"("keyboard":true)",
                                            R"("clipboard":false)",
                                            R"("audio":true)",
                                            R"("file":false)",
                                            R"("file_transfer_enabled":true)",
                                            R"("restart":false)",
                                            R"("recording":true)",
                                            R"("block_input":false)",
                                            R"("privacy_mode":true)",
                                            R"("from_switch":false)"};
  // Joins the members with commas and closes both the content and the message, so the texts are
  // well-formed JSON and a refusal comes from the set of fields.
  auto login = [&](const std::vector<std::string>& ms) {
    std::string t = R"({"t":"Login","c":{)";
    for (size_t i = 0; i < ms.size(); ++i) t += (i ? "," : "") + ms[i];
    return t + "}}";
  };
  const std::string forward = login(members);
  auto want = json_read_data(forward);
  ASSERT_TRUE(want.ok());
  // Reversing the list moves every field except the middle one of the 19, so equal values show
  // that fields are matched by name and not by position.
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  auto got = json_read_data(login(reversed));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == *want);
  // Tries each of the 19 fields twice, once left out and once repeated, which gives 38 texts that
  // must be refused. A failure prints the member concerned.
  for (size_t skip = 0; skip < members.size(); ++skip) {
    std::vector<std::string> fewer = members;
    fewer.erase(fewer.begin() + static_cast<long>(skip));
    EXPECT_FALSE(json_read_data(login(fewer)).ok()) << members[skip];
    std::vector<std::string> twice = members;
    // The copy at the end has the same value as the first, so what is refused is the repetition
    // itself and not a conflict between two values.
    twice.push_back(members[skip]);
    EXPECT_FALSE(json_read_data(login(twice)).ok()) << members[skip];
  }
  std::vector<std::string> renamed = members;
  // "ID" is not matched to "id": it is skipped as an unknown member, and the message then fails
  // because the required "id" is absent.
  renamed[0] = R"("ID":1)";
  EXPECT_FALSE(json_read_data(login(renamed)).ok());
}

TEST(JsonReadData, Strings) {
  check_cases({
      {R"({"t":"Theme","c":"\t"})", "{\"t\":\"Theme\",\"c\":\"\\t\"}"},
      {R"({"t":"Theme","c":"\uD83D\uDE00"})", "{\"t\":\"Theme\",\"c\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"t":"Theme","c":"\u0000"})", R"({"t":"Theme","c":"\u0000"})"},
      {R"({"t":"Theme","c":"\/\"\\\b\f\n\r\u00E9"})",
       "{\"t\":\"Theme\",\"c\":\"/\\\"\\\\\\b\\f\\n\\r\xC3\xA9\"}"},
      {R"({"t":"RemoveTrustedDevices","c":["\uDC00"]})",
       R"({"t":"RemoveTrustedDevices","c":[[237,176,128]]})"},
      {R"({"t":"RemoveTrustedDevices","c":["\uD800\n"]})",
       R"({"t":"RemoveTrustedDevices","c":[[237,160,128,10]]})"},
      {R"({"t":"RemoveTrustedDevices","c":["\uD800\u0041"]})", kReject},
      {"{\"t\":\"RemoveTrustedDevices\",\"c\":[\"a\x01\"]}",
       R"({"t":"RemoveTrustedDevices","c":[[97,1]]})"},
      {"{\"t\":\"Theme\",\"c\":\"a\tb\"}", kReject},
      {R"({"t":"Theme","c":"\uDC00"})", kReject},
      {R"({"t":"Theme","c":"\uD800"})", kReject},
      {R"({"t":"Theme","c":"\uD800x"})", kReject},
      {R"({"t":"Theme","c":"\x"})", kReject},
      {R"({"t":"Theme","c":"\u12"})", kReject},
      {R"({"t":"Theme","c":"abc)", kReject},
      // Skipped strings are checked for their grammar only.
      {R"({"t":"Close","x":"\uDC00"})", R"({"t":"Close"})"},
      {"{\"t\":\"Close\",\"x\":\"\x01\"}", kReject},
      {R"({"t":"Close","x":1e400})", R"({"t":"Close"})"},
  });
}

// This record is lenient where the messages above are strict. A missing field takes its default,
// and so does a field that holds a number, a boolean or null in place of a string. An array or
// object in that position is refused. The record may also be an array, filled from the front:
// ["p"] sets proxy alone and [] sets nothing, but a fourth element is too many.
TEST(JsonReadData, Socks5Server) {
  // A field counts as seen even when its value was replaced by the default, so "proxy":1 followed
  // by "proxy":"b" is refused as a repetition. Leniency stops at the grammar too: "proxy":tru
  // fails the whole message.
  check_cases({
      {R"({"t":"Socks","c":{"proxy":5,"username":"u"}})",
       R"({"t":"Socks","c":{"proxy":"","username":"u","password":""}})"},
      {R"({"t":"Socks","c":{"proxy":true,"username":null,"password":-1.5e3}})",
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {R"({"t":"Socks","c":["p"]})",
       R"({"t":"Socks","c":{"proxy":"p","username":"","password":""}})"},
      {R"({"t":"Socks","c":[]})", R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {R"({"t":"Socks","c":{"x":[1],"password":"w"}})",
       R"({"t":"Socks","c":{"proxy":"","username":"","password":"w"}})"},
      {R"({"t":"Socks","c":{"proxy":[1]}})", kReject},
      {R"({"t":"Socks","c":{"proxy":{}}})", kReject},
      {R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", kReject},
      {R"({"t":"Socks","c":{"proxy":1,"proxy":"b"}})", kReject},
      {R"({"t":"Socks","c":["a","b","c","d"]})", kReject},
      {R"({"t":"Socks","c":"x"})", kReject},
      {R"({"t":"Socks","c":5})", kReject},
      {R"({"t":"Socks","c":null})", R"({"t":"Socks","c":null})"},
      {R"({"t":"Socks","c":{"proxy":tru}})", kReject},
  });
  JsonReadStats stats;
  ASSERT_TRUE(json_read_data(R"({"t":"Socks","c":{"proxy":5,"username":"u"}})", &stats).ok());
  // Counts proxy, whose number was replaced, but not password, which is merely absent. The counter
  // thus tells unusable values apart from missing ones.
  EXPECT_EQ(stats.defaulted_fields, 1u);
}

// Both records may be objects or arrays, and fields may be missing, but the outer pair must have
// exactly two elements and neither may be null. A scalar of the wrong type or out of range gives
// the default: nat_type 1.5 and serial 2147483648 both do. The socks field does not fall back for
// 5 or "x", though an empty object there is a server with default fields. Unknown names may
// repeat; known ones may not, even if the first was defaulted.
TEST(JsonReadData, ConfigRecords) {
  // For a compound value, the place of the bad element decides. In [[1],[256]] just closing
  // brackets follow the 256, and key_pair takes its default; in [[256],[1]] more elements follow,
  // and the message is refused. The keys_confirmed rows show the same, with {"a":true,"b":1}
  // passing and {"a":1,"b":true} failing. An absent value is likewise a default for the known
  // field "id" but an error for the unknown "zz".
  check_cases({
      {R"({"t":"SyncConfig","c":[{},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[[],[]]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"id":},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"id":5,"enc_id":"e"},{"nat_type":"1","serial":-5}]})",
       R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
       R"({"rendezvous_server":"","nat_type":0,"serial":-5,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})"},
      {R"({"t":"SyncConfig","c":[{"key_pair":[[1],[256]]},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"key_pair":[[1]]},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"key_pair":"ab"},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"key_pair":[[1],[2,]]},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{},{"socks":{}}]})",
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
       R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":{"proxy":"","username":"","password":""},"options":{}}]})"},
      {R"({"t":"SyncConfig","c":[{"nat_type":5},{"nat_type":1.5,"serial":2147483648}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":true,"b":1}},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":1}},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{"x":1,"x":2},{}]})", kSync0},
      {R"({"t":"SyncConfig","c":[{},["r",7]]})",
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
       R"({"rendezvous_server":"r","nat_type":7,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})"},
      {R"({"t":"SyncConfig","c":[{"key_pair":[[256],[1]]},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"key_pair":["a","b"]},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"id":[1]},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"id":{}},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{},{"socks":5}]})", kReject},
      {R"({"t":"SyncConfig","c":[{},{"socks":"x"}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"enc_id":"a","enc_id":"a"},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"enc_id":1,"enc_id":"a"},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[null,{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{},"x"]})", kReject},
      {R"({"t":"SyncConfig","c":[{},{},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{}]})", kReject},
      {R"({"t":"SyncConfig","c":[]})", kReject},
      {R"({"t":"SyncConfig","c":[{},]})", kReject},
      {R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":1,"b":true}},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"id":tru},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"id":"a" "enc_id":"b"},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"id":"a",},{}]})", kReject},
      {R"({"t":"SyncConfig","c":[[1,2,3,4,5,6,7,8],{}]})", kReject},
      {R"({"t":"SyncConfig","c":[{"zz":},{}]})", kReject},
  });
  JsonReadStats stats;
  ASSERT_TRUE(
      json_read_data(
          R"({"t":"SyncConfig","c":[{"id":5,"enc_id":"e"},{"nat_type":"1","serial":-5}]})", &stats)
          .ok());
  // The two are id, which holds a number, and nat_type, which holds a string. The serial of -5 is
  // valid, and the fields left out do not count.
  EXPECT_EQ(stats.defaulted_fields, 2u);
  ASSERT_TRUE(json_read_data(kSync0, &stats).ok());
  // The same stats object held 2 after the read before, so this also shows that each read starts
  // the count again instead of adding to it.
  EXPECT_EQ(stats.defaulted_fields, 0u);
}

// A nested enum uses the same envelope as a message: an object or a two-element array, with the
// same rules for null content, repeated members and skipped ones. Plain name enums differ. A mouse
// button is "Left" or {"Left":null}, and a key may be written the same way, but the state inside
// PrivacyModeState needs the envelope, so the bare string "OffByPeer" is refused.
TEST(JsonReadData, NestedEnums) {
  check_cases({
      {R"({"t":"Mouse","c":{"t":"Refresh"}})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"t":"Mouse","c":["Refresh",null]})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"t":"Mouse","c":{"t":{"Refresh":null}}})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"t":"Mouse","c":["Refresh"]})", kReject},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":{}}})", kReject},
      {R"({"t":"Mouse","c":[{"Refresh":null},null]})", kReject},
      {R"({"t":"Mouse","c":[7,null]})", kReject},
      {R"({"t":"Mouse","c":{"t":{"Refresh":{}}}})", kReject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})",
       R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})"},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})", kReject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})", kReject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1.0,2]}})", kReject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[2147483648,0]}})", kReject},
      {R"({"t":"Mouse","c":{"t":"MoveTo"}})", kReject},
      {R"({"t":"Mouse","c":{"t":"Down","c":"ScrollRight"}})",
       R"({"t":"Mouse","c":{"t":"Down","c":"ScrollRight"}})"},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null}}})",
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", kReject},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":0}}})", kReject},
      {R"({"t":"Mouse","c":{"x":[1,{"y":2}],"t":"ScrollX","z":null,"c":-3,"w":{}}})",
       R"({"t":"Mouse","c":{"t":"ScrollX","c":-3}})"},
      {R"({"t":"Mouse","c":{"t":"ScrollX","c":1,"c":1}})", kReject},
      {R"({"t":"Mouse","c":{"t":"ScrollX","t":"ScrollX","c":1}})", kReject},
      {R"({"t":"Mouse","c":{"x":tru,"t":"Refresh"}})", kReject},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":4,"minx":1,"miny":3,"maxx":2,"z":0}}})",
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
      {R"({"t":"Control","c":{"t":"Resolution","c":[1,2,3,4]}})", kReject},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"minx":1,"maxx":2,"miny":3,"maxy":4}}})",
       kReject},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\u00e9"}}})",
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"😀"}}})",
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\uD83D\uDE00"}}})"},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":"Alt"}})",
       R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Alt":null}}})"},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":65535}}})",
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":65535}}})"},
      {R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})",
       R"({"t":"Keyboard","c":["Sequence","abc"]})"},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"e\u0301"}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Raw"}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":1.0}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":1e3}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null,"Shift":null}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{}}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"alt"}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":7}})", kReject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown"}})", kReject},
      {R"({"t":"Keyboard","c":[1,"Alt"]})", kReject},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})",
       R"({"t":"KeyboardResponse","c":["GetKeyState",true]})"},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":1}})", kReject},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})",
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount","c":7}})",
       R"({"t":"DataPortableService","c":["ConnCount",7]})"},
      {R"({"t":"DataPortableService","c":{"t":"AuthToken"}})", kReject},
      {R"({"t":"DataPortableService","c":{"t":"Ping"}})",
       R"({"t":"DataPortableService","c":["Ping",null]})"},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"a",4294967295,true,false]}})",
       R"({"t":"DataPortableService","c":["Mouse",[[1],-1,"a",4294967295,true,false]]})"},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"a",4294967295,true]}})",
       kReject},
      {R"({"t":"DataPortableService","c":{"t":"Key","c":"ab"}})", kReject},
      {R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},""]})",
       R"({"t":"PrivacyModeState","c":[-1,["OffByPeer",null],""]})"},
      {R"({"t":"PrivacyModeState","c":[1,["OffByPeer",null],"x"]})",
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":null},"x"]})",
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
      {R"({"t":"PrivacyModeState","c":[1,"OffByPeer","x"]})", kReject},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":0},"x"]})", kReject},
      {R"({"t":"PrivacyModeState","c":[1,["OffByPeer"],"x"]})", kReject},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"offbypeer"},"x"]})", kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,-2.5,4294967295,-1,""]}]})",
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.0,"y":-2.5,"argb":4294967295,"btns":-1,"text":""}}]})"},
      {R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})",
       R"({"t":"Whiteboard","c":["w",["Clear",null]]})"},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":1,"argb":0,"btns":0,"text":""}}]})",
       kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":4294967296,"btns":0,"text":""}}]})",
       kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":0,"btns":0}}]})",
       kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,-2.5,4294967295,-1]}]})", kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,-2.5,4294967295,-1,"",1]}]})", kReject},
      {R"({"t":"Whiteboard","c":["w"]})", kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Clear"},1]})", kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor"}]})", kReject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1e400,0,0,0,""]}]})", kReject},
  });
}

// FS is another nested enum, and its struct payloads follow the rules seen above: members in any
// order, unknown ones skipped, and no array form, so ["/",true] is not a ReadDir. Numbers keep the
// strict limits too, with 1.0 refused for an id, -1 for offset_blk and 2147483648 for conn_id.
TEST(JsonReadData, FileTransferRequests) {
  // The data of WriteBlock may be a string, and "abc" equals [97,98,99], but SendConfirm refuses a
  // string for its content and takes an array, even an empty one. Each entry of files is a pair of
  // exactly two elements, whose number may go up to 18446744073709551615.
  check_cases({
      {R"({"t":"FS","c":["ReadDir",{"dir":"/","include_hidden":true}]})",
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":true}}})"},
      {R"({"t":"FS","c":{"t":{"ReadDir":null},"c":{"include_hidden":true,"x":[],"dir":"/"}}})",
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":true}}})"},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":false}}})",
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[97,98,99],"compressed":false}}})"},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[["a",18446744073709551615]],"overwrite_detection":true,"total_size":0,"conn_id":3}}})",
       R"({"t":"FS","c":["NewWrite",{"conn_id":3,"path":"p","id":1,"file_num":2,"files":[["a",18446744073709551615]],"overwrite_detection":true,"total_size":0}]})"},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[["a"]],"overwrite_detection":true,"total_size":0,"conn_id":3}}})",
       kReject},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[["a",1,2]],"overwrite_detection":true,"total_size":0,"conn_id":3}}})",
       kReject},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})", R"({"t":"FS","c":["SendConfirm",[]]})"},
      {R"({"t":"FS","c":{"t":"ReadDir"}})", kReject},
      {R"({"t":"FS","c":[1,{"dir":"/","include_hidden":true}]})", kReject},
      {R"({"t":"FS","c":{"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":true}}})", kReject},
      {R"({"t":"FS","c":{"t":"ReadDir","c":["/",true]}})", kReject},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":"ab"}})", kReject},
      {R"({"t":"FS","c":{"t":"readdir","c":{}}})", kReject},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":2147483648}}})", kReject},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":1,"offset_blk":-1}}})", kReject},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":1.0}}})", kReject},
      {R"({"t":"FS","c":["ReadDir",{"dir":"/","include_hidden":true},1]})", kReject},
      {R"({"t":"FS","c":"ReadDir"})", kReject},
  });
}

// The tag is found from the grammar alone: a tag that comes first is taken
// whatever follows it; what stands before it must be well-formed, and a
// content before it must be one the reader could hold.
TEST(JsonPeekDataTag, FindsTheTagWhereTheReaderWould) {
  // The object is one level, so 126 arrays inside it make 127. This is the deepest content
  // accepted ahead of its tag; the next text adds one array and must give no tag.
  const std::string deep_ok = "{\"c\":" + nest(126, "") + ",\"t\":\"Close\"}";
  const std::string deep_bad = "{\"c\":" + nest(127, "") + ",\"t\":\"Close\"}";
  // The limit applies to "c" because it would have to be held until the tag is known. An unknown
  // member is just skipped, so 500 levels ahead of the tag do no harm.
  const std::string skipped_deep = "{\"x\":" + nest(500, "1") + ",\"t\":\"Close\"}";
  // The number is the index of the message's alternative in the Data variant, so adding or moving
  // an alternative ahead of Close, Mouse, Theme or RemoveTrustedDevices changes the numbers here.
  // The lookup stops at the first tag: a repeated "t" still gives 27, and content that is not JSON
  // still gives 52, although the reader refuses a repeated tag. Content standing before the tag is
  // checked in full, so a lone surrogate or 1e400 there gives no tag.
  const struct {
    std::string text;
    std::optional<size_t> tag;
  } cases[] = {
      {R"({"t":"Close"})", 7},
      {R"( {"x":[1,{"y":null}],"t":{"Close":null}} )", 7},
      {R"({"\u0074":"\u0043lose"})", 7},
      {R"(["Theme","a"])", 27},
      {R"({"c":[7,null],"t":"Mouse"})", 25},
      {R"({"t":"RemoveTrustedDevices","c":[not json)", 52},
      {R"({"t":"Theme","t":"Theme"})", 27},
      {deep_ok, 7},
      {skipped_deep, 7},
      {deep_bad, std::nullopt},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"c":1})", std::nullopt},
      {R"({"c":1,"c":2,"t":"Close"})", std::nullopt},
      {R"({"t":"close"})", std::nullopt},
      {R"({"t":7})", std::nullopt},
      {R"({"t":{"Close":{}}})", std::nullopt},
      {R"([7,null])", std::nullopt},
      {R"({"x":tru,"t":"Close"})", std::nullopt},
      {R"({"c":"\ud800","t":"Close"})", std::nullopt},
      {"{\"c\":\"\x01\",\"t\":\"Close\"}", std::nullopt},
      {R"({"c":1e400,"t":"Close"})", std::nullopt},
      {R"("Close")", std::nullopt},
  };
  // An expected nullopt matches only a lookup that found nothing, and a mismatch does not stop the
  // loop, so one run reports every failing row with its text.
  for (const auto& c : cases) EXPECT_EQ(json_peek_data_tag(c.text), c.tag) << c.text;
}

}  // namespace
}  // namespace libtessarel::ipc
