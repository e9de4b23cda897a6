/*
 * Checks the exact JSON text of IPC messages, first with hand-written value and text pairs, then
 * with large seeded random samples. The pairs go through json_write_data and are compared byte for
 * byte, so member order, a missing "c" and null against empty all count. The lists with one entry
 * per variant and per file-transfer request follow variant order, because their tests compare the
 * position with index(). The codec writers for texts, byte lists and floats are also called
 * directly and compared with rules restated here. A separate JSON library then parses random
 * messages and writes them back as a cross-check.
 */
#include "src/ipc/message/json_write.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libs/wyt_common/src/codec/json_write.h"
#include "src/ipc/message/testing/random_data.h"

namespace libtessarel::ipc {

using namespace wyt_common::codec;
namespace {

namespace fsm = fs_message;
using wyt_common::config::Config;
using wyt_common::config::Config2;

// 18446744073709551615 is above 2^53 and above the int64 range, so a count that passed through a
// double or a signed type on its way to the text would come out changed.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Builds the string from the iterator range, so the length comes from the buffer and a zero byte
// in the output does not cut the comparison short.
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
std::string write(const Data& d) { return text_of(json_write_data(d)); }
// Takes a view, so data containing a zero byte must come with an explicit length; a bare literal
// would end at the first zero.
SharedBytes shared(std::string_view s) { return SharedBytes(wyt_common::to_bytes(s)); }

// Brace-initialised in this order: the message first, then its whole expected text with no
// tolerance for spacing or member order.
struct Case {
  Data value;
  std::string text;
};

// One value of every variant, in variant order, with the text peers expect.
std::vector<Case> one_per_variant() {
  // Members are named because so many are flags. Within each run of flags the values alternate
  // between true and false, so two neighbours written in the wrong order change the text. The
  // quote in the name makes an escape necessary inside a record.
  data::Login login{.id = 7,
                    .is_file_transfer = true,
                    .is_view_camera = false,
                    .is_terminal = true,
                    .peer_id = "123",
                    .name = "n\"x",
                    .avatar = "",
                    .authorized = true,
                    .port_forward = "",
                    .keyboard = true,
                    .clipboard = false,
                    .audio = true,
                    .file = false,
                    .file_transfer_enabled = true,
                    .restart = false,
                    .recording = true,
                    .block_input = false,
                    .privacy_mode = true,
                    .from_switch = false};
  // Both records are filled with non-default values here; ConfigRecords covers the defaults, where
  // the id disappears and socks turns into null.
  Config config;
  config.id = "id1";
  config.enc_id = "00enc";
  config.password = "01pw";
  config.salt = "s";
  // The halves differ in length and content, so the expected [[1,2],[3]] also fixes which half
  // comes first.
  config.key_pair = {Bytes{1, 2}, Bytes{3}};
  config.key_confirmed = true;
  config.keys_confirmed = {{"a", true}, {"b", false}};
  Config2 config2;
  config2.rendezvous_server = "rs:21116";
  config2.nat_type = 1;
  // A negative serial shows that the member is written as a signed number.
  config2.serial = -2;
  config2.unlock_pin = "pin";
  config2.trusted_devices = "00td";
  config2.socks = Socks5Server{"p", "u", "pw"};
  config2.options = {{"allow-websocket", "Y"}, {"x", ""}};

  // The position of an entry must equal the index of its variant, so a new variant needs its entry
  // at the matching place. Some forms are easy to miss: a result holding bytes is written as
  // {"Ok":[4]} and one holding a string as {"Err":"x"}; FileBlockFromCM leaves its data out of the
  // text; a whiteboard cursor carries "t":"Cursor" twice, once for the event and once inside the
  // cursor object.
  return {
      {login,
       R"({"t":"Login","c":{"id":7,"is_file_transfer":true,"is_view_camera":false,"is_terminal":true,)"
       R"("peer_id":"123","name":"n\"x","avatar":"","authorized":true,"port_forward":"",)"
       R"("keyboard":true,"clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,)"
       R"("restart":false,"recording":true,"block_input":false,"privacy_mode":true,)"
       R"("from_switch":false}})"},
      {data::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {data::SwitchPermission{"file", true},
       R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
      {data::SystemInfo{"mac"}, R"({"t":"SystemInfo","c":"mac"})"},
      {data::ClickTime{500}, R"({"t":"ClickTime","c":500})"},
      {data::MouseMoveTime{-3}, R"({"t":"MouseMoveTime","c":-3})"},
      {data::Authorize{}, R"({"t":"Authorize"})"},
      {data::Close{}, R"({"t":"Close"})"},
      {data::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
      {data::OnlineStatus{std::pair<int64_t, bool>{-5, true}},
       R"({"t":"OnlineStatus","c":[-5,true]})"},
      {data::Config{{"name", std::nullopt}}, R"({"t":"Config","c":["name",null]})"},
      {data::Options{OptionMap{{"a", "1"}, {"b", ""}}}, R"({"t":"Options","c":{"a":"1","b":""}})"},
      {data::NatType{2}, R"({"t":"NatType","c":2})"},
      {data::ConfirmedKey{std::pair{Bytes{1, 2}, Bytes{}}},
       R"({"t":"ConfirmedKey","c":[[1,2],[]]})"},
      {data::RawMessage{Bytes{0, 255, 10}}, R"({"t":"RawMessage","c":[0,255,10]})"},
      {data::Socks{Socks5Server{"p:1", "u", ""}},
       R"({"t":"Socks","c":{"proxy":"p:1","username":"u","password":""}})"},
      {data::FS{fsm::CancelWrite{3}}, R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":3}}})"},
      {data::Test{}, R"({"t":"Test"})"},
      {data::SyncConfig{std::pair{config, config2}},
       R"({"t":"SyncConfig","c":[{"id":"id1","enc_id":"00enc","password":"01pw","salt":"s",)"
       R"("key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}},)"
       R"({"rendezvous_server":"rs:21116","nat_type":1,"serial":-2,"unlock_pin":"pin",)"
       R"("trusted_devices":"00td","socks":{"proxy":"p","username":"u","password":"pw"},)"
       R"("options":{"allow-websocket":"Y","x":""}}]})"},
      {data::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})"},
      {data::PrivacyModeState{{-1, PrivacyModeState::OffByPeer, ""}},
       R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},""]})"},
      {data::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
      {data::Deployed{}, R"({"t":"Deployed"})"},
      {data::Keyboard{data_keyboard::Sequence{"ab"}},
       R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})"},
      {data::KeyboardResponse{data_keyboard_response::GetKeyState{true}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {data::Mouse{data_mouse::MoveTo{{1, -2}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,-2]}})"},
      {data::Control{data_control::Resolution{1, 2, 3, 4}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
      {data::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
      {data::Language{"de"}, R"({"t":"Language","c":"de"})"},
      {data::Empty{}, R"({"t":"Empty"})"},
      {data::Disconnected{}, R"({"t":"Disconnected"})"},
      {data::DataPortableService{
           data_portable_service::Mouse{{Bytes{1}, -1, "x", 7u, true, false}}},
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"x",7,true,false]}})"},
      {data::SwitchSidesRequest{"r"}, R"({"t":"SwitchSidesRequest","c":"r"})"},
      {data::SwitchSidesUuid{{"a", "b", std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
      {data::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
      {data::UrlLink{"https://x/y"}, R"({"t":"UrlLink","c":"https://x/y"})"},
      {data::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
      {data::StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
      {data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
      {data::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})"},
      {data::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})"},
      {data::CmErr{"e"}, R"({"t":"CmErr","c":"e"})"},
      {data::ReadJobInitResult{1, 2, true, 3, Bytes{4}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Ok":[4]}}})"},
      {data::FileBlockFromCM{1, 2, shared("\x09"), false, 3},
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
      {data::FileReadDone{1, 2, 3},
       R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})"},
      {data::FileReadError{1, 2, "no", 3},
       R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"no","conn_id":3}})"},
      {data::FileDigestFromCM{1, 2, kU64Max, 5, true, 3},
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":18446744073709551615,)"
       R"("file_size":5,"is_resume":true,"conn_id":3}})"},
      {data::AllFilesResult{1, 2, "p", std::string("x")},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Err":"x"}}})"},
      {data::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
      {data::VideoConnCount{3u}, R"({"t":"VideoConnCount","c":3})"},
      {data::WaylandScreencastRestoreToken{{"k", "v"}},
       R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})"},
      {data::HwCodecConfig{R"({"a":1})"}, R"({"t":"HwCodecConfig","c":"{\"a\":1}"})"},
      {data::RemoveTrustedDevices{{shared("ab"), SharedBytes()}},
       R"({"t":"RemoveTrustedDevices","c":[[97,98],[]]})"},
      {data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
      {data::InstallOption{std::pair<std::string, std::string>{"k", "v"}},
       R"({"t":"InstallOption","c":["k","v"]})"},
      {data::ControllingSessionCount{kU64Max},
       R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
      {data::SocksWs{std::pair{std::optional<Socks5Server>(), std::string("Y")}},
       R"({"t":"SocksWs","c":[null,"Y"]})"},
      {data::Whiteboard{{"w", custom_event::Cursor{Cursor{1.5f, 2.0f, 255, 1, "a"}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":255,)"
       R"("btns":1,"text":"a"}}]})"},
      {data::ControlPermissionsRemoteModify{true},
       R"({"t":"ControlPermissionsRemoteModify","c":true})"},
  };
}

// Checks the list itself as well as the writer: size and positions first show that the entries
// line up with the variants.
TEST(JsonWriteData, OnePerVariant) {
  const auto cases = one_per_variant();
  // Fatal, because with a wrong count the index comparisons below would only produce a trail of
  // follow-on failures. RandomValuesAreCanonicalJson expects the same 59.
  ASSERT_EQ(cases.size(), 59u);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Catches an entry that is duplicated or out of place, which the text comparison alone would
    // accept as long as the entry's own text is right.
    EXPECT_EQ(cases[i].value.index(), i) << cases[i].text;
    EXPECT_EQ(write(cases[i].value), cases[i].text);
  }
}

// One value of every file-transfer request, in request order.
std::vector<std::pair<FS, std::string>> one_per_request() {
  // The texts are those of the inner request; the test adds the outer FS envelope. Positions must
  // equal the request's index. Files are written as [name,size] pairs, and SendConfirm carries its
  // bytes directly as "c" instead of in an object. In the raw strings "b\n" is a backslash and an
  // n, so it stands for the escaped newline. The WriteBlock data gives its length of 2 because the
  // literal starts with a zero byte.
  return {
      {fsm::ReadEmptyDirs{"/a", true},
       R"({"t":"ReadEmptyDirs","c":{"dir":"/a","include_hidden":true}})"},
      {fsm::ReadDir{"", false}, R"({"t":"ReadDir","c":{"dir":"","include_hidden":false}})"},
      {fsm::RemoveDir{"p", 1, true},
       R"({"t":"RemoveDir","c":{"path":"p","id":1,"recursive":true}})"},
      {fsm::RemoveFile{"p", 1, 2}, R"({"t":"RemoveFile","c":{"path":"p","id":1,"file_num":2}})"},
      {fsm::CreateDir{"p", -1}, R"({"t":"CreateDir","c":{"path":"p","id":-1}})"},
      {fsm::NewWrite{"p", 1, 2, {{"a", kU64Max}, {"b\n", 0}}, true, 0, 3},
       R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,)"
       R"("files":[["a",18446744073709551615],["b\n",0]],"overwrite_detection":true,)"
       R"("total_size":0,"conn_id":3}})"},
      {fsm::CancelWrite{std::numeric_limits<int32_t>::min()},
       R"({"t":"CancelWrite","c":{"id":-2147483648}})"},
      {fsm::WriteBlock{1, 2, shared(std::string_view("\0\1", 2)), true},
       R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,1],"compressed":true}})"},
      {fsm::WriteDone{1, 2}, R"({"t":"WriteDone","c":{"id":1,"file_num":2}})"},
      {fsm::WriteError{1, 2, "e\\"}, R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"e\\"}})"},
      {fsm::WriteOffset{1, 2, 4294967295u},
       R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})"},
      {fsm::CheckDigest{1, 2, 3, 4, true, false},
       R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,)"
       R"("is_upload":true,"is_resume":false}})"},
      {fsm::SendConfirm{Bytes{8, 1}}, R"({"t":"SendConfirm","c":[8,1]})"},
      {fsm::Rename{-1, "p", "n"}, R"({"t":"Rename","c":{"id":-1,"path":"p","new_name":"n"}})"},
      {fsm::ReadFile{"p", 1, 2, true, 3, false},
       R"({"t":"ReadFile","c":{"path":"p","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("overwrite_detection":false}})"},
      {fsm::CancelRead{1, 3}, R"({"t":"CancelRead","c":{"id":1,"conn_id":3}})"},
      {fsm::SendConfirmForRead{1, 2, true, 7, 3},
       R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":7,"conn_id":3}})"},
      {fsm::ReadAllFiles{"p", 1, false, 3},
       R"({"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":false,"conn_id":3}})"},
  };
}

