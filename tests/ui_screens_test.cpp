// The screens drawn headless: a toolkit context with the real fonts and
// theme but no window, fed mouse and keyboard input frame by frame. Every
// frame's trace says what was drawn where, in which size and colour.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <imgui.h>

#include "ui/screens.hpp"
#include "ui/window.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Item = TraceItem::Kind;
using Kind = ConnectionState::Kind;

// Uptime in these tests is the frame's now minus this, so a case picks its uptime by adding
// seconds to it.
constexpr std::uint64_t kConnectedAt = 1700000000;

// Each test gets a fresh toolkit context and app. frame() draws once and refills trace; find(),
// get() and field() hand out pointers and references into that vector, so they hold until the next
// frame(). A test that draws on and still needs an item must copy it first.
class ScreenTest : public ::testing::Test {
 protected:
  // The order matters: the fonts and the theme need a current context, and the two variables are
  // cleared before the app is created, so that values from the developer's shell cannot reach the
  // form.
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No settings file is read or written, so one run leaves nothing behind for the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
    io.DeltaTime = 1.0f / 60;
    fonts = load_fonts(1.0f);
    apply_theme(1.0f);
    unsetenv("VPN_SERVER");
    unsetenv("VPN_TOKEN");
    ConnectBackend backend;
    // Connecting fails at once with a fixed message and touches no network. Tests that need a live
    // connection put it in place with show_connection() instead.
    backend.connect = [](const ConnectRequest&) -> Result<LiveTunnel> {
      return fail("join failed: connect 10.0.0.1:9190: Connection refused (os error 111)");
    };
    backend.disconnect_pause = 0ms;
    app = create_gui_app(std::move(backend));
  }
  // The app is closed while the toolkit context still exists, the reverse of the order in SetUp().
  void TearDown() override {
    close_gui_app(app);
    ImGui::DestroyContext();
  }

  // Draws one frame and then carries out what it asked for. The action runs after Render(), so the
  // trace still shows the state from before a click, and its result appears in the next frame's
  // trace.
  void frame() {
    trace.clear();
    ImGui::NewFrame();
    Ui ui{&fonts, 1.0f, now, std::nullopt, &trace};
    const WindowAction action = draw_frame(app, ui);
    ImGui::Render();
    take_action(app, action);
    // Ui starts each frame with no redraw request, so an empty value here means that this very
    // frame asked for none.
    redraw_within = ui.redraw_within;
  }

  // Returns the first match in drawing order, or nullptr when the text was not drawn, which lets a
  // test check for absence too.
  const TraceItem* find(Item kind, const std::string& text) const {
    for (const auto& item : trace) {
      if (item.kind == kind && item.text == text) return &item;
    }
    return nullptr;
  }
  const TraceItem& get(Item kind, const std::string& text) const {
    const TraceItem* item = find(kind, text);
    if (item == nullptr) {
      ADD_FAILURE() << "not drawn: " << text;
      // The failure is already recorded, so the test can go on with an empty item instead of
      // crashing on a null pointer. It is static because a reference to it is returned.
      static const TraceItem none;
      return none;
    }
    return *item;
  }
  // Fields are looked up by hint, because their text is whatever has been typed so far.
  const TraceItem& field(const std::string& hint) const {
    for (const auto& item : trace) {
      if (item.kind == Item::Field && item.hint == hint) return item;
    }
    ADD_FAILURE() << "no field with hint " << hint;
    static const TraceItem none;
    return none;
  }
  int count(Item kind) const {
    int n = 0;
    for (const auto& item : trace) n += item.kind == kind;
    return n;
  }

  // Press and release at the item's centre, as a user's click arrives.
  void click(const TraceItem& item) {
    // The item may live in trace, which the first frame() clears, so its position is read before
    // anything is drawn. The pointer then gets a frame of its own to hover before the press, and
    // press and release fall in separate frames so the toolkit sees both.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    frame();  // what the click changed shows from the next frame on
  }
  // The characters go to whichever field has the focus, so click the field first.
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }

  // Sets the details before the status, so that no frame finds the state Connected without a
  // connection to show. No backend or thread is involved.
  void show_connection(ConnectionInfo info) {
    app.info->set(std::move(info));
    app.status->set({Kind::Connected, {}});
  }
  // A full-tunnel connection whose location is still unknown. The counters and the location sit
  // behind shared pointers, so a test that keeps its copy of the info can change them after
  // handing it to the app. 1536 bytes sent shows as "1.5 KB", and the untouched receive counter as
  // "0 B".
  ConnectionInfo connection() {
    ConnectionInfo info;
    info.address = "10.8.0.2/24";
    info.server = "vpn.example.com";
    info.endpoint = "198.51.100.7:51820";
    info.interface = "tun0";
    info.stats = std::make_shared<TunnelStats>();
    info.stats->tx = 1536;
    info.location = std::make_shared<LocationSlot>();
    info.connected_at = kConnectedAt;
    info.full_tunnel = true;
    return info;
  }

  Fonts fonts;
  GuiApp app;
  std::vector<TraceItem> trace;
  std::optional<double> redraw_within;
  // 3661 seconds after connecting, which the dashboard shows as "1h1m".
  std::uint64_t now = kConnectedAt + 3661;
};

