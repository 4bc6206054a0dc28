// Keeping the mirror in step with the board: the CoCo 3 upgrade, the
// video-state refresh and the initial RAM sync.
#pragma once

#include <cstdint>
#include <memory>

#include "link/active_wire.h"

// Replaces a 64K mirror by a CoCo 3 one when the guest switches the GIME's
// MMU on; called on the main loop just before the write goes to the mirror.
void CheckUpgradeToCoco3Ram(uint16_t addr, uint8_t data);
// Writes to $FF00-$FFFF after the mirror has them; nothing reads its effect.
void HandleIOPoke(uint16_t addr, uint8_t data);
// Applies the board's current video registers; false when none came.
bool refreshVideoStateFromPico(ToPico& toPico, bool verbose);
// Copies total bytes of board RAM from physical start into the mirror;
// returns how many bytes arrived.
int64_t syncRamChunks(ToPico& toPico, uint32_t start, uint32_t total);
// Fills the mirror from the board at session start.
void SyncInitialRamFromPico(std::shared_ptr<ToPico> toPico);