TEST(JsonWriteFs, OnePerRequest) {
  const auto cases = one_per_request();
  // The count is the number of request variants; a request added to the model without an entry
  // here has to be added by hand along with this number.
  ASSERT_EQ(cases.size(), 18u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [fs, text] = cases[i];
    EXPECT_EQ(fs.index(), i) << text;
    // Wraps the inner text, so CancelWrite becomes
    // {"t":"FS","c":{"t":"CancelWrite","c":{"id":-2147483648}}}. The closing brace belongs to the
    // envelope.
    EXPECT_EQ(write(data::FS{fs}), R"({"t":"FS","c":)" + text + "}");
  }
}

// Empty is not absent: an empty byte list or file list is written as [], and the member stays in
// the text.
TEST(JsonWriteFs, EmptyListsAndBuffers) {
  EXPECT_EQ(write(data::FS{fsm::SendConfirm{}}), R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})");
  EXPECT_EQ(write(data::FS{fsm::NewWrite{"p", 1, 2, {}, true, kU64Max, 3}}),
            R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],)"
            R"("overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}}})");
  // A default-constructed shared buffer must give the same [] as an empty byte list, not null.
  EXPECT_EQ(
      write(data::FS{fsm::WriteBlock{0, 0, SharedBytes(), false}}),
      R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":0,"file_num":0,"data":[],"compressed":false}}})");
}