TEST_F(ScreenTest, ConnectIsDisabledUntilTheServerFieldHoldsSomething) {
  app.server.clear();
  frame();
  EXPECT_TRUE(fonts.proportional);
  // A copy, since click() below draws frames that empty the trace.
  const TraceItem connect = get(Item::Button, "Connect");
  EXPECT_FALSE(connect.enabled);
  EXPECT_EQ(connect.colour, palette::kOutline);
  EXPECT_GE(connect.max.x - connect.min.x, 180);
  EXPECT_GE(connect.max.y - connect.min.y, 36);
  // An idle form requests no redraw.
  EXPECT_FALSE(redraw_within.has_value());
  click(connect);
  EXPECT_EQ(app.status->get().kind, Kind::Disconnected);

  click(field(kServerHint));
  type("x");
  EXPECT_EQ(app.server, "x");
  EXPECT_TRUE(get(Item::Button, "Connect").enabled);
  EXPECT_EQ(get(Item::Button, "Connect").colour, palette::kAccent);

  // Spaces count as content: the button looks at whether the field is empty, not at whether the
  // text makes a usable server.
  app.server = "   ";
  frame();
  EXPECT_TRUE(get(Item::Button, "Connect").enabled);
}

TEST_F(ScreenTest, AFrameWhoseButtonChangesTheStateAsksForTheNextAtOnce) {
  app.server = "10.0.0.1";
  frame();
  const TraceItem connect = get(Item::Button, "Connect");
  // The click is played by hand here because click() draws one more frame after the release, and
  // that would overwrite the redraw request this test is about.
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((connect.min.x + connect.max.x) / 2, (connect.min.y + connect.max.y) / 2);
  frame();
  io.MouseDown[0] = true;
  frame();
  EXPECT_FALSE(redraw_within.has_value());
  io.MouseDown[0] = false;
  frame();  // the click: the form was drawn, the state is no longer Disconnected
  // The failing backend may already have answered by now, so the state can be Connecting or Error;
  // either proves that the click was taken.
  EXPECT_NE(app.status->get().kind, Kind::Disconnected);
  ASSERT_TRUE(redraw_within.has_value());
  // Zero means at once. Without it the window could go on showing the form after the state had
  // changed.
  EXPECT_EQ(*redraw_within, 0.0);
}

TEST_F(ScreenTest, FormFieldsAreBoundAndTheTokenHiddenUntilShown) {
  frame();
  EXPECT_TRUE(field("VPN access token").password);
  EXPECT_FALSE(field(kServerHint).password);
  EXPECT_FALSE(field("auto-generated if empty").password);
  EXPECT_EQ(std::string(kServerHint).size(), 32u);

  click(get(Item::SmallButton, "Show"));
  EXPECT_TRUE(app.show_token);
  EXPECT_FALSE(field("VPN access token").password);
  click(get(Item::SmallButton, "Hide"));
  EXPECT_FALSE(app.show_token);
  EXPECT_NE(find(Item::SmallButton, "Show"), nullptr);

  click(field("auto-generated if empty"));
  type("laptop");
  EXPECT_EQ(app.client_name, "laptop");
  EXPECT_EQ(field("auto-generated if empty").text, "laptop");

  // For a check box, enabled carries the tick, so this says that the full tunnel is on by default.
  EXPECT_TRUE(get(Item::CheckBox, "Route all traffic through VPN").enabled);
  click(get(Item::CheckBox, "Route all traffic through VPN"));
  EXPECT_FALSE(app.full_tunnel);
}

