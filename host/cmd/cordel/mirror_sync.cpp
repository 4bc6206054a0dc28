/*
 * Gives the three mirror-sync calls empty bodies, so calling them changes nothing.
 */
#include "mirror_sync.h"

void CheckUpgradeToCoco3Ram(uint16_t addr, uint8_t data) {}
void HandleIOPoke(uint16_t addr, uint8_t data) {}
void SyncInitialRamFromPico(std::shared_ptr<ToPico> toPico) {}
