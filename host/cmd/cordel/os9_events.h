// The OS-9 event trace: system calls and their returns from C_EVENT records.
#pragma once

#include <map>
#include <string>

#include "core/format.h"
#include "personality.h"

// One decoded C_EVENT record, kept while an OS-9 call waits for its return.
struct EventRec {};

void OnEvent(const core::Bytes& payload, std::map<std::string, EventRec>& pending, Personality& person);