TEST_F(ScreenTest, HeaderTextsAndFieldCaptions) {
  frame();
  const struct {
    const char* text;
    int size;
    Rgba colour;
    bool bold;
  } labels[] = {
      {"Quillane", 20, palette::kWhite, true},
      {"Secure Tunnel", 10, palette::kSubtitle, false},
      {"Server", 11, palette::kCaption, false},
      {"Token", 11, palette::kCaption, false},
      {"Client Name (optional)", 11, palette::kCaption, false},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(l.text);
    const TraceItem& item = get(Item::Label, l.text);
    EXPECT_EQ(item.size, l.size);
    EXPECT_EQ(item.colour, l.colour);
    EXPECT_EQ(item.bold, l.bold);
  }
  // The title and the emblem are centred in the window.
  const TraceItem& title = get(Item::Label, "Quillane");
  // The tolerance leaves room for text being placed on whole pixels and for odd widths.
  EXPECT_NEAR((title.min.x + title.max.x) / 2, kWindowWidth / 2.0f, 1.5f);
  ASSERT_EQ(count(Item::Emblem), 1);
  for (const auto& item : trace) {
    if (item.kind != Item::Emblem) continue;
    EXPECT_FLOAT_EQ(item.max.x - item.min.x, 40);
    EXPECT_NEAR((item.min.x + item.max.x) / 2, kWindowWidth / 2.0f, 1.5f);
  }
  // Fields span the card's inner width and are at least 32 high.
  const TraceItem& server = field(kServerHint);
  // The window's margin of 8 and the card's padding of 12, on both sides, make the field 40
  // narrower than the window.
  EXPECT_NEAR(server.max.x - server.min.x, kWindowWidth - 2 * 8 - 2 * 12, 1);
  EXPECT_GE(server.max.y - server.min.y, 32);
}

// Every control a user can click or type into is at least 32 high, on every
// screen that has one; the small Show/Hide button is the toolkit's small
// style, which has no minimum.
TEST_F(ScreenTest, InteractiveElementsAreAtLeast32High) {
  const struct {
    const char* screen;
    std::function<void()> show;
    int expected;  // interactive items on that screen
  } screens[] = {
      // Full tunnel is on: the kill switch's box shows too.
      {"form",
       [&] {
         app.status->set({Kind::Disconnected, {}});
       },
       6},
      {"error", [&] { app.status->set(ConnectionState::error("refused")); }, 6},
      {"dashboard", [&] { show_connection(connection()); }, 1},
  };
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.screen);
    screen.show();
    frame();
    int seen = 0;
    for (const auto& item : trace) {
      if (item.kind != Item::Button && item.kind != Item::Field && item.kind != Item::CheckBox) {
        continue;
      }
      ++seen;
      EXPECT_GE(item.max.y - item.min.y, 32) << item.text << item.hint;
    }
    // Without the count the height checks would pass on a screen that drew nothing.
    EXPECT_EQ(seen, screen.expected);
  }
}

// The check box takes clicks over its whole 32-pixel row, not only on the
// square.
TEST_F(ScreenTest, CheckBoxTogglesAnywhereOnItsRow) {
  frame();
  const TraceItem box = get(Item::CheckBox, "Route all traffic through VPN");
  ASSERT_TRUE(app.full_tunnel);
  ImGuiIO& io = ImGui::GetIO();
  const struct {
    float x, y;
    bool after;
  } clicks[] = {
      {box.min.x + 2, box.min.y + 1, false},
      {box.max.x - 2, box.max.y - 1, true},
      {box.min.x + 2, box.max.y + 3, true},  // below the row: nothing
  };
  // The clicks build on each other: the box starts ticked, the first click clears it, the second
  // ticks it again and the third must leave it ticked.
  for (const auto& c : clicks) {
    io.MousePos = ImVec2(c.x, c.y);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_EQ(app.full_tunnel, c.after) << c.x << "," << c.y;
  }
}

