// The session one-shot tasks: just-inject, tcl_input, just-type and boot.
#pragma once

#include <memory>

#include "active_wire.h"

void StartJustInjectTask(std::shared_ptr<ToPico> toPico);
void StartTclInputTask(std::shared_ptr<ToPico> toPico);
void StartJustTypeTask(std::shared_ptr<ToPico> toPico);
void StartBootTask(std::shared_ptr<ToPico> toPico);
