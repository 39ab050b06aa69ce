/* Preloaded into the service program by a test (LD_PRELOAD): its
 * initialiser runs among those of the libraries, after the program is
 * loaded and before its main. There it writes one byte on descriptor 3 and
 * waits until descriptor 4 reaches its end, so that the test can send a
 * signal at a moment it knows to be before main, where a busy machine
 * spends seconds, and then let the start go on. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void HoldTheStartBeforeMain(void) {
  if (getenv("BRENMOOR_TEST_HOLD_START") == NULL) return;
  /* The programs the service starts in its turn start plainly. */
  unsetenv("BRENMOOR_TEST_HOLD_START");
  unsetenv("LD_PRELOAD");
  const char held = 'h';
  if (write(3, &held, 1) == 1) {
    char ignored;
    while (read(4, &ignored, 1) > 0) {
    }
  }
  close(3);
  close(4);
}