// The forms the nested enums take, every variant of each.
TEST(JsonWriteData, NestedEnums) {
  const std::vector<Case> cases = {
      {data::Keyboard{data_keyboard::KeyDown{Key(KeyKind::Alt)}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {data::Keyboard{data_keyboard::KeyUp{Key::layout(U'"')}},
       R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})"},
      {data::Keyboard{data_keyboard::KeyClick{Key::raw(65535)}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":65535}}})"},
      {data::Keyboard{data_keyboard::GetKeyState{Key(KeyKind::RightAlt)}},
       R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"RightAlt"}})"},
      {data::Keyboard{data_keyboard::KeyDown{Key::layout(U'\U0001F600')}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"},
      {data::Keyboard{data_keyboard::KeyDown{Key::layout(U'\u00e9')}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
      {data::Keyboard{data_keyboard::KeyDown{Key::layout(U'\u20ac')}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xE2\x82\xAC\"}}}"},
      {data::Keyboard{data_keyboard::KeyDown{Key::layout(U'\n')}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\n"}}})"},
      {data::Mouse{data_mouse::MoveRelative{{-2147483647 - 1, 2147483647}}},
       R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-2147483648,2147483647]}})"},
      {data::Mouse{data_mouse::Down{MouseButton::Left}},
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {data::Mouse{data_mouse::Up{MouseButton::ScrollRight}},
       R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})"},
      {data::Mouse{data_mouse::Click{MouseButton::Middle}},
       R"({"t":"Mouse","c":{"t":"Click","c":"Middle"}})"},
      {data::Mouse{data_mouse::ScrollX{-1}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":-1}})"},
      {data::Mouse{data_mouse::ScrollY{5}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":5}})"},
      {data::Mouse{data_mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {data::DataPortableService{data_portable_service::Ping{}},
       R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
      {data::DataPortableService{data_portable_service::Pong{}},
       R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
      {data::DataPortableService{data_portable_service::AuthToken{"tok"}},
       R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})"},
      {data::DataPortableService{data_portable_service::AuthResult{true}},
       R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})"},
      {data::DataPortableService{data_portable_service::ConnCount{}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {data::DataPortableService{data_portable_service::ConnCount{kU64Max}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})"},
      {data::DataPortableService{data_portable_service::Pointer{{Bytes{}, 3}}},
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],3]}})"},
      {data::DataPortableService{data_portable_service::Key{Bytes{65}}},
       R"({"t":"DataPortableService","c":{"t":"Key","c":[65]}})"},
      {data::DataPortableService{data_portable_service::RequestStart{}},
       R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
      {data::DataPortableService{data_portable_service::WillClose{}},
       R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
      {data::DataPortableService{data_portable_service::CmShowElevation{false}},
       R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})"},
      {data::PrivacyModeState{{0, PrivacyModeState::OffSucceeded, "a"}},
       R"({"t":"PrivacyModeState","c":[0,{"t":"OffSucceeded"},"a"]})"},
      {data::PrivacyModeState{{0, PrivacyModeState::OffUnknown, "a"}},
       R"({"t":"PrivacyModeState","c":[0,{"t":"OffUnknown"},"a"]})"},
      {data::Whiteboard{{"w", custom_event::Clear{}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
      {data::Whiteboard{{"", custom_event::Exit{}}}, R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})"},
  };
  // No index check here, since many cases share one outer variant.
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

// Absent optional payloads are written as null; the documented examples.
TEST(JsonWriteData, AbsentValuesAndDocumentedExamples) {
  // Separates absent from empty. Options without a map gives null but with an empty map gives {};
  // Socks without a server gives null but with a default server gives an object of three empty
  // strings; a default RawMessage gives []. The block of 1000 bytes gives the same short text as a
  // small one, because its data is not written. Bytes(1000, 7) needs the parentheses to mean a
  // thousand sevens.
  const std::vector<Case> cases = {
      {data::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
      {data::SocksWs{}, R"({"t":"SocksWs","c":null})"},
      {data::SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
      {data::UserSid{}, R"({"t":"UserSid","c":null})"},
      {data::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})"},
      {data::Options{}, R"({"t":"Options","c":null})"},
      {data::Options{OptionMap{}}, R"({"t":"Options","c":{}})"},
      {data::NatType{}, R"({"t":"NatType","c":null})"},
      {data::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})"},
      {data::Socks{}, R"({"t":"Socks","c":null})"},
      {data::Socks{Socks5Server{}},
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {data::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})"},
      {data::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})"},
      {data::InstallOption{}, R"({"t":"InstallOption","c":null})"},
      {data::ControlPermissionsRemoteModify{},
       R"({"t":"ControlPermissionsRemoteModify","c":null})"},
      {data::SwitchSidesUuid{{"", "", true}}, R"({"t":"SwitchSidesUuid","c":["","",true]})"},
      {data::Config{{"k", "v"}}, R"({"t":"Config","c":["k","v"]})"},
      {data::RawMessage{}, R"({"t":"RawMessage","c":[]})"},
      {data::RemoveTrustedDevices{}, R"({"t":"RemoveTrustedDevices","c":[]})"},
      {data::Theme{""}, R"({"t":"Theme","c":""})"},
      {data::ClickTime{std::numeric_limits<int64_t>::min()},
       R"({"t":"ClickTime","c":-9223372036854775808})"},
      {data::MouseMoveTime{std::numeric_limits<int64_t>::max()},
       R"({"t":"MouseMoveTime","c":9223372036854775807})"},
      {data::NatType{std::numeric_limits<int32_t>::min()}, R"({"t":"NatType","c":-2147483648})"},
      {data::ClickTime{0}, R"({"t":"ClickTime","c":0})"},
      {data::SocksWs{
           std::pair{std::optional<Socks5Server>(Socks5Server{"h", "", ""}), std::string()}},
       R"({"t":"SocksWs","c":[{"proxy":"h","username":"","password":""},""]})"},
      {data::FileBlockFromCM{0, 0, SharedBytes(Bytes(1000, 7)), true, 0},
       R"({"t":"FileBlockFromCM","c":{"id":0,"file_num":0,"compressed":true,"conn_id":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

TEST(JsonWriteData, ConfigRecords) {
  // An empty id is left out; every other member is always there.
  Config c;
  // With the id left unset, the record's text must begin with "enc_id" and no comma before it.
  c.enc_id = "e";
  // The empty second half is still written, giving [[1,2],[]], so the pair keeps two elements.
  c.key_pair = {Bytes{1, 2}, Bytes{}};
  c.key_confirmed = true;
  // A default Config2 writes all its members: empty strings, zeros, null for socks and {} for
  // options.
  EXPECT_EQ(write(data::SyncConfig{std::pair{c, Config2{}}}),
            R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[1,2],[]],)"
            R"("key_confirmed":true,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,)"
            R"("serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})");
  // Map keys are texts like any other and escaped the same way.
  c.keys_confirmed = {{"k\"", true}};
  // The first record is reused with its earlier values, so only the maps differ from the check
  // above.
  Config2 c2;
  // The key is the three characters a, backslash, b, and the value is one newline. In the raw
  // expected text they appear as a\\b and \n, that is, with each special character turned into
  // two.
  c2.options = {{"a\\b", "\n"}};
  EXPECT_EQ(write(data::SyncConfig{std::pair{c, c2}}),
            R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[1,2],[]],)"
            R"("key_confirmed":true,"keys_confirmed":{"k\"":true}},{"rendezvous_server":"",)"
            R"("nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,)"
            R"("options":{"a\\b":"\n"}}]})");
}

// The writer of a text, checked against the escape rule for every byte value.
TEST(JsonWriteString, EveryByteValue) {
  auto expected = [](uint8_t b) -> std::string {
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case 0x08:
        return "\\b";
      case 0x09:
        return "\\t";
      case 0x0A:
        return "\\n";
      case 0x0C:
        return "\\f";
      case 0x0D:
        return "\\r";
    }
    if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      return buf;
    }
    // Covers 0x7f and bytes from 0x80 up as well. A lone byte such as 0xc3 is copied although it
    // is not complete UTF-8, so the text writer is not expected to validate its input.
    return std::string(1, static_cast<char>(b));
  };
  // Collects the bytes into one long input while the loop tests them singly. The expected text
  // starts with its opening quote; the closing one is added at the comparison.
  std::string all_in, all_out = "\"";
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<uint8_t>(i);
    const std::string in(1, static_cast<char>(b));
    Bytes out;
    json_write_string(in, out);
    // The number is printed because the byte itself may be unreadable in a failure message.
    EXPECT_EQ(text_of(out), "\"" + expected(b) + "\"") << "byte " << i;
    // Runs of copied bytes between escapes keep their place.
    all_in += "ab" + in;
    // Each tested byte follows two plain ones, so a writer that copies runs must flush "ab" before
    // an escape and resume right after it.
    all_out += "ab" + expected(b);
  }
  Bytes out;
  // One call over 768 bytes, with all the escapes in a single text; a run flushed late or twice
  // shows up here even if the single-byte calls pass.
  json_write_string(all_in, out);
  EXPECT_EQ(text_of(out), all_out + "\"");

  // Long texts: mostly plain bytes with escapes at every offset, across the
  // writer's internal chunks.
  std::string long_in, long_out = "\"";
  for (int i = 0; i < 3 * 4096 + 5; ++i) {
    const auto b = static_cast<uint8_t>(i % 13 == 0 ? (i / 13) % 256 : 'a' + i % 26);
    long_in += static_cast<char>(b);
    long_out += expected(b);
  }
  Bytes long_written;
  json_write_string(long_in, long_written);
  EXPECT_EQ(text_of(long_written), long_out + "\"");
}

