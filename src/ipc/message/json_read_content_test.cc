// The content-first path: a "c" met before its "t" is captured whole and read
// by the buffered rules, which differ from the tag-first path in a few named
// places.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libs/wyt_common/src/codec/json_capture.h"
#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"

namespace libtessarel::ipc {

using namespace wyt_common::codec;
namespace {

// Stands in the expected column for an input that must be refused. check_cases compares it with a
// std::string, so the characters are compared and not the pointers. It cannot be mistaken for an
// expected text, because every expected text in these tables begins with a brace.
constexpr const char* kReject = "REJECT";

// The writer's text of a SyncConfig pair in which every field of both records holds its default.
// Cases with empty records, empty arrays or unreadable fields are all expected to come to exactly
// this text. It fixes the writer's member order and spells out the defaults, such as null for
// socks and two empty arrays for key_pair, so a change to either record's written fields has to be
// repeated here.
const std::string kSync0 =
    R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})";

// Turns the writer's bytes into a string, so that a failed comparison prints readable JSON.
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
// Gives n arrays one inside the other, the innermost one empty: nest(3) is [[[]]]. The argument is
// thus the exact number of levels the value adds to a frame. nest(0) is the empty text, which is
// no JSON value.
std::string nest(int n) { return std::string(n, '[') + std::string(n, ']'); }

struct Case {
  std::string input;
  std::string expected;  // the writer's text of the value read, or kReject
};

// Runs each input through the reader and, where a value is expected, through the writer as well.
// Going back to text lets one table cover all message types, and it hides differences of member
// order or tag form in the input. Equality therefore means equal written text: the Cursor case
// with 1e39 expects null, since that coordinate does not fit a 32-bit float and is written as
// null.
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = json_read_data(c.input);
    if (c.expected == kReject) {
      EXPECT_FALSE(got.ok()) << "accepted: " << c.input;
      // There is no value to write after a rejection, so the case ends here even when the
      // expectation above has failed.
      continue;
    }
    // The assertion keeps the next line from using a value that is not there. It returns from
    // check_cases only: the remaining cases of this table are skipped, while the calling test goes
    // on with its next statement.
    ASSERT_TRUE(got.ok()) << "rejected: " << c.input << "\n  " << got.error().message;
    EXPECT_EQ(text_of(json_write_data(*got)), c.expected) << c.input;
  }
}

