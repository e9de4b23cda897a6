// Data: the one message type of every local IPC conversation, with the nested
// enums and records its payloads carry. The alternative index of Data (0 to 58)
// and of each nested enum is the variant's fixed index, what readers produce
// from a tag and what the request handler dispatches on; each alternative's
// kName is its tag in the JSON form and kPayload says what it carries (see
// values.h). Members of Fields alternatives are in their written order.
// A Data value owns its whole payload; shared byte buffers share their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/tastvik/src/key.h"
#include "libs/wyt_common/src/config/records.h"
#include "src/ipc/message/fs_message.h"
#include "src/ipc/message/values.h"

namespace libtessarel::ipc {

using tastvik::Key;
using tastvik::KeyKind;
using wyt_common::config::Config;
using wyt_common::config::Config2;
using wyt_common::config::OptionMap;
using wyt_common::config::Socks5Server;

// The enumerators number themselves from 0, and that number is the index into kMouseButtonNames,
// so the two lists must keep the same order. For example ScrollUp is 5 and finds the sixth name. A
// new button needs a name at the same position.
enum class MouseButton : uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};
// The text here is what the JSON writer emits for a button, as a bare string and not as a tagged
// object. The fixed size of 9 rejects an extra name at compile time, but a missing one would leave
// an empty view at the end, so the size and the enum must change together.
inline constexpr std::array<std::string_view, 9> kMouseButtonNames = {
    "Left",     "Middle",     "Right",      "Back",        "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};
// The lookup has no range check: the argument must be one of the declared enumerators, not a
// number cast from input without a test. The returned view points at a string literal, so it stays
// valid for the whole run.
constexpr std::string_view mouse_button_name(MouseButton b) {
  return kMouseButtonNames[static_cast<size_t>(b)];
}

// End states of privacy mode.
enum class PrivacyModeState : uint8_t { OffSucceeded, OffByPeer, OffUnknown };
// Indexed by the enumerator's value, so the order must follow the enum. The writer copies these
// names between quotation marks without escaping them, so they must hold no quotation mark,
// backslash or control character.
inline constexpr std::array<std::string_view, 3> kPrivacyModeStateNames = {
    "OffSucceeded", "OffByPeer", "OffUnknown"};
// The same unchecked lookup as for mouse buttons. The writer wraps the result as a tagged object
// without "c", so OffByPeer, with value 1, becomes {"t":"OffByPeer"}.
constexpr std::string_view privacy_mode_state_name(PrivacyModeState s) {
  return kPrivacyModeStateNames[static_cast<size_t>(s)];
}

// A whiteboard cursor.
struct Cursor {
  // Coordinates are floats and always show a fraction or an exponent in the JSON form: 100 is
  // written 100.0. A NaN or an infinity is written as null, so its value does not survive the
  // text.
  float x = 0;
  float y = 0;
  uint32_t argb = 0;
  int32_t btns = 0;
  std::string text;
  // Members are compared with their own ==, so a cursor with a NaN coordinate is not equal even to
  // itself, while 0.0 and -0.0 compare equal although their texts differ.
  bool operator==(const Cursor&) const = default;
};

// Keyboard actions.
namespace data_keyboard {
// The pattern for alternatives that carry one thing: PayloadKind::Value makes the writer emit the
// member called value as "c", so the member must have exactly that name. The text "ab" gives
// {"t":"Sequence","c":"ab"}.
struct Sequence {
  // The tag is copied into the JSON text without escaping, so it must stay plain text. Renaming
  // the struct leaves the messages unchanged; changing this string changes them.
  static constexpr std::string_view kName = "Sequence";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const Sequence&) const = default;
};
struct KeyDown {
  static constexpr std::string_view kName = "KeyDown";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Key here is tastvik::Key, brought in by the using declaration above. Its JSON form depends on
  // its kind: a layout character gives {"Layout":"a"}, a raw code gives {"Raw":30}, and the other
  // kinds give their name as a plain string.
  Key value;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  static constexpr std::string_view kName = "KeyUp";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  Key value;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  static constexpr std::string_view kName = "KeyClick";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  Key value;
  bool operator==(const KeyClick&) const = default;
};
// Shares its tag with the answer in data_keyboard_response. The two cannot be confused because
// each belongs to its own variant, and the outer tag, Keyboard or KeyboardResponse, tells which
// variant is meant.
struct GetKeyState {
  static constexpr std::string_view kName = "GetKeyState";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  Key value;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace data_keyboard
using DataKeyboard =
    std::variant<data_keyboard::Sequence, data_keyboard::KeyDown, data_keyboard::KeyUp,
                 data_keyboard::KeyClick, data_keyboard::GetKeyState>;

// Answers to keyboard queries.
namespace data_keyboard_response {
// The only alternative of its variant, yet it is still written with a tag, as
// {"t":"GetKeyState","c":true}. Further answers can therefore be appended without changing the
// form of this one.
struct GetKeyState {
  static constexpr std::string_view kName = "GetKeyState";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  bool value = false;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace data_keyboard_response
using DataKeyboardResponse = std::variant<data_keyboard_response::GetKeyState>;

// Mouse actions.
namespace data_mouse {
struct MoveTo {
  static constexpr std::string_view kName = "MoveTo";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // A pair is written as an array of two elements without member names, so meaning rests on
  // position alone. Moving to 10, -5 gives {"t":"MoveTo","c":[10,-5]}.
  std::pair<int32_t, int32_t> value;
  bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
  static constexpr std::string_view kName = "MoveRelative";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The same type and form as in MoveTo; only the tag and the alternative index separate the two,
  // so code that handles both must look at the alternative and not at the payload.
  std::pair<int32_t, int32_t> value;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  static constexpr std::string_view kName = "Down";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The empty braces value-initialise the enum to 0, which is Left. A default-constructed Down, Up
  // or Click therefore names a real button, not an unset one.
  MouseButton value{};
  bool operator==(const Down&) const = default;
};
struct Up {
  static constexpr std::string_view kName = "Up";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  MouseButton value{};
  bool operator==(const Up&) const = default;
};
struct Click {
  static constexpr std::string_view kName = "Click";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  MouseButton value{};
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  static constexpr std::string_view kName = "ScrollX";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  int32_t value = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  static constexpr std::string_view kName = "ScrollY";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  int32_t value = 0;
  bool operator==(const ScrollY&) const = default;
};
// Unit alternatives have no value member, and the writer leaves "c" out altogether:
// {"t":"Refresh"}. Giving one a payload means changing kPayload as well, otherwise the new member
// would be silently left out of the text.
struct Refresh {
  static constexpr std::string_view kName = "Refresh";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  // With no members to compare, two Refresh values are always equal, so comparing two variants
  // that both hold one comes down to comparing the alternative index.
  bool operator==(const Refresh&) const = default;
};
}  // namespace data_mouse
using DataMouse =
    std::variant<data_mouse::MoveTo, data_mouse::MoveRelative, data_mouse::Down, data_mouse::Up,
                 data_mouse::Click, data_mouse::ScrollX, data_mouse::ScrollY, data_mouse::Refresh>;

// Display control.
namespace data_control {
// The pattern for alternatives with several named members: there is no value member, and "c" is an
// object built from what for_each_json_field lists for the type. A member added here reaches the
// JSON text only when it is listed there too.
struct Resolution {
  static constexpr std::string_view kName = "Resolution";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  // The order is both x bounds, then both y bounds, not the two minima first. All four have the
  // same type, so the compiler would not notice a positional initialiser that swaps them.
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};
}  // namespace data_control
using DataControl = std::variant<data_control::Resolution>;

// Conversation with the portable service.
namespace data_portable_service {
struct Ping {
  static constexpr std::string_view kName = "Ping";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  static constexpr std::string_view kName = "Pong";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  static constexpr std::string_view kName = "AuthToken";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  static constexpr std::string_view kName = "AuthResult";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  bool value = false;
  bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
  static constexpr std::string_view kName = "ConnCount";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // An absent count is still written, as {"t":"ConnCount","c":null}. That differs from a Unit
  // alternative, which has no "c", and from a count of zero, which gives "c":0.
  std::optional<uint64_t> value;
  bool operator==(const ConnCount&) const = default;
};
struct Mouse {
  static constexpr std::string_view kName = "Mouse";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Written as an array of six elements in this order, with the bytes as a nested array of
  // numbers, for example [[8,1],7,"ab",0,true,false]. The elements have no names, so inserting or
  // swapping one changes the meaning of the message for its readers.
  std::tuple<Bytes, int32_t, std::string, uint32_t, bool, bool> value;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  static constexpr std::string_view kName = "Pointer";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The bytes come first and the number second, written as [[8,1],7].
  std::pair<Bytes, int32_t> value;
  bool operator==(const Pointer&) const = default;
};
// Within this namespace the name hides tastvik::Key, and the payload is a run of bytes, not a key
// object. Code placed after this struct that needs the other type must write ipc::Key.
struct Key {
  static constexpr std::string_view kName = "Key";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  Bytes value;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  static constexpr std::string_view kName = "RequestStart";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  static constexpr std::string_view kName = "WillClose";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  static constexpr std::string_view kName = "CmShowElevation";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  bool value = false;
  bool operator==(const CmShowElevation&) const = default;
};
}  // namespace data_portable_service
using DataPortableService =
    std::variant<data_portable_service::Ping, data_portable_service::Pong,
                 data_portable_service::AuthToken, data_portable_service::AuthResult,
                 data_portable_service::ConnCount, data_portable_service::Mouse,
                 data_portable_service::Pointer, data_portable_service::Key,
                 data_portable_service::RequestStart, data_portable_service::WillClose,
                 data_portable_service::CmShowElevation>;

// Whiteboard events.
namespace custom_event {
// Two levels carry the same tag, because the writer puts a "t" into the cursor record itself as
// well: the text starts {"t":"Cursor","c":{"t":"Cursor", and the cursor's own fields follow.
struct Cursor {
  static constexpr std::string_view kName = "Cursor";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The qualification is needed because an unqualified Cursor would mean the enclosing struct,
  // which cannot contain itself.
  ipc::Cursor value;
  bool operator==(const Cursor&) const = default;
};
struct Clear {
  static constexpr std::string_view kName = "Clear";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Clear&) const = default;
};
struct Exit {
  static constexpr std::string_view kName = "Exit";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Exit&) const = default;
};
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;

namespace data {
// As the first alternative, this is what a default-constructed Data holds, so such a value is a
// Login with zero, false and empty members and not an empty message.
struct Login {
  static constexpr std::string_view kName = "Login";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  // The initialisers on the numbers and flags matter: without them a default-constructed Login
  // would hold indeterminate values. Many neighbouring members are bools, so prefer setting them
  // by name; a positional list would accept a shifted order without complaint.
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};
struct ChatMessage {
  static constexpr std::string_view kName = "ChatMessage";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
  static constexpr std::string_view kName = "SwitchPermission";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
struct SystemInfo {
  static constexpr std::string_view kName = "SystemInfo";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Absent and empty are different messages: an absent text is written as null, an empty one as
  // "".
  std::optional<std::string> value;
  bool operator==(const SystemInfo&) const = default;
};
struct ClickTime {
  static constexpr std::string_view kName = "ClickTime";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The full 64-bit range is written as a plain decimal number, with a minus sign when negative.
  int64_t value = 0;
  bool operator==(const ClickTime&) const = default;
};
struct MouseMoveTime {
  static constexpr std::string_view kName = "MouseMoveTime";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  int64_t value = 0;
  bool operator==(const MouseMoveTime&) const = default;
};
struct Authorize {
  static constexpr std::string_view kName = "Authorize";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Authorize&) const = default;
};
struct Close {
  static constexpr std::string_view kName = "Close";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Close&) const = default;
};
struct UserSid {
  static constexpr std::string_view kName = "UserSid";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // An absent value is written as null and stays distinct from the valid number 0, so test for
  // presence and not for a non-zero value.
  std::optional<uint32_t> value;
  bool operator==(const UserSid&) const = default;
};
struct OnlineStatus {
  static constexpr std::string_view kName = "OnlineStatus";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // The two parts are present or absent together: either null, or an array such as [5,true]. Half
  // an answer cannot be expressed.
  std::optional<std::pair<int64_t, bool>> value;
  bool operator==(const OnlineStatus&) const = default;
};
// A name with an optional text, not the configuration record of the same name, which it hides
// inside this namespace. The written form is ["k","v"], or ["k",null] when the second part is
// absent.
struct Config {
  static constexpr std::string_view kName = "Config";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::pair<std::string, std::optional<std::string>> value;
  bool operator==(const Config&) const = default;
};
struct Options {
  static constexpr std::string_view kName = "Options";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // An absent map is written as null and an empty one as {}, so a handler can tell no map at all
  // from a map without entries.
  std::optional<OptionMap> value;
  bool operator==(const Options&) const = default;
};
struct NatType {
  static constexpr std::string_view kName = "NatType";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  std::optional<int32_t> value;
  bool operator==(const NatType&) const = default;
};
struct ConfirmedKey {
  static constexpr std::string_view kName = "ConfirmedKey";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Both byte runs travel together. When present they form an array of two arrays, for example
  // [[1,2],[3]], and an empty run is written as [].
  std::optional<std::pair<Bytes, Bytes>> value;
  bool operator==(const ConfirmedKey&) const = default;
};
struct RawMessage {
  static constexpr std::string_view kName = "RawMessage";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // In the JSON form each byte takes one to three digits plus a separator, so a long message grows
  // up to about four times its size.
  Bytes value;
  bool operator==(const RawMessage&) const = default;
};
struct Socks {
  static constexpr std::string_view kName = "Socks";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  std::optional<Socks5Server> value;
  bool operator==(const Socks&) const = default;
};
// Wraps the separate file-transfer enum, so the text nests one tagged object in another. The
// member needs the ipc:: prefix because the bare name means this struct.
struct FS {
  static constexpr std::string_view kName = "FS";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  ipc::FS value;
  bool operator==(const FS&) const = default;
};
struct Test {
  static constexpr std::string_view kName = "Test";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Test&) const = default;
};
// Both records are replaced or reported together, as an array of two objects. They are spelled
// with their full namespace because data::Config above hides the record's short name. In the JSON
// form a Config record with an empty id has no "id" member.
struct SyncConfig {
  static constexpr std::string_view kName = "SyncConfig";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Absent: asks for both records, or acknowledges a replacement.
  BoxedOptional<std::pair<wyt_common::config::Config, wyt_common::config::Config2>> value;
  bool operator==(const SyncConfig&) const = default;
};
struct ClipboardFileEnabled {
  static constexpr std::string_view kName = "ClipboardFileEnabled";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  bool value = false;
  bool operator==(const ClipboardFileEnabled&) const = default;
};
struct PrivacyModeState {
  static constexpr std::string_view kName = "PrivacyModeState";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Written as three elements, for example [7,{"t":"OffByPeer"},"ab"]; the state is a tagged
  // object here, not a string. The tuple value-initialises its elements, so a default-constructed
  // message says OffSucceeded, which means the state must be set explicitly.
  std::tuple<int32_t, ipc::PrivacyModeState, std::string> value;
  bool operator==(const PrivacyModeState&) const = default;
};
struct TestRendezvousServer {
  static constexpr std::string_view kName = "TestRendezvousServer";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const TestRendezvousServer&) const = default;
};
struct Deployed {
  static constexpr std::string_view kName = "Deployed";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Deployed&) const = default;
};
struct Keyboard {
  static constexpr std::string_view kName = "Keyboard";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The nested enum brings its own tag, so pressing the character a is written
  // {"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}}.
  DataKeyboard value;
  bool operator==(const Keyboard&) const = default;
};
struct KeyboardResponse {
  static constexpr std::string_view kName = "KeyboardResponse";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  DataKeyboardResponse value;
  bool operator==(const KeyboardResponse&) const = default;
};
// Carries the tagged DataMouse actions. The alternative called Mouse in data_portable_service is a
// different type with a six-element tuple, so the namespace matters when choosing one.
struct Mouse {
  static constexpr std::string_view kName = "Mouse";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  DataMouse value;
  bool operator==(const Mouse&) const = default;
};
struct Control {
  static constexpr std::string_view kName = "Control";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Three levels deep in the text: the Control tag, the Resolution tag, then an object with the
  // four bounds.
  DataControl value;
  bool operator==(const Control&) const = default;
};
struct Theme {
  static constexpr std::string_view kName = "Theme";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const Theme&) const = default;
};
struct Language {
  static constexpr std::string_view kName = "Language";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const Language&) const = default;
};
// A message in its own right, with the text {"t":"Empty"}. It is not the default state of Data, so
// code that wants to send it must construct it explicitly.
struct Empty {
  static constexpr std::string_view kName = "Empty";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Empty&) const = default;
};
struct Disconnected {
  static constexpr std::string_view kName = "Disconnected";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const Disconnected&) const = default;
};
struct DataPortableService {
  static constexpr std::string_view kName = "DataPortableService";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The prefix selects the variant type; without it the name would mean the struct being defined.
  ipc::DataPortableService value;
  bool operator==(const DataPortableService&) const = default;
};
struct SwitchSidesRequest {
  static constexpr std::string_view kName = "SwitchSidesRequest";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const SwitchSidesRequest&) const = default;
};
struct SwitchSidesUuid {
  static constexpr std::string_view kName = "SwitchSidesUuid";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // The third element keeps its place when absent, so the array always has three elements:
  // ["a","b",null] or ["a","b",true].
  std::tuple<std::string, std::string, std::optional<bool>> value;
  bool operator==(const SwitchSidesUuid&) const = default;
};
struct SwitchSidesBack {
  static constexpr std::string_view kName = "SwitchSidesBack";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const SwitchSidesBack&) const = default;
};
struct UrlLink {
  static constexpr std::string_view kName = "UrlLink";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const UrlLink&) const = default;
};
struct VoiceCallIncoming {
  static constexpr std::string_view kName = "VoiceCallIncoming";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const VoiceCallIncoming&) const = default;
};
struct StartVoiceCall {
  static constexpr std::string_view kName = "StartVoiceCall";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const StartVoiceCall&) const = default;
};
struct VoiceCallResponse {
  static constexpr std::string_view kName = "VoiceCallResponse";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  bool value = false;
  bool operator==(const VoiceCallResponse&) const = default;
};
struct CloseVoiceCall {
  static constexpr std::string_view kName = "CloseVoiceCall";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const CloseVoiceCall&) const = default;
};
struct FileTransferLog {
  static constexpr std::string_view kName = "FileTransferLog";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Two texts of the same type, told apart only by position, so swapping them compiles and still
  // gives a well-formed message.
  std::pair<std::string, std::string> value;
  bool operator==(const FileTransferLog&) const = default;
};
struct CmErr {
  static constexpr std::string_view kName = "CmErr";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::string value;
  bool operator==(const CmErr&) const = default;
};
struct ReadJobInitResult {
  static constexpr std::string_view kName = "ReadJobInitResult";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  // Holds bytes at index 0 or an error at index 1. The writer has its own overload for it, which
  // gives {"Ok":[1,2]} or an object with "Err" in place of the "t" and "c" form. A
  // default-constructed result counts as success with no bytes, so a failure must be stored
  // explicitly.
  ByteResult result;
  bool operator==(const ReadJobInitResult&) const = default;
};
// The JSON text describes the block but does not contain its bytes, so whoever sends this message
// must deliver them by other means, and whoever reads it must fill in data afterwards.
struct FileBlockFromCM {
  static constexpr std::string_view kName = "FileBlockFromCM";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  SharedBytes data;  // not part of the JSON form: never written, empty when read
  bool compressed = false;
  int32_t conn_id = 0;
  // The comparison includes data although the JSON form omits it, so a block with bytes should not
  // be expected to equal the value read back from its text.
  bool operator==(const FileBlockFromCM&) const = default;
};
// Carries no result member: a failed read has its own alternative, FileReadError, with the same
// three numbers and a text.
struct FileReadDone {
  static constexpr std::string_view kName = "FileReadDone";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  static constexpr std::string_view kName = "FileReadError";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
  static constexpr std::string_view kName = "FileDigestFromCM";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  // Both 64-bit numbers are written in full, as JSON numbers and not as strings. A reader that
  // keeps numbers as doubles would lose exactness above 2^53, so it must parse them as integers.
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
// Here conn_id follows id directly, while the file messages above place it later. Positional
// initialisers copied from one of them would therefore put numbers in the wrong members.
struct AllFilesResult {
  static constexpr std::string_view kName = "AllFilesResult";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  ByteResult result;
  bool operator==(const AllFilesResult&) const = default;
};
struct CheckHwcodec {
  static constexpr std::string_view kName = "CheckHwcodec";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const CheckHwcodec&) const = default;
};
struct VideoConnCount {
  static constexpr std::string_view kName = "VideoConnCount";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // As with the other optional counts, null means that no count is given, and 0 is a real count.
  std::optional<uint64_t> value;
  bool operator==(const VideoConnCount&) const = default;
};
struct WaylandScreencastRestoreToken {
  static constexpr std::string_view kName = "WaylandScreencastRestoreToken";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  std::pair<std::string, std::string> value;
  bool operator==(const WaylandScreencastRestoreToken&) const = default;
};
struct HwCodecConfig {
  static constexpr std::string_view kName = "HwCodecConfig";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  std::optional<std::string> value;
  bool operator==(const HwCodecConfig&) const = default;
};
struct RemoveTrustedDevices {
  static constexpr std::string_view kName = "RemoveTrustedDevices";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // Each entry is a byte run, so the text is an array of arrays such as [[1,2],[3]]. An empty list
  // is written as "c":[] and remains a different message from ClearTrustedDevices, which has no
  // payload.
  std::vector<SharedBytes> value;
  bool operator==(const RemoveTrustedDevices&) const = default;
};
struct ClearTrustedDevices {
  static constexpr std::string_view kName = "ClearTrustedDevices";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
  bool operator==(const ClearTrustedDevices&) const = default;
};
struct InstallOption {
  static constexpr std::string_view kName = "InstallOption";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Either null or two texts, as in ["a","b"]. An empty second text is still a present value.
  std::optional<std::pair<std::string, std::string>> value;
  bool operator==(const InstallOption&) const = default;
};
// The count is not optional, unlike in VideoConnCount, so this message cannot express that no
// count is given; a default-constructed one says 0.
struct ControllingSessionCount {
  static constexpr std::string_view kName = "ControllingSessionCount";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  uint64_t value = 0;
  bool operator==(const ControllingSessionCount&) const = default;
};
// Absence is possible at two levels: null for the whole value, and [null,"Y"] for a present pair
// without proxy settings. Check the outer value before looking at the inner one.
struct SocksWs {
  static constexpr std::string_view kName = "SocksWs";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Absent: asks for the proxy settings. Present: the settings in force (if any)
  // and the value of the option "allow-websocket".
  BoxedOptional<std::pair<std::optional<Socks5Server>, std::string>> value;
  bool operator==(const SocksWs&) const = default;
};
struct Whiteboard {
  static constexpr std::string_view kName = "Whiteboard";
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  // A text followed by a nested tagged event, for example ["ab",{"t":"Clear"}].
  std::pair<std::string, CustomEvent> value;
  bool operator==(const Whiteboard&) const = default;
};
struct ControlPermissionsRemoteModify {
  static constexpr std::string_view kName = "ControlPermissionsRemoteModify";
  static constexpr PayloadKind kPayload = PayloadKind::OptionalValue;
  // Three states, written null, false and true. Testing the optional itself only tells whether a
  // value is there, so the contained bool must be read separately.
  std::optional<bool> value;
  bool operator==(const ControlPermissionsRemoteModify&) const = default;
};
}  // namespace data

using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::Config, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks,
    data::FS, data::Test, data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
    data::TestRendezvousServer, data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse,
    data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
    data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid,
    data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
    data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr,
    data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
    data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
    data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
    data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
    data::Whiteboard, data::ControlPermissionsRemoteModify>;

// Catches an alternative added to or dropped from the list, but not a changed order: swapping two
// entries passes here and still shifts the fixed indices. Since those indices start at 0, a new
// alternative keeps the existing ones only when appended at the end.
static_assert(std::variant_size_v<Data> == 59);
// Checks the kPayload markers rather than the members, so it fails when an alternative's kind is
// changed by mistake. A deliberate change must update the number too.
static_assert(PayloadCount<Data>::of(PayloadKind::Unit) == 12);
static_assert(PayloadCount<Data>::of(PayloadKind::OptionalValue) == 13);
// The nested enums have fixed indices as well, so the same rule holds for them: append at the end
// and raise the count together with the list.
static_assert(std::variant_size_v<DataKeyboard> == 5);
static_assert(std::variant_size_v<DataMouse> == 8);
static_assert(std::variant_size_v<DataPortableService> == 11);
static_assert(std::variant_size_v<CustomEvent> == 3);

}  // namespace libtessarel::ipc