TEST(JsonWriteString, Examples) {
  // The slash and 0x7f stay as they are, although JSON would allow escaping them. In the C++
  // literals each \x escape is followed by a backslash, which ends it; a following hex digit would
  // be taken into the escape.
  EXPECT_EQ(write(data::Theme{"q\"\\/\x1f\x7f\xc3\xa9\n\b"}),
            "{\"t\":\"Theme\",\"c\":\"q\\\"\\\\/\\u001f\x7f\xc3\xa9\\n\\b\"}");
  // The length of 2 keeps the zero byte, which would otherwise end the string at once and leave
  // nothing to escape.
  EXPECT_EQ(write(data::Theme{std::string("\0\x1b", 2)}), R"({"t":"Theme","c":"\u0000\u001b"})");
}

TEST(JsonWriteBytes, EveryByteValue) {
  Bytes all(256);
  std::string expected = "[";
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<uint8_t>(i);
    // The last element gets the closing bracket in place of a comma. The values cross from one to
    // two digits at 10 and from two to three at 100.
    expected += std::to_string(i) + (i == 255 ? "]" : ",");
  }
  // Starts with a byte already in the buffer, so the test also shows that the list is appended and
  // existing content is kept.
  Bytes out{'x'};
  json_write_byte_list(all, out);
  EXPECT_EQ(text_of(out), "x" + expected);
  Bytes one;
  // Zero must still produce a digit, and a single element must have no comma.
  json_write_byte_list(Bytes{0}, one);
  EXPECT_EQ(text_of(one), "[0]");
}