// The content is captured before the variant is known, but the outer tag is still read straight
// from the text. That is why {"Close":{}} is refused as an outer tag, while the nested tag
// {"Refresh":{}}, which is part of a captured value, is accepted in the tests below. A unit
// variant takes null as its content and refuses {} and 0, and a second "c" or "t" rejects the
// frame wherever it stands.
TEST(JsonReadContentFirst, Envelope) {
  check_cases({
      {R"({"c":null,"t":"Close"})", R"({"t":"Close"})"},
      {R"({"x":1,"c":null,"y":[2],"t":{"Close":null},"z":{}})", R"({"t":"Close"})"},
      {R"({"c":{},"t":"Close"})", kReject},
      {R"({"c":0,"t":"Close"})", kReject},
      {R"({"c":null,"t":{"Close":{}}})", kReject},  // the tag itself is read from the text
      {R"({"c":"a","t":"Theme"})", R"({"t":"Theme","c":"a"})"},
      {R"({"c":5})", kReject},
      {R"({"c":null,"x":1})", kReject},
      {R"({"c":1,"c":2,"t":"Theme"})", kReject},
      {R"({"c":"a","t":"Theme","c":"b"})", kReject},
      {R"({"c":"a","t":"Theme","t":"Theme"})", kReject},
      {R"({"c":5,"t":"Theme"})", kReject},
      {R"({"c":"a","t":"theme"})", kReject},
      {R"({"c":tru,"t":"Close"})", kReject},
      {R"({"c":[1,],"t":"RawMessage"})", kReject},
      {R"({"c":null,"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {R"({"c":"a","t":"Theme"} x)", kReject},
  });
}

// While capturing, the reader cannot yet know that "z" is a member the record ignores, so its
// levels are counted like those of any other value. With the two units for envelope and record,
// 125 levels make 127 and are accepted, and 126 make 128 and are refused.
TEST(JsonReadContentFirst, NestingBudgetAtItsLimits) {
  // The envelope and the record take two units; a captured ignored member's
  // value counts, so 125 more levels fit and 126 do not.
  check_cases({
      {R"({"c":{"text":"x","z":)" + nest(125) + R"(},"t":"ChatMessage"})",
       R"({"t":"ChatMessage","c":{"text":"x"}})"},
      {R"({"c":{"text":"x","z":)" + nest(126) + R"(},"t":"ChatMessage"})", kReject},
      // Tag first the same member is skipped without the budget.
      {R"({"t":"ChatMessage","c":{"text":"x","z":)" + nest(126) + "}}",
       R"({"t":"ChatMessage","c":{"text":"x"}})"},
  });
  // A captured content of 126 arrays brings the frame to 127 levels: captured,
  // then refused by the payload reader; one more level is refused while
  // capturing.
  EXPECT_FALSE(json_read_data(R"({"c":)" + nest(126) + R"(,"t":"RawMessage"})").ok());
  EXPECT_FALSE(json_read_data(R"({"c":)" + nest(127) + R"(,"t":"Close"})").ok());
  // The outer bracket is the device list and its single element is 125 arrays deep, so the content
  // has 126 levels and the frame 127. That is still within the budget, which leaves the refusal to
  // the reading of the element: it holds an array where a byte is required.
  std::string flat = R"({"c":[)" + std::string(125, '[') + std::string(125, ']') +
                     R"(],"t":"RemoveTrustedDevices"})";
  EXPECT_FALSE(json_read_data(flat).ok());  // elements are not byte arrays
}

// A nested tag may be a name, a one-member object or, in the array form, an index: 7 is Refresh
// for Mouse and 8 is refused. Key names such as "Alt" may stand bare, but "Refresh" alone is no
// Mouse value. Resolution and FileBlockFromCM are read only as objects, whereas Cursor may also be
// given by position with all five elements. A repeated record field rejects, while a repeated key
// of the Options map keeps the last value. Integers must fit their type and have no fraction: Raw
// takes 65535 but neither 65536 nor 1.0.
TEST(JsonReadContentFirst, NestedEnumsAndRecords) {
  check_cases({
      {R"({"c":[7,null],"t":"Mouse"})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"c":{"t":{"Refresh":{}}},"t":"Mouse"})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {R"({"t":"Mouse","c":{"c":[1,2],"t":"MoveTo"}})",
       R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})"},
      {R"({"c":{"t":"MoveTo"},"t":"Mouse"})", kReject},
      {R"({"c":[8,null],"t":"Mouse"})", kReject},
      {R"({"c":[-1,null],"t":"Mouse"})", kReject},
      {R"({"c":[7],"t":"Mouse"})", kReject},
      {R"({"c":[7,null,1],"t":"Mouse"})", kReject},
      {R"({"c":{"t":{"Refresh":null,"x":null}},"t":"Mouse"})", kReject},
      {R"({"c":{"t":{"Refresh":1}},"t":"Mouse"})", kReject},
      {R"({"c":{"t":"Refresh","t":"Refresh"},"t":"Mouse"})", kReject},
      {R"({"c":{"c":null},"t":"Mouse"})", kReject},
      {R"({"c":"Refresh","t":"Mouse"})", kReject},
      {R"({"c":{"t":"Down","c":{"Left":{}}},"t":"Mouse"})",
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {R"({"t":"Keyboard","c":{"c":{"Alt":{}},"t":"KeyDown"}})",
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {R"({"c":[1,"Alt"],"t":"Keyboard"})", R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {R"({"c":[1,{"Layout":"\u00e9"}],"t":"Keyboard"})",
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
      {R"({"c":[1,{"Raw":65535}],"t":"Keyboard"})",
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})"},
      {R"({"c":[1,{"Raw":65536}],"t":"Keyboard"})", kReject},
      {R"({"c":[1,{"Raw":-1}],"t":"Keyboard"})", kReject},
      {R"({"c":[1,{"Raw":1.0}],"t":"Keyboard"})", kReject},
      {R"({"c":[1,{"Layout":"ab"}],"t":"Keyboard"})", kReject},
      {R"({"c":[1,{"Alt":null,"Shift":null}],"t":"Keyboard"})", kReject},
      {R"({"c":[1,"Layout"],"t":"Keyboard"})", kReject},
      {R"({"c":[1,"alt"],"t":"Keyboard"})", kReject},
      {R"({"c":[5,"Alt"],"t":"Keyboard"})", kReject},
      {R"({"c":[3,true],"t":"DataPortableService"})",
       R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})"},
      {R"({"c":{"t":"ConnCount"},"t":"DataPortableService"})",
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {R"({"c":[4,-7],"t":"DataPortableService"})", kReject},
      {R"({"c":[11,null],"t":"DataPortableService"})", kReject},
      {R"({"c":{"t":"AuthToken"},"t":"DataPortableService"})", kReject},
      {R"({"c":["GetKeyState",1],"t":"KeyboardResponse"})", kReject},
      {R"({"c":[0,false],"t":"KeyboardResponse"})",
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})"},
      {R"({"c":{"t":"Resolution","c":{"maxy":4,"minx":1,"miny":3,"maxx":2,"z":[[]]}},"t":"Control"})",
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
      {R"({"c":{"t":"Resolution","c":[1,2,3,4]},"t":"Control"})", kReject},
      {R"({"c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3}},"t":"Control"})", kReject},
      {R"({"c":[1,{"t":"OffByPeer"},"x"],"t":"PrivacyModeState"})",
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
      {R"({"c":[1,[2,null],"x"],"t":"PrivacyModeState"})",
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown"},"x"]})"},
      {R"({"c":[1,"OffByPeer","x"],"t":"PrivacyModeState"})", kReject},
      {R"({"c":[1,{"t":"OffByPeer","c":{}},"x"],"t":"PrivacyModeState"})", kReject},
      {R"({"c":["w",{"t":"Cursor","c":{"x":1e39,"y":-1e39,"argb":0,"btns":0,"text":""}}],"t":"Whiteboard"})",
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":null,"argb":0,"btns":0,"text":""}}]})"},
      {R"({"c":["w",[0,[1,2,3,4,"a"]]],"t":"Whiteboard"})",
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.0,"y":2.0,"argb":3,"btns":4,"text":"a"}}]})"},
      {R"({"c":["w",[2,null]],"t":"Whiteboard"})", R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})"},
      {R"({"c":["w",[3,null]],"t":"Whiteboard"})", kReject},
      {R"({"c":["w",{"t":"Clear","c":{}}],"t":"Whiteboard"})", kReject},
      {R"({"c":["w",{"t":"Cursor","c":[1,2,3,4]}],"t":"Whiteboard"})", kReject},
      {R"({"c":["w",{"t":"Cursor","c":{"x":"3","y":1,"argb":0,"btns":0,"text":""}}],"t":"Whiteboard"})",
       kReject},
      {R"({"c":{"id":1,"file_num":2,"compressed":false,"conn_id":3,"data":[1,2]},"t":"FileBlockFromCM"})",
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
      {R"({"c":[1,2,false,3],"t":"FileBlockFromCM"})", kReject},
      {R"({"c":{"text":"x","text":"x"},"t":"ChatMessage"})", kReject},
      {R"({"c":{"text":1.0},"t":"ChatMessage"})", kReject},
      {R"({"c":["a","b"],"t":"SwitchSidesUuid"})", kReject},
      {R"({"c":["a","b",null],"t":"SwitchSidesUuid"})",
       R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
      {R"({"c":["a","b",null,1],"t":"SwitchSidesUuid"})", kReject},
      {R"({"c":[-5,false],"t":"OnlineStatus"})", R"({"t":"OnlineStatus","c":[-5,false]})"},
      {R"({"c":[9223372036854775808,false],"t":"OnlineStatus"})", kReject},
      {R"({"c":[1.0,false],"t":"OnlineStatus"})", kReject},
      {R"({"c":-9223372036854775808,"t":"ClickTime"})",
       R"({"t":"ClickTime","c":-9223372036854775808})"},
      {R"({"c":9223372036854775808,"t":"ClickTime"})", kReject},
      {R"({"c":-1,"t":"ControllingSessionCount"})", kReject},
      {R"({"c":18446744073709551616,"t":"ControllingSessionCount"})", kReject},
      {R"({"c":"abc","t":"RawMessage"})", kReject},
      {R"({"c":["abc",[1,2]],"t":"RemoveTrustedDevices"})",
       R"({"t":"RemoveTrustedDevices","c":[[97,98,99],[1,2]]})"},
      {R"({"c":{"Ok":[1,2]},"t":"AllFilesResult"})", kReject},
      {R"({"c":{"id":1,"conn_id":2,"path":"p","result":{"Err":"x"}},"t":"AllFilesResult"})",
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Err":"x"}}})"},
      {R"({"c":{"id":1,"conn_id":2,"path":"p","result":"Ok"},"t":"AllFilesResult"})", kReject},
      {R"({"c":{"id":1,"conn_id":2,"path":"p","result":{}},"t":"AllFilesResult"})", kReject},
      {R"({"c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":"ab"}},"t":"AllFilesResult"})",
       kReject},
      {R"({"c":{"a":"1","a":"2"},"t":"Options"})", R"({"t":"Options","c":{"a":"2"}})"},
      {R"({"c":{"a":1},"t":"Options"})", kReject},
  });
}

