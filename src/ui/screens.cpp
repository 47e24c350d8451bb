/*
 * Draws the window's screens with Dear ImGui, rebuilding them each frame from the Ui, the GuiApp
 * and the connection's details, and hands clicks back to the caller as a WindowAction. Small
 * helpers measure text with the fonts in Ui, place a label or widget, and then pass its rectangle
 * to Ui::record, which keeps it only while a trace is attached. Cards and tiles come from
 * FramedBox, whose constructor narrows the layout and whose destructor paints the background, so
 * C++ scope decides what lies inside. Rows laid out by hand measure first, draw at absolute
 * positions, then go back and reserve the whole row with one Dummy.
 */
#include "ui/screens.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/byte_count.hpp"
#include "base/shown_text.hpp"

namespace ostrel {
namespace {

using Kind = TraceItem::Kind;

// The result is in real pixels, because load_fonts has already scaled the font. The text is not
// wrapped, and passing both ends measures the whole string, even a part after "##" that a widget's
// label would hide.
ImVec2 text_size(Ui& ui, const std::string& text, int size, bool bold) {
  ImFont* font = ui.fonts->get(size, bold);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// A label at the cursor, indented by x.
void label(Ui& ui, const std::string& text, int size, Rgba colour, bool bold, float x = 0) {
  if (x > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + x);
  ImGui::PushFont(ui.fonts->get(size, bold));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The rectangle is read from the toolkit's last item, so no other item may be submitted between
  // the text and this call.
  ui.record({Kind::Label,
             text,
             {},
             size,
             bold,
             colour,
             true,
             false,
             ImGui::GetItemRectMin(),
             ImGui::GetItemRectMax()});
}

// A label at a fixed place, outside the layout.
void label_at(Ui& ui, ImVec2 at, const std::string& text, int size, Rgba colour, bool bold) {
  // AddText writes straight to the draw list: the cursor stays where it was and no item is made.
  // The caller must therefore reserve the room itself, as draw_info_row does with its Dummy.
  ImFont* font = ui.fonts->get(size, bold);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, to_imgui(colour), text.data(),
                                      text.data() + text.size());
  // With no item to ask for a rectangle, the extent is measured with the same font that drew the
  // text.
  const ImVec2 extent = text_size(ui, text, size, bold);
  ui.record({Kind::Label,
             text,
             {},
             size,
             bold,
             colour,
             true,
             false,
             at,
             ImVec2(at.x + extent.x, at.y + extent.y)});
}

// The indent that centres something of the given width in the room left: 180 wide in 400 gives
// 110. Something wider than the room gives 0 and so starts at the left edge instead of before it.
float centre_offset(float width) {
  return std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2);
}

void centred_label(Ui& ui, const std::string& text, int size, Rgba colour, bool bold) {
  label(ui, text, size, colour, bold, centre_offset(text_size(ui, text, size, bold).x));
}

// Hovered widgets, pressed ones and the text field being edited wear an
// accent outline instead of the resting one.
void outline_when_engaged(Ui& ui) {
  // This asks about the last submitted item, so the call has to come right after the widget it
  // belongs to.
  if (!ImGui::IsItemHovered() && !ImGui::IsItemActive()) return;
  const float width = ui.px(1.5f);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // A stroke is centred on its path, so the corners move in by half its width (0.75 at scale 1) to
  // keep the outline inside the widget's rectangle.
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x + width / 2, min.y + width / 2),
                                      ImVec2(max.x - width / 2, max.y - width / 2),
                                      to_imgui(palette::kAccent), ImGui::GetStyle().FrameRounding,
                                      0, width);
}

