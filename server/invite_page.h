#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// Text made safe for HTML element content and attribute values.
std::string html_escape(std::string_view text);

// The page behind an invite web link: an "orvane://join/{code}" link for the program. Only a
// valid invite code gets a page (nullopt otherwise).
std::optional<std::string> invite_page(std::string_view code);

}  // namespace orvane::server