// FS puts one enum inside another, so either level can have its content first. The third case has
// the outer tag first and only the inner content captured, and it must give the same request as
// the others.
TEST(JsonReadContentFirst, FileTransferRequests) {
  // The single result expected of four spellings: tag by index, tag as a one-member object, inner
  // content before its tag, and the array form with the name.
  const std::string read_dir =
      R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":true}}})";
  // The content of a request is read only as an object, so ReadDir refuses ["/",true]. The data of
  // WriteBlock may be given as a string and is then taken byte by byte: "abc" becomes 97, 98, 99.
  // An entry of files with three elements or with one rejects the whole frame, because the fields
  // of a request have no default to fall back on.
  check_cases({
      {R"({"c":[1,{"dir":"/","include_hidden":true}],"t":"FS"})", read_dir},
      {R"({"c":{"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":true}},"t":"FS"})", read_dir},
      {R"({"t":"FS","c":{"c":{"dir":"/","include_hidden":true},"t":"ReadDir"}})", read_dir},
      {R"({"c":["ReadDir",{"dir":"/","include_hidden":true}],"t":"FS"})", read_dir},
      {R"({"c":[18,{}],"t":"FS"})", kReject},
      {R"({"c":{"t":"ReadDir"},"t":"FS"})", kReject},
      {R"({"c":["ReadDir",{"dir":"/","include_hidden":true},1],"t":"FS"})", kReject},
      {R"({"c":{"t":"ReadDir","c":["/",true]},"t":"FS"})", kReject},
      {R"({"c":{"t":"SendConfirm","c":"ab"},"t":"FS"})", kReject},
      {R"({"c":{"t":"readdir","c":{}},"t":"FS"})", kReject},
      {R"({"c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":false}},"t":"FS"})",
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[97,98,99],"compressed":false}}})"},
      {R"({"c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[["a",1,2]],"overwrite_detection":true,"total_size":0,"conn_id":3}},"t":"FS"})",
       kReject},
      {R"({"c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[["a"]],"overwrite_detection":true,"total_size":0,"conn_id":3}},"t":"FS"})",
       kReject},
  });
}