// A box drawn behind its content once the content's height is known. The
// content sees the box's inner width as its available width.
class FramedBox {
 public:
  FramedBox(Ui& ui, const FrameStyle& style, float width) : ui_(ui), style_(style), width_(width) {
    window_ = ImGui::GetCurrentWindow();
    draw_ = ImGui::GetWindowDrawList();
    // The background's height is unknown until the content has been laid out, so content goes to
    // channel 1 and channel 0 is kept for the fill and border. Each box has a splitter of its own,
    // which lets a box sit inside another.
    splitter_.Split(draw_, 2);
    splitter_.SetCurrentChannel(draw_, 1);
    origin_ = ImGui::GetCursorScreenPos();
    const float margin = ui.px(style.margin);
    saved_content_right_ = window_->ContentRegionRect.Max.x;
    saved_work_right_ = window_->WorkRect.Max.x;
    // Both right edges have to move: the available width and stretched fields follow
    // ContentRegionRect, while text wrapped at position 0 follows WorkRect.
    window_->ContentRegionRect.Max.x = origin_.x + width - margin;
    window_->WorkRect.Max.x = origin_.x + width - margin;
    ImGui::SetCursorScreenPos(ImVec2(origin_.x + margin, origin_.y + margin));
    // The group makes each new line start at the inner left edge, and gives the destructor one
    // rectangle around the whole content.
    ImGui::BeginGroup();
  }
  // A copy's destructor would close the group and merge the channels a second time.
  FramedBox(const FramedBox&) = delete;
  FramedBox& operator=(const FramedBox&) = delete;

  ~FramedBox() {
    // EndGroup makes the group the last item, so the bottom read below is that of the content. It
    // must come before any other item is submitted.
    ImGui::EndGroup();
    const float margin = ui_.px(style_.margin);
    const ImVec2 max(origin_.x + width_, ImGui::GetItemRectMax().y + margin);
    // The outer edges come back before the closing Dummy, so that whatever follows the box is laid
    // out in the parent's width again.
    window_->ContentRegionRect.Max.x = saved_content_right_;
    window_->WorkRect.Max.x = saved_work_right_;

    // Merge puts channel 0 ahead of channel 1, so the fill and border lie beneath the content
    // although they are issued after it.
    splitter_.SetCurrentChannel(draw_, 0);
    const float rounding = ui_.px(style_.rounding);
    draw_->AddRectFilled(origin_, max, to_imgui(style_.fill), rounding);
    if (style_.border_width > 0) {
      draw_->AddRect(origin_, max, to_imgui(style_.border), rounding, 0, ui_.px(style_.border_width));
    }
    splitter_.Merge(draw_);
    ui_.record({Kind::Frame, {}, {}, 0, false, style_.fill, true, false, origin_, max});

    // The whole box is submitted again as a single item. The parent's layout then continues below
    // the bottom margin, and a caller can read the box's extent from the last item, as
    // draw_stat_tiles does.
    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(ImVec2(width_, max.y - origin_.y));
  }

 private:
  Ui& ui_;
  FrameStyle style_;
  float width_;
  ImGuiWindow* window_;
  ImDrawList* draw_;
  ImDrawListSplitter splitter_;
  ImVec2 origin_;
  // The edges found on entry. Inside a stat tile these are the column's edges set by
  // draw_stat_tiles, not the window's.
  float saved_content_right_;
  float saved_work_right_;
};

// The toolkit's horizontal rule across the available width, 6 high.
void separator(Ui& ui) {
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, ui.px(6)));
  // The half pixel puts the one-pixel line in the middle of a pixel row, where it is not smeared
  // over two. At scale 1, a top of 100.3 gives floor(103.3) + 0.5 = 103.5.
  const float y = std::floor(at.y + ui.px(3)) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  ui.record(
      {Kind::Separator, {}, {}, 0, false, {}, true, false, at, ImVec2(at.x + width, at.y + ui.px(6))});
}

