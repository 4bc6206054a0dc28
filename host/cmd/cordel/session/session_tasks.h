// The session one-shot tasks: just-inject, tcl_input, just-type and boot.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "link/active_wire.h"

// How long just-inject, tcl_input and just-type wait for their reply.
extern std::chrono::milliseconds sessionTaskTimeout;

void StartJustInjectTask(std::shared_ptr<ToPico> toPico);
void StartTclInputTask(std::shared_ptr<ToPico> toPico);
void StartJustTypeTask(std::shared_ptr<ToPico> toPico);
void StartBootTask(std::shared_ptr<ToPico> toPico);