// "Block traffic outside the VPN" sits below the full-tunnel box and only
// while that is ticked.
TEST_F(ScreenTest, KillSwitchBoxOnlyWithFullTunnel) {
  frame();
  ASSERT_TRUE(app.full_tunnel);
  const TraceItem box = get(Item::CheckBox, "Block traffic outside the VPN");
  EXPECT_FALSE(box.enabled);  // a check box records its state here
  // One pixel of slack, so rows that touch still count as one below the other.
  EXPECT_GT(box.min.y, get(Item::CheckBox, "Route all traffic through VPN").max.y - 1);
  click(box);
  EXPECT_TRUE(app.kill_switch);
  // Kept as a number, because the frames drawn by the next click empty the trace.
  const float connect_top = get(Item::Button, "Connect").min.y;
  click(get(Item::CheckBox, "Route all traffic through VPN"));
  EXPECT_FALSE(app.full_tunnel);
  EXPECT_EQ(find(Item::CheckBox, "Block traffic outside the VPN"), nullptr);
  // Its row stays: nothing below moves.
  EXPECT_EQ(get(Item::Button, "Connect").min.y, connect_top);
}

TEST_F(ScreenTest, FailedConnectShowsTheFormAgainWithTheErrorBelow) {
  app.server = "10.0.0.1";
  app.token = "tok";
  frame();
  click(get(Item::Button, "Connect"));
  // The backend answers on another thread, so the state is polled for up to 500 * 5 ms = 2.5
  // seconds. If the error never comes, the test ends here, as the checks below would have nothing
  // to look at.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && app.status->get().kind != Kind::Error; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return app.status->get().kind == Kind::Error;
  }());
  // The last frame of click() may have been drawn before the error arrived, so the trace is taken
  // anew.
  frame();
  const std::string message =
      "join failed: connect 10.0.0.1:9190: Connection refused (os error 111)";
  const TraceItem& error = get(Item::Label, message);
  EXPECT_EQ(error.colour, palette::kErrorText);
  EXPECT_EQ(error.size, 11);
  EXPECT_GT(error.min.y, get(Item::Button, "Connect").max.y);
  // Space 4 plus the 5 of the item spacing between the form's last item and
  // the red box.
  const TraceItem* box = nullptr;
  for (const auto& item : trace) {
    if (item.kind == Item::Frame && item.colour == frames::kErrorFrame.fill) box = &item;
  }
  ASSERT_NE(box, nullptr);
  EXPECT_FLOAT_EQ(box->min.y - get(Item::Button, "Connect").max.y, 9);
  // The message starts 8 below the top edge of its box.
  EXPECT_FLOAT_EQ(error.min.y - box->min.y, 8);
  // What was typed survives the failed attempt, so the user can correct it and try again.
  EXPECT_EQ(field(kServerHint).text, "10.0.0.1");
  EXPECT_EQ(field("VPN access token").text, "tok");
  EXPECT_TRUE(get(Item::Button, "Connect").enabled);
}

TEST_F(ScreenTest, LongErrorsWrapInsideTheWindow) {
  app.status->set(ConnectionState::error(
      "join failed: missing field `server_public_key` at line 1 column 58 \xe2\x80\x94 "
      "{\"address\":\"10.8.0.2/24\",\"peers\":[],\"mesh\":false,\"exit_node\":null}"));
  frame();
  const TraceItem& error = get(Item::Label, app.status->get().message);
  // The right limit is the window's margin of 8 and the box's padding of 8, with half a pixel for
  // rounding.
  EXPECT_LE(error.max.x, kWindowWidth - 8 - 8 + 0.5f);
  EXPECT_GT(error.max.y - error.min.y, 20);  // more than one line
}