// A full-width single-line text field with an 8-pixel inner margin, at
// least 32 high.
void text_field(Ui& ui, const char* id, const char* hint, std::string* value, bool password) {
  ImFont* font = password ? ui.fonts->password : ui.fonts->get(kDefaultTextSize, false);
  const float margin = ui.px(8);
  // The padding grows until the field is 32 high but never falls below the margin. At scale 1 a
  // font of 13 gets 9.5 on each side, 32 in all; a font of 20 would get 8 instead of 6 and make
  // the field 36 high.
  const float vertical = std::max(margin, (ui.px(32) - font->FontSize) / 2);
  ImGui::PushFont(font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(margin, vertical));
  // A tiny negative width tells the toolkit to stretch the field to the right edge, which inside a
  // card is the edge FramedBox set.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint(id, hint, value, password ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  outline_when_engaged(ui);
  ui.record({Kind::Field,
             *value,
             hint,
             kDefaultTextSize,
             false,
             {},
             true,
             password,
             ImGui::GetItemRectMin(),
             ImGui::GetItemRectMax()});
}

// Takes the minimum in logical pixels and returns real ones. The style's padding is not scaled
// again, since apply_theme has done so. A minimum of 0 leaves that direction to the text. The text
// is measured in the regular weight, which filled_button also draws with.
ImVec2 button_size(Ui& ui, const std::string& text, int size, ImVec2 minimum) {
  const ImVec2 extent = text_size(ui, text, size, false);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  return ImVec2(std::max(ui.px(minimum.x), extent.x + 2 * padding.x),
                std::max(ui.px(minimum.y), extent.y + 2 * padding.y));
}

// A button filled with `fill`; a disabled one is drawn in the toolkit's
// disabled style and cannot be clicked.
bool filled_button(Ui& ui, const std::string& text, int size, Rgba fill, ImVec2 button, bool enabled) {
  ImGui::PushFont(ui.fonts->get(size, false));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(palette::kWhite));
  ImGui::PushStyleColor(ImGuiCol_Button, to_imgui(fill));
  // Hovered and pressed use the resting fill too, so the accent outline alone shows that the
  // button is engaged.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_imgui(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_imgui(fill));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(text.c_str(), button);
  if (enabled) outline_when_engaged(ui);
  ImGui::EndDisabled();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  ui.record({Kind::Button,
             text,
             {},
             size,
             false,
             fill,
             enabled,
             false,
             ImGui::GetItemRectMin(),
             ImGui::GetItemRectMax()});
  return clicked && enabled;
}

// A check box with the toolkit's square, mark and label, in a row at least
// 32 high that takes the clicks over its whole height; the square is centred
// on the row and wears the accent outline when the row is hovered or held.
bool check_box(Ui& ui, const char* text, bool* value) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushFont(ui.fonts->get(kDefaultTextSize, false));
  const ImVec2 label_size = ImGui::CalcTextSize(text, nullptr, true);
  // The frame height depends on the current font, so the font is pushed before any of the
  // measuring.
  const float square = ImGui::GetFrameHeight();
  const float height = std::max(ui.px(32), square);
  const ImVec2 at = window->DC.CursorPos;
  const ImRect row(at,
                   ImVec2(at.x + square + style.ItemInnerSpacing.x + label_size.x, at.y + height));
  const ImGuiID id = window->GetID(text);
  // The room is claimed whether or not the row is visible. ItemAdd then returns false for a row
  // that is clipped away, and both input and drawing are skipped.
  ImGui::ItemSize(row);
  bool pressed = false;
  bool hovered = false, held = false;
  if (ImGui::ItemAdd(row, id)) {
    pressed = ImGui::ButtonBehavior(row, id, &hovered, &held);
    // The value flips before the mark is drawn, so a click shows in the same frame.
    if (pressed) {
      *value = !*value;
      ImGui::MarkItemEdited(id);
    }
    const float top = at.y + (height - square) / 2;
    const ImRect box(ImVec2(at.x, top), ImVec2(at.x + square, top + square));
    ImGui::RenderFrame(box.Min, box.Max,
                       ImGui::GetColorU32(held && hovered ? ImGuiCol_FrameBgActive
                                          : hovered       ? ImGuiCol_FrameBgHovered
                                                          : ImGuiCol_FrameBg),
                       true, style.FrameRounding);
    if (*value) {
      // The mark is inset by a sixth of the square, in whole pixels and by at least one: a square
      // of 25 gives an inset of 4 and a mark 17 wide.
      const float pad = std::max(1.0f, std::floor(square / 6));
      ImGui::RenderCheckMark(window->DrawList, ImVec2(box.Min.x + pad, box.Min.y + pad),
                             ImGui::GetColorU32(ImGuiCol_CheckMark), square - 2 * pad);
    }
    if (hovered || held) {
      const float width = ui.px(1.5f);
      window->DrawList->AddRect(ImVec2(box.Min.x + width / 2, box.Min.y + width / 2),
                                ImVec2(box.Max.x - width / 2, box.Max.y - width / 2),
                                to_imgui(palette::kAccent), style.FrameRounding, 0, width);
    }
    ImGui::RenderText(
        ImVec2(box.Max.x + style.ItemInnerSpacing.x, at.y + (height - label_size.y) / 2), text);
  }
  ImGui::PopFont();
  // The place that holds `enabled` in a button's record holds the ticked state here. The record is
  // made even when the row was clipped.
  ui.record({Kind::CheckBox, text, {}, kDefaultTextSize, false, {}, *value, false, row.Min, row.Max});
  return pressed;
}

