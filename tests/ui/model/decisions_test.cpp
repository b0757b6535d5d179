#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/core/settings.h"
#include "ui/model/decisions.h"

namespace orvane::ui {
namespace {

const std::string BASE = std::string("https://") + settings::INVITE_WEB_HOST + "/j/";

TEST(Decisions, InviteLink) {
  EXPECT_EQ(INVITE_URL, BASE);
  struct Case {
    const char* code;
    std::string expected;
  };
  const Case cases[] = {
      {"ABCDEF", BASE + "ABCDEF"},
      {"abc-def", BASE + "ABCDEF"},
      {" ab cd ef ", BASE + "ABCDEF"},
      {"ABCDE", ""},
      {"ABCDEFG", ""},
      {"ABCDE1", ""},  // 1 is outside the alphabet
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invite_link(c.code), c.expected) << c.code;
  }
}

TEST(Decisions, CodeFromText) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {BASE + "K7M2QX", "K7M2QX"},
      {"https://evil.example/some/path/j/K7M2QX/", "K7M2QX"},
      {"https://l.messenger.example/j/K7M2QX?utm=1&x=/y#frag/z", "K7M2QX"},
      {"https://orvane.net/j/K7M2QX#top", "K7M2QX"},
      {"orvane://join/K7M2QX", "K7M2QX"},
      {"orvane://join/k7m2qx/", "K7M2QX"},
      {"k7m-2qx", "K7M2QX"},
      {"  k7 m2 qx  ", "K7M2QX"},
      {"\"k7m-2qx\"", "K7M2QX"},
      {"'orvane://join/K7M2QX'", "K7M2QX"},
      {"\"'K7M2QX'\"", "K7M2QX"},
      {"https://orvane.net/j/K7M2QX/extra", ""},  // last segment is no code
      {"https://orvane.net/j/", ""},
      {"K7M2Q", ""},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_from_text(c.text), c.expected) << c.text;
  }
}

TEST(Decisions, CodeFieldMode) {
  struct Case {
    bool in_room, has_code, entering, update_ready;
    std::string_view expected;
  };
  const Case cases[] = {
      {false, false, true, false, CODE_BUSY},  {true, true, true, true, CODE_BUSY},
      {false, false, true, true, CODE_BUSY},   {false, true, false, true, CODE_UPDATE},
      {false, false, false, false, CODE_JOIN}, {false, true, false, false, CODE_JOIN},
      {true, true, false, false, CODE_COPY},   {true, true, false, true, CODE_COPY},
      {true, false, false, true, CODE_IDLE},   {true, false, false, false, CODE_IDLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_field_mode(c.in_room, c.has_code, c.entering, c.update_ready), c.expected)
        << c.in_room << c.has_code << c.entering << c.update_ready;
  }
  EXPECT_EQ(code_field_mode(false, false, false), CODE_JOIN);  // update_ready defaults to false
}