// Where the two paths differ, by name.
TEST(JsonReadContentFirst, PathDifferences) {
  // A proxy field that is not a text: tag-first an array or object rejects,
  // content-first any kind becomes the empty text.
  check_cases({
      {R"({"c":{"proxy":[1]},"t":"Socks"})",
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {R"({"t":"Socks","c":{"proxy":[1]}})", kReject},
      {R"({"c":{"proxy":{"a":1},"username":5,"password":"p"},"t":"Socks"})",
       R"({"t":"Socks","c":{"proxy":"","username":"","password":"p"}})"},
      {R"({"c":{"proxy":"a","proxy":"b"},"t":"Socks"})", kReject},
      {R"({"c":["a","b","c","d"],"t":"Socks"})", kReject},
      {R"({"c":"x","t":"Socks"})", kReject},
      {R"({"c":[[1],"Y"],"t":"SocksWs"})",
       R"({"t":"SocksWs","c":[{"proxy":"","username":"","password":""},"Y"]})"},
      {R"({"c":[5,"Y"],"t":"SocksWs"})", kReject},
      {R"({"c":[null],"t":"SocksWs"})", kReject},
  });
  // Configuration fields: content-first every failing field takes its default,
  // arrays and objects included.
  check_cases({
      {R"({"c":[{"id":[1]},{}],"t":"SyncConfig"})", kSync0},
      {R"({"t":"SyncConfig","c":[{"id":[1]},{}]})", kReject},
      {R"({"c":[{"keys_confirmed":{"a":1,"b":true}},{}],"t":"SyncConfig"})", kSync0},
      {R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":1,"b":true}},{}]})", kReject},
      {R"({"c":[{"key_pair":[[256],[1]]},{}],"t":"SyncConfig"})", kSync0},
      {R"({"c":[{},{}],"t":"SyncConfig"})", kSync0},
      {R"({"c":[[],[]],"t":"SyncConfig"})", kSync0},
      {R"({"c":[{},{"socks":{}}],"t":"SyncConfig"})",
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
       R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":{"proxy":"","username":"","password":""},"options":{}}]})"},
      {R"({"c":[{},{"socks":5}],"t":"SyncConfig"})", kReject},
      {R"({"c":[{"enc_id":"a","enc_id":"a"},{}],"t":"SyncConfig"})", kReject},
      {R"({"c":[null,{}],"t":"SyncConfig"})", kReject},
      {R"({"c":[{},{},{}],"t":"SyncConfig"})", kReject},
      {R"({"c":[{}],"t":"SyncConfig"})", kReject},
      {R"({"c":[[1,2,3,4,5,6,7,8],{}],"t":"SyncConfig"})", kReject},
  });
  // Three values are of the wrong kind: the array for id, the number for salt and the string for
  // serial. Fields that are absent altogether, such as password, also end up with their defaults
  // but are not counted, so the total is 3.
  JsonReadStats stats;
  ASSERT_TRUE(
      json_read_data(R"({"c":[{"id":[1],"salt":5},{"serial":"x"}],"t":"SyncConfig"})", &stats)
          .ok());
  EXPECT_EQ(stats.defaulted_fields, 3u);
  // Byte strings given as text: tag-first raw controls and lone surrogates
  // are kept as bytes; the capture reads every string strictly.
  check_cases({
      {R"({"t":"RemoveTrustedDevices","c":["\uDC00"]})",
       R"({"t":"RemoveTrustedDevices","c":[[237,176,128]]})"},
      {R"({"c":["\uDC00"],"t":"RemoveTrustedDevices"})", kReject},
      {"{\"c\":[\"a\x01\"],\"t\":\"RemoveTrustedDevices\"}", kReject},
      {R"({"c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"\uDC00","compressed":false}},"t":"FS"})",
       kReject},
  });
  // The 32-bit float: tag-first straight from the text, content-first through
  // the nearest 64-bit float. They differ for this value.
  const float direct = std::bit_cast<float>(uint32_t{0x15ae43fd});
  // The Cursor is given by position here, which puts x first. Only the order of "c" and "t" in the
  // envelope differs between this frame and the next, so any difference in x comes from the path
  // taken.
  auto tag_first =
      json_read_data(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[7.038531e-26,0,0,0,""]}]})");
  auto content_first =
      json_read_data(R"({"c":["w",{"t":"Cursor","c":[7.038531e-26,0,0,0,""]}],"t":"Whiteboard"})");
  // Both results are dereferenced below, so the test must stop here if either frame was refused.
  ASSERT_TRUE(tag_first.ok() && content_first.ok());
  // Goes from the message to the event, which is the second half of the Whiteboard pair, and on to
  // the x of its Cursor. Should either variant hold another alternative, std::get throws and the
  // test fails.
  auto x_of = [](const Data& d) {
    return std::get<custom_event::Cursor>(std::get<data::Whiteboard>(d).value.second).value.x;
  };
  // The comparison has to be exact: the two results are neighbouring floats, which a comparison
  // with a tolerance would take for equal.
  EXPECT_EQ(x_of(*tag_first), direct);
  // The nearest 64-bit float to this decimal lies exactly halfway between the 32-bit floats
  // 0x15ae43fd and 0x15ae43fe. The cast resolves the tie to the even one, 0x15ae43fe. The decimal
  // itself is slightly below the halfway point, so rounding it once gives 0x15ae43fd.
  EXPECT_EQ(x_of(*content_first), static_cast<float>(7.038531e-26));
  // Guards the choice of sample: with a number that rounds the same way on both paths, the two
  // checks above would pass without showing any difference.
  EXPECT_NE(x_of(*content_first), direct);
}