// The room one check box row takes, left empty.
void check_box_space(Ui& ui) {
  // Uses the same font and the same height formula as check_box; if the two differed, the form
  // below would jump when the rows are exchanged.
  ImGui::PushFont(ui.fonts->get(kDefaultTextSize, false));
  const float height = std::max(ui.px(32), ImGui::GetFrameHeight());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(1, height));
}

// The toolkit's spinning arc.
void busy_indicator(Ui& ui) {
  // As tall as the smallest interactive element.
  const float side = ui.px(32);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + centre_offset(side));
  ImGui::Dummy(ImVec2(side, side));
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 centre(min.x + side / 2, min.y + side / 2);
  const float thickness = ui.px(3);
  // The radius leaves room for the stroke: at scale 1 it is 13, and half of the 3-pixel stroke
  // reaches 14.5, within the 16 to the edge of the square.
  const float radius = side / 2 - thickness;
  const double time = ImGui::GetTime();
  // One turn a second. The remainder is taken in double before narrowing, so the motion stays
  // smooth however long the program has been running.
  const float start = static_cast<float>(std::fmod(time * 2 * IM_PI, 2 * IM_PI));
  // The arc's length swings between 0.25 and 1.25 times pi, that is from 45 to 225 degrees.
  const float sweep = static_cast<float>(IM_PI * (0.75 + 0.5 * std::sin(time * 1.5)));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + sweep, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
  ui.record(
      {Kind::Spinner, {}, {}, 0, false, {}, true, false, min, ImVec2(min.x + side, min.y + side)});
}

}  // namespace

// Moves the cursor itself, because a Dummy would add the item spacing once more. After an item the
// cursor already stands one spacing below it, so that spacing is taken off again for the content's
// extent. With an item ending at 100 and a spacing of 5, space(6) at scale 1 moves the cursor from
// 105 to 111 and the extent to 106.
void space(Ui& ui, float n) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorPos.y += ui.px(n);
  window->DC.CursorMaxPos.y =
      std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
}

