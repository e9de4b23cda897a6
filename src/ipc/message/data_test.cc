/*
 * Pins the order, the payload kinds and the value semantics of the message model, so that a moved
 * or retyped alternative fails here. Name tables become vectors through names() and are compared
 * with lists that split() cuts from one spaced string. A second test ties variant indexes to
 * payload kinds, and the last two use keys, shared bytes and whole messages as plain values. The
 * tests share no state, so their order does not matter.
 */
#include "src/ipc/message/data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libtessarel::ipc {
namespace {

// Cuts on single spaces and drops empty pieces, so "Up  Down" with two spaces still gives Up and
// Down. An empty input gives an empty vector.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(' ', start);
    // The last word has no space after it. Without this clamp, end + 1 would wrap from npos to 0
    // and the loop would start over for ever.
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// N is deduced from the table, so one helper serves tables of different lengths, and a missing or
// extra name shows up as a size mismatch.
template <size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& a) {
  return {a.begin(), a.end()};
}

// The variant index is what peers and the request handler agree on, so the
// order is checked against the message set's own list.
TEST(DataModel, VariantOrder) {
  // Adjacent literals are joined before split() sees them, so each continued line must end in a
  // space or two names would merge into one.
  EXPECT_EQ(names(kVariantNames<Data>),
            split("Login ChatMessage SwitchPermission SystemInfo ClickTime MouseMoveTime Authorize "
                  "Close UserSid OnlineStatus Config Options NatType ConfirmedKey RawMessage Socks "
                  "FS Test SyncConfig ClipboardFileEnabled PrivacyModeState TestRendezvousServer "
                  "Deployed Keyboard KeyboardResponse Mouse Control Theme Language Empty "
                  "Disconnected DataPortableService SwitchSidesRequest SwitchSidesUuid "
                  "SwitchSidesBack UrlLink VoiceCallIncoming StartVoiceCall VoiceCallResponse "
                  "CloseVoiceCall FileTransferLog CmErr ReadJobInitResult FileBlockFromCM "
                  "FileReadDone FileReadError FileDigestFromCM AllFilesResult CheckHwcodec "
                  "VideoConnCount WaylandScreencastRestoreToken HwCodecConfig RemoveTrustedDevices "
                  "ClearTrustedDevices InstallOption ControllingSessionCount SocksWs Whiteboard "
                  "ControlPermissionsRemoteModify"));
  EXPECT_EQ(names(kVariantNames<FS>),
            split("ReadEmptyDirs ReadDir RemoveDir RemoveFile CreateDir NewWrite CancelWrite "
                  "WriteBlock WriteDone WriteError WriteOffset CheckDigest SendConfirm Rename "
                  "ReadFile CancelRead SendConfirmForRead ReadAllFiles"));
  EXPECT_EQ(names(kVariantNames<DataKeyboard>),
            split("Sequence KeyDown KeyUp KeyClick GetKeyState"));
  EXPECT_EQ(names(kVariantNames<DataMouse>),
            split("MoveTo MoveRelative Down Up Click ScrollX ScrollY Refresh"));
  EXPECT_EQ(names(kVariantNames<DataPortableService>),
            split("Ping Pong AuthToken AuthResult ConnCount Mouse Pointer Key RequestStart "
                  "WillClose CmShowElevation"));
  EXPECT_EQ(names(kVariantNames<CustomEvent>), split("Cursor Clear Exit"));
  EXPECT_EQ(names(kMouseButtonNames),
            split("Left Middle Right Back Forward ScrollUp ScrollDown ScrollLeft ScrollRight"));
  EXPECT_EQ(names(kPrivacyModeStateNames), split("OffSucceeded OffByPeer OffUnknown"));
  EXPECT_EQ(
      names(tastvik::kKeyKindNames),
      split("Alt Backspace CapsLock Command Control Delete DownArrow End Escape F1 F10 F11 F12 F2 "
            "F3 F4 F5 F6 F7 F8 F9 Home LeftArrow Meta Option PageDown PageUp Return RightArrow "
            "Shift Space Super Tab UpArrow Windows Numpad0 Numpad1 Numpad2 Numpad3 Numpad4 "
            "Numpad5 Numpad6 Numpad7 Numpad8 Numpad9 Cancel Clear Pause Kana Hangul Junja Final "
            "Hanja Kanji Convert Select Print Execute Snapshot Insert Help Sleep Separator "
            "VolumeUp VolumeDown Mute Scroll NumLock RWin Apps Multiply Add Subtract Decimal "
            "Divide Equals NumpadEnter RightShift RightControl RightAlt Layout Raw"));
  EXPECT_EQ(tastvik::key_kind_name(KeyKind::Layout), "Layout");
  // Raw closes a list of 82 kinds counted from 0, which gives 81.
  EXPECT_EQ(static_cast<int>(KeyKind::Raw), 81);
}

