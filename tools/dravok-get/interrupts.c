#include "interrupts.h"

#include <signal.h>
#include <stdlib.h>

#include "options.h"
#include "platform.h"

/* Written by the handler (on a thread of the system's on Windows), read by the downloads. */
static volatile sig_atomic_t g_interrupts;
/* Written before each download, read by the handler: a text the handler can print as it is. */
static char* volatile g_hardExitMessage;

static void OnInterrupt(void) {
    if (++g_interrupts >= 2) {
        /* The second Ctrl-C does not wait for the transfers to notice the stop. */
        char* message = g_hardExitMessage;
        PlatformEmergencyExit(message ? message : "\ndravok-get: ended at once\n", EXIT_STOPPED);
    }
}

void InterruptsInstall(void) {
    PlatformCatchInterrupts(OnInterrupt);
}

int InterruptCount(void) {
    return g_interrupts;
}

/* The texts of the run: the first, and the one a run may switch to while the handler could be
 * reading the first. Both are freed with the next run's text. */
static char* g_hardExitTexts[2];

void SetHardExitMessage(char* message) {
    g_hardExitMessage = message;
    free(g_hardExitTexts[0]);
    free(g_hardExitTexts[1]);
    g_hardExitTexts[0] = message;
    g_hardExitTexts[1] = NULL;
}

void SwitchHardExitMessage(char* message) {
    free(g_hardExitTexts[1]);
    g_hardExitTexts[1] = message;
    g_hardExitMessage = message;
}