// Without a "/" the search gives npos and the whole text is returned. The result is a copy, so it
// does not depend on the caller's buffer.
std::string address_text(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

void draw_header(Ui& ui) {
  space(ui, 8);
  // 40 is the side of the square that paint_emblem reserves at the cursor; the two have to change
  // together.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + centre_offset(ui.px(40)));
  paint_emblem(ui);
  space(ui, 4);
  centred_label(ui, "Quillane", 20, palette::kWhite, true);
  centred_label(ui, "Secure Tunnel", 10, palette::kSubtitle, false);
  space(ui, 10);
}

WindowAction draw_connect_form(GuiApp& app, Ui& ui) {
  {
    // The inner braces end the card's life before the Connect button is placed, which keeps the
    // button below the card.
    FramedBox card(ui, frames::kCardFrame, ImGui::GetContentRegionAvail().x);
    label(ui, "Server", 11, palette::kCaption, false);
    text_field(ui, "##server", kServerHint, &app.server, false);
    space(ui, 6);

    // "Token" at the left, the Show/Hide button at the right end, both
    // centred on the row.
    {
      // Fixed before the click is handled, so the button and its record agree for this frame. The
      // token field further down already follows the flipped flag.
      const std::string toggle = app.show_token ? "Hide" : "Show";
      const ImVec2 caption = text_size(ui, "Token", 11, false);
      ImGui::PushFont(ui.fonts->get(kDefaultTextSize, false));
      const ImVec2 toggle_text = ImGui::CalcTextSize(toggle.c_str());
      // SmallButton drops the vertical padding and keeps the horizontal one, so only the width
      // gets padding here. The size must be known in advance to align the button to the right.
      const ImVec2 toggle_size(toggle_text.x + 2 * ImGui::GetStyle().FramePadding.x, toggle_text.y);
      ImGui::PopFont();
      const float height = std::max(caption.y, toggle_size.y);
      const ImVec2 row = ImGui::GetCursorScreenPos();
      const float width = ImGui::GetContentRegionAvail().x;
      ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (height - caption.y) / 2));
      label(ui, "Token", 11, palette::kCaption, false);
      ImGui::SetCursorScreenPos(
          ImVec2(row.x + width - toggle_size.x, row.y + (height - toggle_size.y) / 2));
      ImGui::PushFont(ui.fonts->get(kDefaultTextSize, false));
      if (ImGui::SmallButton((toggle + "##show_token").c_str())) app.show_token = !app.show_token;
      ImGui::PopFont();
      outline_when_engaged(ui);
      ui.record({Kind::SmallButton,
                 toggle,
                 {},
                 kDefaultTextSize,
                 false,
                 {},
                 true,
                 false,
                 ImGui::GetItemRectMin(),
                 ImGui::GetItemRectMax()});
      // Both parts were placed absolutely. Going back to the row's start and reserving its full
      // size lets the token field follow below, whichever part was taller.
      ImGui::SetCursorScreenPos(row);
      ImGui::Dummy(ImVec2(width, height));
    }
    text_field(ui, "##token", "VPN access token", &app.token, !app.show_token);
    space(ui, 6);
    label(ui, "Client Name (optional)", 11, palette::kCaption, false);
    text_field(ui, "##client_name", "auto-generated if empty", &app.client_name, false);
    space(ui, 6);

    check_box(ui, "Route all traffic through VPN", &app.full_tunnel);
    // Only with full tunnel; its row stays reserved without, so that
    // nothing below moves when full tunnel is switched.
    if (app.full_tunnel) {
      // The check box above has already stored a click, so this row appears in the same frame.
      // Hiding it does not clear app.kill_switch, and the tick returns with the row; window_plan
      // in system_backend.cpp drops the setting unless full tunnel is on.
      check_box(ui, "Block traffic outside the VPN", &app.kill_switch);
    } else {
      check_box_space(ui);
    }
  }
  space(ui, 8);

  // A server setting of blanks still counts: the worker reports what the
  // join makes of it.
  const bool ready = !app.server.empty();
  const ImVec2 size = button_size(ui, "Connect", 14, ImVec2(180, 36));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + centre_offset(size.x));
  const bool clicked =
      filled_button(ui, "Connect", 14, ready ? palette::kAccent : palette::kOutline, size, ready);
  return clicked ? WindowAction::Connect : WindowAction::None;
}

