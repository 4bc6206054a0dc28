// Listing the consoles running on this host.
#pragma once

// The just-list-sessions mode: prints one line per console that answers.
void RunJustListSessions();
