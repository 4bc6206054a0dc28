// The texts of an OS-9 system call and of its return, shared by both OS-9
// personalities; they differ only in how a string is read from the guest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "os9/os9_calls.h"
#include "os9/personality.h"

// The printable string at a CPU address.
using StringAt = std::function<std::string(uint32_t)>;

// From an SWI2 record; logs the frame as it goes.
Os9EventText FormatOs9Call(uint8_t os9num, const Os9ApiCall* call, EventDatas datas, const StringAt& stringAt);
// From an RTI record; call is the row of the call returned from.
Os9EventText FormatOs9Return(uint8_t os9num, const Os9ApiCall* call, EventDatas datas, const StringAt& stringAt);