void draw_error_box(Ui& ui, const std::string& message) {
  FramedBox box(ui, frames::kErrorFrame, ImGui::GetContentRegionAvail().x);
  ImGui::PushFont(ui.fonts->get(11, false));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(palette::kErrorText));
  // Position 0 wraps at the right edge that FramedBox narrowed, so a long message grows downwards
  // and the box grows with it.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(message.data(), message.data() + message.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ui.record({Kind::Label,
             message,
             {},
             11,
             false,
             palette::kErrorText,
             true,
             false,
             ImGui::GetItemRectMin(),
             ImGui::GetItemRectMax()});
}

void draw_connecting(Ui& ui) {
  space(ui, 30);
  busy_indicator(ui);
  space(ui, 6);
  centred_label(ui, "Connecting...", 14, palette::kBusyYellow, false);
  // The spinner moves with the clock alone, so the next frame is asked for without waiting for
  // input. Ui keeps the shortest delay requested during a frame.
  ui.request_redraw(0.2);
}

void draw_stat_tile(Ui& ui, const std::string& caption, const std::string& value, Rgba colour) {
  FramedBox tile(ui, frames::kTileFrame, ImGui::GetContentRegionAvail().x);
  // A value wider than the tile is cut at the tile's edge rather than
  // drawn over its neighbour.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The 100 is only a generous height for two short lines; the width is what does the cutting. The
  // rectangle is also intersected with the clip already in force.
  ImGui::PushClipRect(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + ui.px(100)), true);
  label(ui, caption, 9, palette::kCaption, false);
  label(ui, value, 13, colour, true);
  // The clip has to end before the tile's destructor runs, or it would cut the fill and border,
  // which reach beyond the inner margin.
  ImGui::PopClipRect();
}

void draw_info_row(Ui& ui, const std::string& caption, const std::string& value) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 caption_size = text_size(ui, caption, 11, false);
  const ImVec2 value_size = text_size(ui, value, 11, false);
  // Texts of size 11 in a row of 32 start 10.5 below its top at scale 1. A larger font makes the
  // row taller instead of spilling out of it.
  const float height = std::max({ui.px(32), caption_size.y, value_size.y});
  label_at(ui, ImVec2(row.x, row.y + (height - caption_size.y) / 2), caption, 11, palette::kCaption,
           false);
  label_at(ui, ImVec2(row.x + width - value_size.x, row.y + (height - value_size.y) / 2), value, 11,
           palette::kValueText, false);
  // label_at leaves the layout untouched, so this Dummy is what makes the row take up space in the
  // card.
  ImGui::Dummy(ImVec2(width, height));
}

std::optional<GeoLocation> copy_location(const ConnectionInfo& info) {
  // A connection without a slot reads the same as one not located yet, so callers deal with a
  // single empty case.
  if (!info.location) return std::nullopt;
  return current_location(*info.location);
}

void draw_location_card(Ui& ui, const ConnectionInfo& info,
                        const std::optional<GeoLocation>& location) {
  FramedBox card(ui, frames::kCardFrame, ImGui::GetContentRegionAvail().x);
  // Until the lookup has delivered, the large address is the tunnel's own, without its prefix
  // length; afterwards it is the public one from the location record.
  if (!location) {
    centred_label(ui, "VPN IP", 11, palette::kCaption, false);
    centred_label(ui, address_text(info.address), 24, palette::kAccent, true);
    centred_label(ui, "Detecting location...", 10, palette::kCaption, false);
  } else {
    centred_label(ui, "Public IP", 11, palette::kCaption, false);
    centred_label(ui, location->ip, 24, palette::kAccent, true);
    // With a city the line reads like "Lyon, France"; without one the country stands alone, with
    // no leading comma.
    const std::string place =
        location->city.empty() ? location->country : location->city + ", " + location->country;
    centred_label(ui, place, 12, palette::kBusyYellow, false);
    if (!location->isp.empty()) centred_label(ui, location->isp, 10, palette::kCaption, false);
  }
  // Shown in both states, since the address comes from the join and not from the location lookup.
  if (info.address_v6)
    centred_label(ui, address_text(*info.address_v6), 11, palette::kViolet, false);
}

