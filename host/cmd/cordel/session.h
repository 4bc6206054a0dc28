// One board session and its main loop.
#pragma once

#include <memory>

#include "key_codes.h"
#include "personality.h"

// Sets up one session and runs its main loop; never returns normally.
void Run(KeyChanPtr inkey, std::shared_ptr<Personality> person);
// Runs one session; an internal error that escapes its set-up is reported
// as "[recover: %q]" and the call returns.
void TryRun(KeyChanPtr inkey, std::shared_ptr<Personality> person);