TEST_F(ScreenTest, ConnectingShowsTheBusyIndicatorAndRedrawsFiveTimesASecond) {
  // Set by hand with no connect thread running, so nothing moves the state on while the frame is
  // checked.
  app.status->set({Kind::Connecting, {}});
  frame();
  EXPECT_EQ(count(Item::Spinner), 1);
  const TraceItem& text = get(Item::Label, "Connecting...");
  EXPECT_EQ(text.size, 14);
  EXPECT_EQ(text.colour, palette::kBusyYellow);
  EXPECT_EQ(find(Item::Button, "Connect"), nullptr);
  EXPECT_EQ(count(Item::Field), 0);
  ASSERT_TRUE(redraw_within.has_value());
  EXPECT_DOUBLE_EQ(*redraw_within, 0.2);
}

// One state of the dashboard and what it must show. An empty location means the lookup has not
// answered; a location with empty strings means it answered without those parts, and their lines
// must be left out.
struct DashboardCase {
  const char* what;
  std::optional<GeoLocation> location;
  std::optional<std::string> address_v6;
  bool full_tunnel;
  std::uint64_t now;
  std::vector<std::string> card;  // the location card's lines, top to bottom
  std::vector<std::string> rows;  // the details' captions
  const char* uptime;
  const char* mode;
};