// Calls the codec's float writer with a fresh buffer, so tests see the number without a message
// around it.
std::string f32_text(float x) {
  Bytes out;
  json_write_f32(x, out);
  return text_of(out);
}

TEST(JsonWriteF32, Layout) {
  // Holds values on both sides of each switch of form: 1e12 is written out and 1e13 uses an
  // exponent; 1e-6 is written out and 1e-7 uses an exponent. Whole numbers keep ".0", negative
  // zero keeps its sign, and exponents have neither a plus sign nor padding. The smallest
  // subnormal, the smallest normal and the largest float mark the ends of the range.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {100.0f, "100.0"},
      {1.5f, "1.5"},
      {123.25f, "123.25"},
      {-2.5f, "-2.5"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.001f, "0.001"},
      {1e-6f, "0.000001"},
      {1.25e-6f, "0.00000125"},
      {16777216.0f, "16777216.0"},
      {1.2345e20f, "1.2345e20"},
      {3.4028235e38f, "3.4028235e38"},
      {-3.4028235e38f, "-3.4028235e38"},
      {1e-45f, "1e-45"},
      {1.17549435e-38f, "1.1754944e-38"},
      {1234567.9f, "1234567.9"},
      {12345679000.0f, "12345679000.0"},
      {1.2345679e13f, "1.2345679e13"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(f32_text(x), text) << x;

  // The same rules seen through a whole message: the NaN coordinate turns into null but its member
  // stays, and negative zero keeps its sign.
  Cursor c{std::nanf(""), -0.0f, 0, -1, ""};
  EXPECT_EQ(
      write(data::Whiteboard{{"w", custom_event::Cursor{c}}}),
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":-0.0,"argb":0,)"
      R"("btns":-1,"text":""}}]})");
}

// The layout rules, restated independently of the writer: from the shortest
// digits found by trying every precision with printf.
std::string reference_f32(float x) {
  // The argument must be finite. A NaN never equals itself, so the search below would not end; the
  // caller filters such values out first.
  char buf[64];
  int prec = 0;
  // Tries one significant digit, then two, and so on until the text reads back as the same float.
  // Nine significant digits identify a float, so precision 8 is the furthest it goes.
  for (;; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, static_cast<double>(x));
    if (std::strtof(buf, nullptr) == x) break;
  }
  std::string s = buf;
  // The sign is taken from the printed text, not from a comparison with zero, so -0.0f keeps its
  // minus. Removing it puts the first digit at index 0, which the next steps rely on.
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const size_t epos = s.find('e');
  std::string digits = s.substr(0, epos);
  // The %e form has one digit before the point, so the point is at index 1 when there is one:
  // "1.25" becomes "125". A single digit has no point to remove.
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int exp10 = std::atoi(s.c_str() + epos + 1);
  const int n = static_cast<int>(digits.size());
  // The value equals digits times 10^e, and k is where the point falls, counted from the first
  // digit. For 123.25 the digits are 12325 and exp10 is 2, so n = 5, e = -2 and k = 3.
  const int e = exp10 - n + 1;
  const int k = n + e;
  // Whole numbers with at most 13 digits before the point. 1e12 has digits "1", e = 12 and k = 13,
  // giving twelve zeros and ".0"; 1e13 has k = 14 and falls through to the exponent form.
  if (e >= 0 && k <= 13) return sign + digits + std::string(e, '0') + ".0";
  // Here e is negative, since the line above took the other case, so k is below n and at least one
  // digit follows the point: k = 3 splits 12325 into 123.25.
  if (k >= 1 && k <= 13) return sign + digits.substr(0, k) + "." + digits.substr(k);
  // Small values with at most five zeros after the point. 1.25e-6 has digits "125" and k = -5,
  // giving 0.00000125; 1e-7 has k = -6 and is written with an exponent.
  if (k >= -5 && k <= 0) return sign + "0." + std::string(-k, '0') + digits;
  // The point is added only when a second digit exists, so 1e13 stays "1e13" while 1.2345e20 has k
  // = 21 and gives "1.2345e20".
  return sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" +
         std::to_string(k - 1);
}

