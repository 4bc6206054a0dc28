// The text-screen daemon.
#pragma once

// Runs for the session; prints the text screen only with VDG_TEXT.
void TextDaemon();
