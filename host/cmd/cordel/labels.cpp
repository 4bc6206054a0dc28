/*
 * Both calls return at once, leaving WIRE as it was.
 */
#include "labels.h"

void ResolveWireFlag() {}
void RunJustScan() {}
