#pragma once

// Query building shared by the display control clients (internal to this library).

#include <string>
#include <string_view>

namespace sockhub_detail {

// Keeps outside text (ids and parameters) inside its query value: nothing in it can end
// the value, add a parameter or a header line, or cut the request.
std::string QueryValue(std::string_view s);

}  // namespace sockhub_detail
