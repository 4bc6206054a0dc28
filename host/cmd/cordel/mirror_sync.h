// Keeping the mirror in step with the board.
#pragma once

#include <cstdint>
#include <memory>

#include "active_wire.h"

// Replaces a 64K mirror by a CoCo 3 one when the guest switches the GIME on.
void CheckUpgradeToCoco3Ram(uint16_t addr, uint8_t data);
void HandleIOPoke(uint16_t addr, uint8_t data);
// Fills the mirror from the board at session start.
void SyncInitialRamFromPico(std::shared_ptr<ToPico> toPico);