TEST(DataModel, PayloadKinds) {
  // Units: no "c"; optional values: "c" may be absent or null.
  std::string units, optionals;
  // The comma fold visits the indexes in ascending order. The last arm only names units without
  // appending, because the arms need a common type; an alternative with another payload kind
  // therefore leaves both strings unchanged.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::variant_alternative_t<I, Data>::kPayload == PayloadKind::Unit
          ? units += std::to_string(I) + " "
      : std::variant_alternative_t<I, Data>::kPayload == PayloadKind::OptionalValue
          ? optionals += std::to_string(I) + " "
          : units),
     ...);
  }
  (std::make_index_sequence<59>());
  // Every index is followed by a space, hence the trailing one. Index 6 is Authorize and 7 is
  // Close in the order checked above.
  EXPECT_EQ(units, "6 7 17 21 22 29 30 34 36 37 48 53 ");
  EXPECT_EQ(optionals, "3 8 9 11 12 13 15 18 49 51 54 56 58 ");
}

TEST(DataModel, KeyValues) {
  EXPECT_EQ(Key::layout(U'é').chr(), U'é');
  // A surrogate and a value just past 0x10FFFF are not Unicode scalar values, so both come back as
  // the replacement character.
  EXPECT_EQ(Key::layout(0xD800).chr(), U'\uFFFD');
  EXPECT_EQ(Key::layout(0x110000).chr(), U'\uFFFD');
  EXPECT_EQ(Key::raw(65535).code(), 65535);
  EXPECT_EQ(Key(KeyKind::Alt), Key());
  EXPECT_NE(Key(KeyKind::Alt), Key(KeyKind::Option));
  EXPECT_NE(Key::layout(U'a'), Key::layout(U'b'));
}

TEST(DataModel, CopiesAndEquality) {
  SharedBytes a(Bytes{1, 2, 3});
  SharedBytes b = a;
  // Copying shares the buffer, whereas the equality checks below compare contents across separate
  // buffers.
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(a, SharedBytes(Bytes{1, 2, 3}));
  EXPECT_NE(a, SharedBytes(Bytes{1, 2}));
  EXPECT_EQ(SharedBytes(), SharedBytes(Bytes{}));

  Data absent = data::SyncConfig{};
  wyt_common::config::Config c;
  c.enc_id = "e";
  Data present = data::SyncConfig{std::pair{c, wyt_common::config::Config2{}}};
  Data copy = present;
  EXPECT_EQ(copy, present);
  EXPECT_NE(absent, present);
  // Changing the copy must leave the source alone: the nested configuration is copied along with
  // the message, not shared.
  std::get<data::SyncConfig>(copy).value->first.salt = "s";
  EXPECT_NE(copy, present);
  EXPECT_EQ(std::get<data::SyncConfig>(present).value->first.salt, "");
  EXPECT_EQ(variant_name(present), "SyncConfig");
  EXPECT_EQ(present.index(), 18u);
}

}  // namespace
}  // namespace libtessarel::ipc
