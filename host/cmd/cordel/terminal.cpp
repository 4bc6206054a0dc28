#include "terminal.h"

// The terminal switching lands with the raw keyboard; until then nothing is
// changed, so there is nothing to restore.
void SaveSttyState() {}
void SetSttyCbreak() {}
void SetSttyCookedPassCtrlC() {}
void RestoreSttyState() {}
