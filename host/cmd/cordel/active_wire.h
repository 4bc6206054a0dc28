// The session's open wire.
#pragma once

// Closes the open wire, if any, without the lost-wire exit.
void CloseActiveWire();
