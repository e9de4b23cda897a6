/*
 * Feeds a table of JSON message texts through the reader and back through the writer, and expects
 * each text that can be read to come out byte for byte the same. The comparison is on text, so no
 * message has to be built or compared field by field here. Texts that name a file-transfer variant
 * at top level are first wrapped in an FS envelope, and the wrapped form is then both the input
 * and the expected output. A text with a null coordinate takes the opposite path, where the reader
 * must refuse it. A final count keeps the test from passing with little or nothing read.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/json_read.h"
#include "src/ipc/json_write.h"

namespace libtessarel::ipc {
namespace {

// Every text of the writer's golden table (json_write_test.cc). Texts of a
// file-transfer request alone are read as the content of an FS message.
const std::vector<std::string> kGolden = {
    R"({"t":"Login","c":{"id":7,"is_file_transfer":true,"is_view_camera":false,"is_terminal":true,)" R"("peer_id":"123","name":"n\"x","avatar":"","authorized":true,"port_forward":"",)" R"("keyboard":true,"clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,)" R"("restart":false,"recording":true,"block_input":false,"privacy_mode":true,)" R"("from_switch":false}})",
    R"({"t":"ChatMessage","c":{"text":"hi"}})",
    R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})",
    R"({"t":"SystemInfo","c":"mac"})",
    R"({"t":"ClickTime","c":500})",
    R"({"t":"MouseMoveTime","c":-3})",
    R"({"t":"Authorize"})",
    R"({"t":"Close"})",
    R"({"t":"UserSid","c":4294967295})",
    R"({"t":"OnlineStatus","c":[-5,true]})",
    R"({"t":"Config","c":["name",null]})",
    R"({"t":"Options","c":{"a":"1","b":""}})",
    R"({"t":"NatType","c":2})",
    R"({"t":"ConfirmedKey","c":[[1,2],[]]})",
    R"({"t":"RawMessage","c":[0,255,10]})",
    R"({"t":"Socks","c":{"proxy":"p:1","username":"u","password":""}})",
    R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":3}}})",
    R"({"t":"Test"})",
    R"({"t":"SyncConfig","c":[{"id":"id1","enc_id":"00enc","password":"01pw","salt":"s",)" R"("key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}},)" R"({"rendezvous_server":"rs:21116","nat_type":1,"serial":-2,"unlock_pin":"pin",)" R"("trusted_devices":"00td","socks":{"proxy":"p","username":"u","password":"pw"},)" R"("options":{"allow-websocket":"Y","x":""}}]})",
    R"({"t":"ClipboardFileEnabled","c":true})",
    R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},""]})",
    R"({"t":"TestRendezvousServer"})",
    R"({"t":"Deployed"})",
    R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})",
    R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})",
    R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,-2]}})",
    R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})",
    R"({"t":"Theme","c":"dark"})",
    R"({"t":"Language","c":"de"})",
    R"({"t":"Empty"})",
    R"({"t":"Disconnected"})",
    R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"x",7,true,false]}})",
    R"({"t":"SwitchSidesRequest","c":"r"})",
    R"({"t":"SwitchSidesUuid","c":["a","b",null]})",
    R"({"t":"SwitchSidesBack"})",
    R"({"t":"UrlLink","c":"https://x/y"})",
    R"({"t":"VoiceCallIncoming"})",
    R"({"t":"StartVoiceCall"})",
    R"({"t":"VoiceCallResponse","c":false})",
    R"({"t":"CloseVoiceCall","c":"bye"})",
    R"({"t":"FileTransferLog","c":["a","b"]})",
    R"({"t":"CmErr","c":"e"})",
    R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)" R"("result":{"Ok":[4]}}})",
    R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})",
    R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})",
    R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"no","conn_id":3}})",
    R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":18446744073709551615,)" R"("file_size":5,"is_resume":true,"conn_id":3}})",
    R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Err":"x"}}})",
    R"({"t":"CheckHwcodec"})",
    R"({"t":"VideoConnCount","c":3})",
    R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})",
    R"({"t":"HwCodecConfig","c":"{\"a\":1}"})",
    R"({"t":"RemoveTrustedDevices","c":[[97,98],[]]})",
    R"({"t":"ClearTrustedDevices"})",
    R"({"t":"InstallOption","c":["k","v"]})",
    R"({"t":"ControllingSessionCount","c":18446744073709551615})",
    R"({"t":"SocksWs","c":[null,"Y"]})",
    R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":255,)" R"("btns":1,"text":"a"}}]})",
    R"({"t":"ControlPermissionsRemoteModify","c":true})",
    R"({"t":"ReadEmptyDirs","c":{"dir":"/a","include_hidden":true}})",
    R"({"t":"ReadDir","c":{"dir":"","include_hidden":false}})",
    R"({"t":"RemoveDir","c":{"path":"p","id":1,"recursive":true}})",
    R"({"t":"RemoveFile","c":{"path":"p","id":1,"file_num":2}})",
    R"({"t":"CreateDir","c":{"path":"p","id":-1}})",
    R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,)" R"("files":[["a",18446744073709551615],["b\n",0]],"overwrite_detection":true,)" R"("total_size":0,"conn_id":3}})",
    R"({"t":"CancelWrite","c":{"id":-2147483648}})",
    R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,1],"compressed":true}})",
    R"({"t":"WriteDone","c":{"id":1,"file_num":2}})",
    R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"e\\"}})",
    R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})",
    R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,)" R"("is_upload":true,"is_resume":false}})",
    R"({"t":"SendConfirm","c":[8,1]})",
    R"({"t":"Rename","c":{"id":-1,"path":"p","new_name":"n"}})",
    R"({"t":"ReadFile","c":{"path":"p","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)" R"("overwrite_detection":false}})",
    R"({"t":"CancelRead","c":{"id":1,"conn_id":3}})",
    R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":7,"conn_id":3}})",
    R"({"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":false,"conn_id":3}})",
    R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})",
    R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],)" R"("overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}}})",
    R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":0,"file_num":0,"data":[],"compressed":false}}})",
    R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})",
    R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})",
    R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":65535}}})",
    R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"RightAlt"}})",
    R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\n"}}})",
    R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-2147483648,2147483647]}})",
    R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})",
    R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})",
    R"({"t":"Mouse","c":{"t":"Click","c":"Middle"}})",
    R"({"t":"Mouse","c":{"t":"ScrollX","c":-1}})",
    R"({"t":"Mouse","c":{"t":"ScrollY","c":5}})",
    R"({"t":"Mouse","c":{"t":"Refresh"}})",
    R"({"t":"DataPortableService","c":{"t":"Ping"}})",
    R"({"t":"DataPortableService","c":{"t":"Pong"}})",
    R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})",
    R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})",
    R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})",
    R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})",
    R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],3]}})",
    R"({"t":"DataPortableService","c":{"t":"Key","c":[65]}})",
    R"({"t":"DataPortableService","c":{"t":"RequestStart"}})",
    R"({"t":"DataPortableService","c":{"t":"WillClose"}})",
    R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})",
    R"({"t":"PrivacyModeState","c":[0,{"t":"OffSucceeded"},"a"]})",
    R"({"t":"PrivacyModeState","c":[0,{"t":"OffUnknown"},"a"]})",
    R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})",
    R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})",
    R"({"t":"SyncConfig","c":null})",
    R"({"t":"SocksWs","c":null})",
    R"({"t":"SystemInfo","c":null})",
    R"({"t":"UserSid","c":null})",
    R"({"t":"OnlineStatus","c":null})",
    R"({"t":"Options","c":null})",
    R"({"t":"Options","c":{}})",
    R"({"t":"NatType","c":null})",
    R"({"t":"ConfirmedKey","c":null})",
    R"({"t":"Socks","c":null})",
    R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})",
    R"({"t":"VideoConnCount","c":null})",
    R"({"t":"HwCodecConfig","c":null})",
    R"({"t":"InstallOption","c":null})",
    R"({"t":"ControlPermissionsRemoteModify","c":null})",
    R"({"t":"SwitchSidesUuid","c":["","",true]})",
    R"({"t":"Config","c":["k","v"]})",
    R"({"t":"RawMessage","c":[]})",
    R"({"t":"RemoveTrustedDevices","c":[]})",
    R"({"t":"Theme","c":""})",
    R"({"t":"ClickTime","c":-9223372036854775808})",
    R"({"t":"MouseMoveTime","c":9223372036854775807})",
    R"({"t":"NatType","c":-2147483648})",
    R"({"t":"ClickTime","c":0})",
    R"({"t":"SocksWs","c":[{"proxy":"h","username":"","password":""},""]})",
    R"({"t":"FileBlockFromCM","c":{"id":0,"file_num":0,"compressed":true,"conn_id":0}})",
    R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[1,2],[]],)" R"("key_confirmed":true,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,)" R"("serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})",
    R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[1,2],[]],)" R"("key_confirmed":true,"keys_confirmed":{"k\"":true}},{"rendezvous_server":"",)" R"("nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,)" R"("options":{"a\\b":"\n"}}]})",
    R"({"t":"Theme","c":"\u0000\u001b"})",
    R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":-0.0,"argb":0,)" R"("btns":-1,"text":""}}]})",
};

// Turns the writer's bytes into a string, so that they compare directly with the golden text and a
// mismatch prints as readable JSON. The iterator pair selects the range constructor of
// std::string, which takes its length from the range and so would not stop at a zero byte.
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// Decides by prefix alone, without parsing, so it depends on the exact form of the table's texts:
// "t" is the first key and there are no spaces. It also relies on no top-level message in the
// table sharing a name with an FS variant, since such a text would be wrapped and read as the
// wrong message.
bool is_fs_request(std::string_view text) {
  for (auto name : kVariantNames<FS>)
    if (text.starts_with("{\"t\":\"" + std::string(name) + "\"")) return true;
  // Texts that already start with {"t":"FS" are meant to end up here, so they are passed on as
  // they stand and not wrapped a second time.
  return false;
}

// A message whose text holds a non-finite Cursor coordinate (written as null)
// cannot be read back; every other golden text reads back to a value that the
// writer turns into the same text.
TEST(JsonReadGolden, EveryWriterTextReadsBack) {
  // Counts the texts the reader accepted; refused ones leave the loop body before the increment.
  size_t read_back = 0;
  // Taken by value because the next step may replace the text, while the table itself is const.
  for (std::string text : kGolden) {
    // For example, {"t":"CancelRead","c":{"id":1,"conn_id":3}} becomes
    // {"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":3}}}. Storing the result in text
    // matters, because the comparison below must expect the envelope too.
    if (is_fs_request(text)) text = "{\"t\":\"FS\",\"c\":" + text + "}";
    auto got = json_read_data(text);
    // Only null under the keys x and y marks an unreadable text. Null elsewhere, as in
    // "socks":null or ["name",null], stands for an absent value and must read back. A string value
    // cannot trigger the match by accident, because quotes inside JSON strings are escaped.
    if (text.find("\"x\":null") != std::string::npos || text.find("\"y\":null") != std::string::npos) {
      EXPECT_FALSE(got.ok()) << text;
      // There is no message to write after a refusal, so the steps below, which dereference the
      // result, must be skipped.
      continue;
    }
    // Has to be ASSERT and not EXPECT: it leaves the test on failure, before *got is used without
    // a value. The price is that later texts go unchecked in that run. The error message is only
    // evaluated when the check fails.
    ASSERT_TRUE(got.ok()) << text << "\n  " << got.error().message;
    // An exact match pins down key order, escapes, number form and the difference between null and
    // empty. {"t":"Options","c":null} and {"t":"Options","c":{}} must stay distinct, 2.0 must not
    // turn into 2, and 18446744073709551615 must keep every digit, which a detour through a double
    // would lose. A mismatch is recorded and the loop goes on.
    EXPECT_EQ(text_of(json_write_data(*got)), text);
    ++read_back;
  }
  // Guards against an empty or badly shortened table, or a null check that matches too much, since
  // the loop would then pass while testing little. The bound is a floor below the table's real
  // size, so adding texts needs no change here.
  EXPECT_GT(read_back, 100u);
}

}  // namespace
}  // namespace libtessarel::ipc