namespace {

// The header row: emblem, title and status at the left, Disconnect at the
// right, all centred on the row. True when Disconnect was clicked.
bool draw_dashboard_header(Ui& ui, bool reconnecting) {
  // Everything is measured before anything is drawn, because the emblem, the text column and the
  // button are each centred on a height that depends on all of them.
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 title = text_size(ui, "Quillane", 16, true);
  const ImVec2 dot = text_size(ui, "\xe2\x97\x8f", 11, false);
  // While the connection joins again or waits for a path; the dot turns
  // from green to yellow.
  const std::string status_text = reconnecting ? "Reconnecting\xe2\x80\xa6" : "Connected";
  const Rgba status_colour = reconnecting ? palette::kBusyYellow : palette::kOkGreen;
  // No bold font of size 11 is loaded, so Fonts::get picks the next larger one, 13. Measuring and
  // drawing both go through it and therefore agree.
  const ImVec2 status = text_size(ui, status_text, 11, true);
  const float line_gap = ImGui::GetStyle().ItemSpacing.y;
  // At scale 1 this is 16 + 5 + 13 = 34. The emblem's 40 then sets the row's height, and the
  // column starts 3 below the row's top.
  const float column_height = title.y + line_gap + std::max(dot.y, status.y);
  const ImVec2 button = button_size(ui, "Disconnect", 12, ImVec2(0, 32));
  const float height = std::max({ui.px(32), ui.px(40), column_height, button.y});

  float x = row.x + ui.px(8);
  ImGui::SetCursorScreenPos(ImVec2(x, row.y + (height - ui.px(40)) / 2));
  paint_emblem(ui);
  x += ui.px(40) + spacing + ui.px(4);
  const float top = row.y + (height - column_height) / 2;
  label_at(ui, ImVec2(x, top), "Quillane", 16, palette::kWhite, true);
  const float status_y = top + title.y + line_gap;
  label_at(ui, ImVec2(x, status_y), "\xe2\x97\x8f", 11, status_colour, false);
  label_at(ui, ImVec2(x + dot.x + spacing, status_y), status_text, 11, status_colour, true);

  ImGui::SetCursorScreenPos(
      ImVec2(row.x + width - ui.px(8) - button.x, row.y + (height - button.y) / 2));
  // The click is kept while the row is finished, so the layout below stays the same in the frame
  // of the click.
  const bool disconnect = filled_button(ui, "Disconnect", 12, palette::kDangerRed, button, true);
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(width, height));
  return disconnect;
}

// The four tiles: traffic each way, uptime and mode.
void draw_stat_tiles(Ui& ui, const ConnectionInfo& info) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // Four columns share what three gaps leave: with a width of 418 and a spacing of 6, each is 100
  // wide and they start at 0, 106, 212 and 318.
  const float column = (width - 3 * spacing) / 4;
  // Without counters the tiles show zero traffic.
  const std::uint64_t tx = info.stats ? info.stats->tx.load() : 0;
  const std::uint64_t rx = info.stats ? info.stats->rx.load() : 0;
  // The subtraction is unsigned, so a clock that stands before the connection's start would wrap
  // to a huge uptime; it shows 0 instead.
  const std::uint64_t up = ui.now >= info.connected_at ? ui.now - info.connected_at : 0;
  struct Tile {
    const char* caption;
    std::string value;
    Rgba colour;
  };
  const Tile tiles[] = {
      {"TX", format_byte_count(tx), palette::kAccent},
      {"RX", format_byte_count(rx), palette::kViolet},
      {"Up", format_uptime(up), palette::kOkGreen},
      {"Mode", info.full_tunnel ? "Full" : "VPN", palette::kBlue},
  };
  float bottom = row.y;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float saved_right = window->ContentRegionRect.Max.x;
  const float saved_work_right = window->WorkRect.Max.x;
  for (int i = 0; i < 4; ++i) {
    const float left = row.x + i * (column + spacing);
    // draw_stat_tile fills the available width, so the right edges are pulled in to the column for
    // each tile and put back after the loop.
    window->ContentRegionRect.Max.x = left + column;
    window->WorkRect.Max.x = left + column;
    ImGui::SetCursorScreenPos(ImVec2(left, row.y));
    draw_stat_tile(ui, tiles[i].caption, tiles[i].value, tiles[i].colour);
    // The last item is now the Dummy that closed the tile's box, so its bottom is the tile's
    // bottom. The tallest tile sets the height of the row.
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  window->ContentRegionRect.Max.x = saved_right;
  window->WorkRect.Max.x = saved_work_right;
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(width, bottom - row.y));
}

