#pragma once

#include <string_view>

namespace orvane {

// Names the calling thread ("orvane-mesh"). Linux keeps at most 15 characters; longer names
// are cut rather than refused.
void set_thread_name(std::string_view name);

}  // namespace orvane