TEST_F(ScreenTest, DashboardShowsTheConnectionItsLocationAndCounters) {
  // The first case falls back to the VPN address, without its "/24", until a public one is known.
  // The second has no city, carrier or region, so the card ends at the country and the Region row
  // is missing. In the third the clock is 5 seconds behind the connect time: the uptime must stop
  // at "0s" and not wrap around to a huge unsigned number.
  const DashboardCase cases[] = {
      {"before the lookup",
       std::nullopt,
       std::nullopt,
       true,
       kConnectedAt + 3661,
       {"VPN IP", "10.8.0.2", "Detecting location..."},
       {"Internal IP", "Server", "Endpoint", "Interface"},
       "1h1m",
       "Full"},
      {"country only",
       GeoLocation{"203.0.113.9", "Germany", "", "", ""},
       std::nullopt,
       false,
       kConnectedAt + 59,
       {"Public IP", "203.0.113.9", "Germany"},
       {"Internal IP", "Server", "Endpoint", "Interface"},
       "59s",
       "VPN"},
      {"everything",
       GeoLocation{"203.0.113.9", "Germany", "Berlin", "Land Berlin", "Example Carrier"},
       std::string("fd00::2/64"),
       true,
       kConnectedAt - 5,
       {"Public IP", "203.0.113.9", "Berlin, Germany", "Example Carrier", "fd00::2"},
       {"Internal IP", "Region", "Server", "Endpoint", "Interface"},
       "0s",
       "Full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionInfo info = connection();
    info.full_tunnel = c.full_tunnel;
    info.address_v6 = c.address_v6;
    if (c.location) info.location->location = c.location;
    show_connection(info);
    now = c.now;
    frame();

    // The card: the lines between the first separator and the tiles.
    std::vector<std::string> card;
    std::vector<std::string> rows;
    int separators = 0;
    int section = 0;  // 0 header, 1 card, 2 tiles, 3 details
    for (const auto& item : trace) {
      if (item.kind == Item::Separator && section == 0) section = 1;
      if (item.kind == Item::Separator) ++separators;
      // Each frame raises the number by one. The four tiles take it from 1 to 5 and the frame
      // around the details to 6, which is why the rows are collected at 6. Adding or removing a
      // framed box above the details shifts that number.
      if (item.kind == Item::Frame) ++section;
      if (item.kind != Item::Label) continue;
      if (section == 1) card.push_back(item.text);
      if (section == 6 && item.colour == palette::kCaption) rows.push_back(item.text);
    }
    EXPECT_EQ(card, c.card);
    EXPECT_EQ(rows, c.rows);
    // One separator under the header and one between neighbouring rows: four rows give 1 + 3 = 4.
    EXPECT_EQ(separators, 1 + static_cast<int>(c.rows.size()) - 1);

    // The card's second line is the address, whether public or VPN; the third names the place once
    // a location is known.
    const TraceItem& big = get(Item::Label, c.card[1]);
    EXPECT_EQ(big.size, 24);
    EXPECT_TRUE(big.bold);
    EXPECT_EQ(big.colour, palette::kAccent);
    if (c.location) {
      EXPECT_EQ(get(Item::Label, c.card[2]).colour, palette::kBusyYellow);
      EXPECT_EQ(get(Item::Label, c.card[2]).size, 12);
    }
    if (c.address_v6) {
      EXPECT_EQ(get(Item::Label, "fd00::2").colour, palette::kViolet);
    }

    EXPECT_EQ(get(Item::Label, "1.5 KB").colour, palette::kAccent);
    EXPECT_EQ(get(Item::Label, "0 B").colour, palette::kViolet);
    EXPECT_EQ(get(Item::Label, c.uptime).colour, palette::kOkGreen);
    EXPECT_EQ(get(Item::Label, c.mode).colour, palette::kBlue);
    EXPECT_TRUE(get(Item::Label, c.mode).bold);
    EXPECT_EQ(get(Item::Label, "TX").size, 9);
    EXPECT_EQ(get(Item::Label, "tun0").colour, palette::kValueText);
    EXPECT_EQ(get(Item::Label, "198.51.100.7:51820").size, 11);

    EXPECT_EQ(get(Item::Label, "Connected").colour, palette::kOkGreen);
    EXPECT_TRUE(get(Item::Label, "Connected").bold);
    EXPECT_EQ(get(Item::Button, "Disconnect").colour, palette::kDangerRed);
    // One redraw a second keeps the uptime and the counters moving without input.
    ASSERT_TRUE(redraw_within.has_value());
    EXPECT_DOUBLE_EQ(*redraw_within, 1.0);
  }
}

TEST_F(ScreenTest, CountersAdvanceFromFrameToFrame) {
  ConnectionInfo info = connection();
  show_connection(info);
  frame();
  EXPECT_NE(find(Item::Label, "1.5 KB"), nullptr);
  // Written through the pointer shared with the app, without a new set(). One byte over 3 MiB
  // still rounds to "3.0 MB", while 1023 stays just below the step to KB.
  info.stats->tx = 3 * 1048576 + 1;
  info.stats->rx = 1023;
  now += 1;
  frame();
  EXPECT_NE(find(Item::Label, "3.0 MB"), nullptr);
  EXPECT_NE(find(Item::Label, "1023 B"), nullptr);
  // 3662 seconds: from an hour up, the seconds are no longer shown.
  EXPECT_NE(find(Item::Label, "1h1m"), nullptr);
}

TEST_F(ScreenTest, TilesShareTheRowEquallyAndNothingLeavesTheSmallestWindow) {
  ImGui::GetIO().DisplaySize = ImVec2(kWindowMinWidth, kWindowMinHeight);
  ConnectionInfo info = connection();
  info.location->location =
      GeoLocation{"203.0.113.9", "Germany", "Berlin", "Land Berlin", "Example Carrier"};
  info.address_v6 = "fd00::2/64";
  show_connection(info);
  frame();
  std::vector<float> tile_widths;
  for (const auto& item : trace) {
    EXPECT_LE(item.max.x, kWindowMinWidth - 8 + 0.5f) << item.text;
    EXPECT_GE(item.min.x, 8 - 0.5f) << item.text;
    // The width tells the tiles from wider boxes with the same fill.
    if (item.kind == Item::Frame && item.colour == palette::kCardFill &&
        item.max.x - item.min.x < kWindowMinWidth / 2) {
      tile_widths.push_back(item.max.x - item.min.x);
    }
  }
  ASSERT_EQ(tile_widths.size(), 4u);
  // Two margins of 8 and three gaps of 6 come off the width, and four tiles share the rest.
  for (float w : tile_widths) EXPECT_NEAR(w, (kWindowMinWidth - 16 - 3 * 6) / 4.0f, 0.5f);

  // The form must fit in height as well; the dashboard above is checked for its width alone.
  app.status->set({Kind::Disconnected, {}});
  frame();
  for (const auto& item : trace) {
    EXPECT_LE(item.max.x, kWindowMinWidth - 8 + 0.5f) << item.text;
    EXPECT_LE(item.max.y, kWindowMinHeight - 8 + 0.5f) << item.text;
  }
}

TEST_F(ScreenTest, DisconnectShowsTheFormAgainAndStopsTheConnection) {
  show_connection(connection());
  // Taken before the click, so the check reads the flag this connection was given, whatever
  // app.stop points to afterwards.
  const auto flag = app.stop;
  frame();
  click(get(Item::Button, "Disconnect"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(app.status->get().kind, Kind::Disconnected);
  EXPECT_FALSE(app.info->get().has_value());
  frame();
  EXPECT_NE(find(Item::Button, "Connect"), nullptr);
  // Back on the form, the dashboard's redraw each second must have ended.
  EXPECT_FALSE(redraw_within.has_value());
}

// While the connection joins again or waits for a path, the header says
// "Reconnecting…" in yellow, back to "Connected" in green once it is done;
// Disconnect works in either state.
TEST_F(ScreenTest, DashboardSaysReconnectingWhileTheConnectionRecovers) {
  ConnectionInfo info = connection();
  // Shared with the info given to the app, so flipping it changes the header without setting a new
  // connection or status.
  const auto reconnecting = std::make_shared<std::atomic<bool>>(true);
  info.reconnecting = reconnecting;
  show_connection(info);
  frame();
  EXPECT_EQ(find(Item::Label, "Connected"), nullptr);
  EXPECT_EQ(get(Item::Label, "Reconnecting\xe2\x80\xa6").colour, palette::kBusyYellow);
  // The dot beside the text must change colour together with it.
  EXPECT_EQ(get(Item::Label, "\xe2\x97\x8f").colour, palette::kBusyYellow);
  ASSERT_TRUE(redraw_within.has_value());
  EXPECT_LE(*redraw_within, 1.0);

  reconnecting->store(false);
  frame();
  EXPECT_EQ(find(Item::Label, "Reconnecting\xe2\x80\xa6"), nullptr);
  EXPECT_EQ(get(Item::Label, "Connected").colour, palette::kOkGreen);
  EXPECT_EQ(get(Item::Label, "\xe2\x97\x8f").colour, palette::kOkGreen);

  reconnecting->store(true);
  frame();
  const auto flag = app.stop;
  click(get(Item::Button, "Disconnect"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(app.status->get().kind, Kind::Disconnected);
}

// A rejoin that got another address, IPv6 address or endpoint: the dashboard
// shows the latest join's, not the first's, from the next frame on.
TEST_F(ScreenTest, DashboardShowsTheAddressesOfTheLatestJoin) {
  ConnectionInfo info = connection();
  info.address_v6 = "fd00::2/64";
  // Still holds no addresses, so the first frame falls back to those in the info itself.
  const auto latest = std::make_shared<LatestAddresses>();
  info.latest = latest;
  show_connection(info);
  frame();
  EXPECT_NE(find(Item::Label, "10.8.0.2"), nullptr);
  EXPECT_NE(find(Item::Label, "fd00::2"), nullptr);

  // This join brought no IPv6 address. The old one must then disappear and not be filled in from
  // the info, which still has it.
  latest->store(std::make_shared<const ShownAddresses>(
      ShownAddresses{"10.8.0.9/24", std::nullopt, "203.0.113.5:51820"}));
  frame();
  EXPECT_NE(find(Item::Label, "10.8.0.9"), nullptr);
  EXPECT_EQ(find(Item::Label, "10.8.0.2"), nullptr);
  EXPECT_EQ(find(Item::Label, "fd00::2"), nullptr);
  EXPECT_NE(find(Item::Label, "203.0.113.5:51820"), nullptr);
  EXPECT_EQ(find(Item::Label, "198.51.100.7:51820"), nullptr);
}

}  // namespace
}  // namespace ostrel