// The details card: internal address, region, server, endpoint, interface.
void draw_details_card(Ui& ui, const ConnectionInfo& info,
                       const std::optional<GeoLocation>& location) {
  FramedBox card(ui, frames::kCardFrame, ImGui::GetContentRegionAvail().x);
  struct Row {
    const char* caption;
    std::string value;
  };
  // The rows are collected first because Region may be missing; separators then fall only between
  // rows that are present.
  std::vector<Row> rows;
  rows.push_back({"Internal IP", address_text(info.address)});
  if (location && !location->region.empty()) rows.push_back({"Region", location->region});
  rows.push_back({"Server", info.server});
  rows.push_back({"Endpoint", info.endpoint});
  rows.push_back({"Interface", info.interface});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) separator(ui);
    draw_info_row(ui, rows[i].caption, rows[i].value);
  }
}

// The connection's details with the addresses of its latest join (a rejoin
// may have changed them), made safe to draw as the first ones were.
std::optional<ConnectionInfo> with_latest_addresses(const std::optional<ConnectionInfo>& info) {
  // The first details are returned unchanged when there is no connection, no place for later
  // addresses, or nothing stored there yet.
  if (!info || !info->latest) return info;
  // Holding the pointer keeps this record alive while its texts are copied, even if a rejoin
  // replaces it meanwhile.
  const std::shared_ptr<const ShownAddresses> latest = info->latest->load();
  if (!latest) return info;
  ConnectionInfo shown = *info;
  shown.address = escape_controls(latest->address);
  // Cleared first, so that a rejoin without an IPv6 address does not leave the previous one on
  // screen.
  shown.address_v6.reset();
  if (latest->address_v6) shown.address_v6 = escape_controls(*latest->address_v6);
  shown.endpoint = latest->endpoint;
  return shown;
}

}  // namespace

WindowAction draw_dashboard(Ui& ui, const std::optional<ConnectionInfo>& first) {
  const std::optional<ConnectionInfo> info = with_latest_addresses(first);
  space(ui, 6);
  // The dashboard stays as it is until Disconnect's pause has passed.
  const bool reconnecting = info && info->reconnecting && info->reconnecting->load();
  // The action is held until the end, so the frame in which Disconnect is clicked is still drawn
  // in full.
  const WindowAction action =
      draw_dashboard_header(ui, reconnecting) ? WindowAction::Disconnect : WindowAction::None;
  space(ui, 2);
  separator(ui);
  space(ui, 6);
  // Without details only the header is drawn, with the status "Connected", and a click on
  // Disconnect still counts.
  if (!info) return action;

  // One copy of the location serves the card and the details, so both show
  // the same record.
  const std::optional<GeoLocation> location = copy_location(*info);
  draw_location_card(ui, *info, location);
  space(ui, 4);
  draw_stat_tiles(ui, *info);
  space(ui, 4);
  draw_details_card(ui, *info, location);
  return action;
}

}  // namespace ostrel