TEST(JsonWriteF32, RandomFloatsReadBackExactly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSamples = 300'000;  // sanitizers slow each sample down tenfold
#else
  constexpr int kSamples = 2'000'000;
#endif
  // The fixed seed makes a failure repeatable, as the standard fixes this generator's sequence.
  std::mt19937 rng(20261221);
  int checked = 0;
  for (int i = 0; i < kSamples; ++i) {
    // Each draw is used as a raw bit pattern, so subnormals, both signs and extreme exponents turn
    // up, which sampling from a numeric range would rarely produce.
    const uint32_t bits = static_cast<uint32_t>(rng());
    float x;
    std::memcpy(&x, &bits, sizeof x);
    // About one pattern in 256 has all exponent bits set. Those must give null, and are skipped
    // because null cannot be read back as a number.
    if (!std::isfinite(x)) {
      EXPECT_EQ(f32_text(x), "null");
      continue;
    }
    const std::string text = f32_text(x);
    float back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Parsing stops quietly at the first character it cannot use, so the end pointer is checked
    // too; without this, stray characters after a valid number would pass.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    uint32_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Compares bits rather than values, because 0.0f == -0.0f is true and a lost sign would go
    // unnoticed.
    ASSERT_EQ(back_bits, bits) << text;
    // The slower independent reference for a part of the sample.
    if (i % 25 == 0) {
      ASSERT_EQ(text, reference_f32(x)) << bits;
      ++checked;
    }
  }
  // In the larger run 80,000 samples are candidates for the reference and about 79,700 of them are
  // finite, against a bound of 66,666. The check fails if the comparison is skipped far more often
  // than non-finite values explain.
  EXPECT_GT(checked, kSamples / 30);  // some samples are NaN or infinite
}

