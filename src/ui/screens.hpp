// The four screens: the connect form (with the error box after a failure),
// the connecting screen and the dashboard of a live connection. They keep
// nothing between frames; the form's controls write into the GuiApp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/status.hpp"
#include "ui/gui_app.hpp"
#include "ui/theme.hpp"

namespace ostrel {

// The server field's hint: an address or an example host name.
inline constexpr const char* kServerHint = "192.168.1.100 or vpn.example.com";

// Empty space of n logical pixels below the last item, on top of the item
// spacing the toolkit adds anyway. It counts towards the enclosing box.
void space(Ui& ui, float n);

void draw_header(Ui& ui);
// The screens return what a click asked for (gui_app.hpp's WindowAction).
[[nodiscard]] WindowAction draw_connect_form(GuiApp& app, Ui& ui);
void draw_error_box(Ui& ui, const std::string& message);
void draw_connecting(Ui& ui);
[[nodiscard]] WindowAction draw_dashboard(Ui& ui, const std::optional<ConnectionInfo>& info);
// The connection's location, copied under the slot's lock.
std::optional<GeoLocation> copy_location(const ConnectionInfo& info);
void draw_location_card(Ui& ui, const ConnectionInfo& info,
                        const std::optional<GeoLocation>& location);
void draw_stat_tile(Ui& ui, const std::string& caption, const std::string& value, Rgba colour);
void draw_info_row(Ui& ui, const std::string& caption, const std::string& value);

// The uptime, "59s", "59m59s", "25h1m", is format_uptime of
// connection/status.hpp: the status command shows it the same way.

// The address of "10.8.0.2/24": the text before the first "/".
std::string address_text(std::string_view address_with_prefix);

}  // namespace ostrel