// Capture size per input byte: at most 8 bytes (plus one node) per byte of
// the captured value, even for the densest texts, so at most 8 per byte of any
// frame (the benchmark reports the figure for ordinary frames).
TEST(JsonReadContentFirst, CaptureIsCompact) {
  // Each text packs as many values as it can into few bytes, since the bound is hardest to keep
  // where a value has the least input to be charged against.
  std::vector<std::string> dense;
  // Every further number costs two bytes of input, a comma and a digit. The finished text has
  // 200,003 bytes for 100,001 numbers and their array.
  std::string zeros = "[0";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  dense.push_back(zeros + "]");
  // The short texts test the fixed part of the bound, which the long ones would hide: "0" may hold
  // at most 8 * 1 + 16 = 24 bytes.
  dense.push_back("[0]");
  dense.push_back("0");
  dense.push_back("[[],[],[]]");
  // Each repeated piece is seven bytes long and holds an object, an empty key and a number.
  std::string objects = "[{}";
  for (int i = 0; i < 50000; ++i) objects += R"(,{"":0})";
  dense.push_back(objects + "]");
  std::string escaped = "[\"\\n\"";
  for (int i = 0; i < 50000; ++i) escaped += ",\"\\u00e9\",[]";
  dense.push_back(escaped + "]");
  for (const auto& value : dense) {
    JsonReader r(value);
    BufferedContent c = BufferedContent::capture(r);
    // Shows that the capture took in the whole value, without which a small size would prove
    // nothing.
    EXPECT_TRUE(r.at_end());
    EXPECT_LE(c.bytes_held(), 8 * value.size() + 16) << value.substr(0, 20);
    // The envelope adds 23 bytes around the value. Its tag is never read here; it only makes the
    // length that of a complete frame.
    const std::string frame = R"({"c":)" + value + R"(,"t":"RawMessage"})";
    JsonReader f(frame);
    f.skip_ws();
    // Five steps pass the five characters before the value. The count belongs to the prefix of the
    // frame built above and must change with it, or the capture would start in the wrong place.
    for (int k = 0; k < 5; ++k) f.advance();  // {"c":
    // The capture ends with the value and leaves the tag unread, so the reader is not expected to
    // be at its end this time.
    BufferedContent in_frame = BufferedContent::capture(f);
    // No extra 16 bytes are allowed here, because the 23 bytes of envelope already raise the limit
    // by 184. For "0" the frame has 24 bytes, so up to 192 may be held.
    EXPECT_LE(static_cast<double>(in_frame.bytes_held()) / static_cast<double>(frame.size()), 8.0)
        << value.substr(0, 20);
  }
}

}  // namespace
}  // namespace libtessarel::ipc
