/*
 * Classifies standard input by its file mode; a failed fstat gives false.
 */
#include "keyboard_cooked.h"

#include <sys/stat.h>

bool isStdinTTY() {
  struct stat st;
  if (fstat(0, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void CookedInkeyRoutine(KeyChanPtr inkey) {}