// An independent parser and serialiser agrees on every text written: it reads
// each as one valid JSON document and writes it back byte for byte (its
// escapes, member order and number forms are those of the writer, for floats
// whose shortest text is the same as a double's).
TEST(JsonWriteData, RandomValuesAreCanonicalJson) {
  testing::RandomData random(7, /*simple_floats=*/true);
  // Records which variants were drawn, so the final check can show that the sample reached all of
  // them.
  std::set<size_t> seen;
  for (int i = 0; i < 20'000; ++i) {
    const Data d = random.data();
    seen.insert(d.index());
    const std::string text = write(d);
    // The ordered type keeps members as they were read; the plain one sorts them and would put "c"
    // before "t". With exceptions off, bad input gives a discarded value, which the next line
    // reports together with the text.
    const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    // dump() without arguments adds no whitespace, so equality also shows that the writer added
    // none.
    ASSERT_EQ(doc.dump(), text);
  }
  EXPECT_EQ(seen.size(), 59u);
}

// Tests the expected texts themselves, without the writer, so a slip in a hand-written literal is
// reported as invalid JSON and not just as a mismatch.
TEST(JsonWriteData, GoldenTextsAreJson) {
  for (const auto& c : one_per_variant()) {
    EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
  }
  // The request texts lack the FS envelope, but each is a complete JSON object and can be checked
  // by itself.
  for (const auto& [fs, text] : one_per_request()) {
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

}  // namespace
}  // namespace libtessarel::ipc
