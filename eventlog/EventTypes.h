// Names of the event types of the TCG PC Client platform firmware profile.
#pragma once

#include <cstdint>
#include <string>

namespace eventlog {

// "EV_SEPARATOR" for a PC Client event type, null for any other.
const char *EventTypeName(uint32_t type);
// The name of a PC Client event type, else the number in hexadecimal
// ("0x80000fff").
std::string EventTypeText(uint32_t type);

}  // namespace eventlog