TEST(Decisions, ButtonAction) {
  struct Case {
    bool in_room, entering;
    const char* typed;
    std::string_view expected;
  };
  const Case cases[] = {
      {true, true, "ABCDEF", BTN_LEAVE},   {true, false, "", BTN_LEAVE},
      {false, true, "ABCDEF", BTN_WAIT},   {false, false, "", BTN_CREATE},
      {false, false, "   ", BTN_CREATE},   {false, false, "\t\n", BTN_CREATE},
      {false, false, "abc-def", BTN_JOIN}, {false, false, "ABCDEF", BTN_JOIN},
      {false, false, "ABCDE", BTN_BAD},    {false, false, "ABCDE0", BTN_BAD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(button_action(c.in_room, c.entering, c.typed), c.expected)
        << c.in_room << c.entering << c.typed;
  }
}

TEST(Decisions, WithoutSelfKeepsOrderAndDropsOnlyTheOwnRecord) {
  const std::vector<protocol::Member> members = {{"a", "100.64.0.1", 1},
                                                 {"me", "100.64.0.2", 2},
                                                 {"b", "100.64.0.3", std::nullopt},
                                                 {"", "100.64.0.4", 4}};
  EXPECT_EQ(without_self(members, "me"), (std::vector<protocol::Member>{members[0], members[2], members[3]}));
  // An unknown own uid and a record without uid both count as none.
  EXPECT_EQ(without_self(members, ""), (std::vector<protocol::Member>{members[0], members[1], members[2]}));
  EXPECT_TRUE(without_self({}, "me").empty());
}

TEST(Decisions, ReadinessFlags) {
  struct Case {
    const char* overlay;
    bool live, landing, in_room, entering;
    bool mesh_ready, badge_ready, connecting;
  };
  const Case cases[] = {
      {"", true, false, true, false, false, false, true},  // traffic before the address
      {"100.64.0.5", false, false, true, false, false, false, true},
      {"100.64.0.5", true, false, true, false, true, true, false},
      {"100.64.0.5", true, true, true, false, true, false, false},  // still landing
      {"100.64.0.5", true, false, false, true, true, true, true},   // entering wins
      {"", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const bool ready = mesh_ready(c.overlay, c.live);
    EXPECT_EQ(ready, c.mesh_ready) << c.overlay << c.live;
    EXPECT_EQ(badge_ready(ready, c.landing), c.badge_ready) << c.overlay << c.live << c.landing;
    EXPECT_EQ(is_connecting(c.in_room, c.entering, ready), c.connecting) << c.in_room << c.entering;
  }
}

TEST(Decisions, StatusBadge) {
  struct Case {
    const char* conn;
    bool in_room, entering, ready, error;
    Badge expected;
  };
  const Case cases[] = {
      {"lobby", true, true, false, true, {"error", "ОШИБКА"}},
      {"disconnected", false, false, true, true, {"error", "ОШИБКА"}},
      {"lobby", false, true, false, false, {"creating", "ПОДКЛЮЧЕНИЕ"}},
      {"lobby", true, true, true, false, {"creating", "ПОДКЛЮЧЕНИЕ"}},
      {"disconnected", true, false, false, false, {"creating", "ПОДКЛЮЧЕНИЕ"}},
      {"disconnected", true, false, true, false, {"inRoom", "В КОМНАТЕ"}},
      {"disconnected", false, false, true, false, {"offline", "НЕ В СЕТИ"}},
      {"lobby", false, false, false, false, {"inLobby", "В ЛОББИ"}},
      {"something-else", false, false, false, false, {"inLobby", "В ЛОББИ"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_badge(c.conn, c.in_room, c.entering, c.ready, c.error), c.expected)
        << c.conn << c.in_room << c.entering << c.ready << c.error;
  }
  EXPECT_EQ(status_badge("lobby", false, false, false), STATUS_IN_LOBBY);  // error defaults to false
  EXPECT_EQ(STATUS_CONNECTING, (Badge{"creating", "ПОДКЛЮЧЕНИЕ"}));
  EXPECT_EQ(STATUS_ERROR, (Badge{"error", "ОШИБКА"}));
}

TEST(Decisions, IpToShow) {
  EXPECT_EQ(ip_to_show(true, "100.64.0.5", "203.0.113.5", true), "100.64.0.5");
  EXPECT_EQ(ip_to_show(true, "100.64.0.5", "203.0.113.5", false), "203.0.113.5");
  EXPECT_EQ(ip_to_show(false, "100.64.0.5", "203.0.113.5", true), "203.0.113.5");
  EXPECT_EQ(ip_to_show(false, "", "", false), "");
}

TEST(Decisions, MembersCaption) {
  EXPECT_EQ(members_caption(0, true), "в комнате: 1");
  EXPECT_EQ(members_caption(1, true), "в комнате: 1");
  EXPECT_EQ(members_caption(4, true), "в комнате: 4");
  EXPECT_EQ(members_caption(4, false), "вы не в комнате");
}

TEST(Decisions, Skins) {
  struct Case {
    const char* input;
    std::string_view clean, of_title;
    int radius;
  };
  const Case cases[] = {
      {"xp", "xp", "orvane", 7},
      {" XP ", "xp", "orvane", 7},
      {"orvane", "orvane", "orvane", 20},
      {"", "orvane", "orvane", 20},
      {"windows", "orvane", "orvane", 20},
      {"Windows XP", "orvane", "xp", 20},
      {" Windows XP ", "orvane", "xp", 20},
      {"windows xp", "orvane", "orvane", 20},
      {"Orvane", "orvane", "orvane", 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_skin(c.input), c.clean) << c.input;
    EXPECT_EQ(skin_of_title(c.input), c.of_title) << c.input;
    EXPECT_EQ(corner_radius(c.input), c.radius) << c.input;
  }
  EXPECT_EQ(SKIN_DEFAULT, "orvane");
  EXPECT_EQ(SKINS[0], "orvane");
  EXPECT_EQ(SKINS[1], "xp");
}

TEST(Decisions, PingBucketsAndTooltips) {
  struct Case {
    std::optional<double> ms;
    std::string_view bucket, tooltip;
  };
  const Case cases[] = {
      {std::nullopt, "", "нет данных"},        {0.0, "0-80", "хорошее соединение"},
      {79.9, "0-80", "хорошее соединение"},    {80.0, "80-160", "среднее соединение"},
      {159.0, "80-160", "среднее соединение"}, {159.99, "80-160", "среднее соединение"},
      {160.0, "160-999", "высокий пинг"},      {5000.0, "160-999", "высокий пинг"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ping_bucket(c.ms), c.bucket) << c.ms.value_or(-1);
    EXPECT_EQ(ping_tooltip(c.ms), c.tooltip) << c.ms.value_or(-1);
  }
}

TEST(Decisions, OctetParsing) {
  EXPECT_EQ(parse_octets("10.0.0.1/24"), (Octets{"10", "0", "0", "1"}));
  EXPECT_EQ(parse_octets("  10.1.2.3 \t"), (Octets{"10", "1", "2", "3"}));
  EXPECT_EQ(parse_octets("010.001.2.255"), (Octets{"010", "001", "2", "255"}));
  EXPECT_EQ(parse_octets("0.0.0.0"), (Octets{"0", "0", "0", "0"}));
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "", "1.2.3.", ".1.2.3", "a.b.c.d",
                          "1.2.3.1000", "1.2.3.-1", "1.2 .3.4", "/24", "1.2.3.+4"}) {
    EXPECT_EQ(parse_octets(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvane::ui
