/* Ctrl-C: the first asks the running download to stop, the second ends the tool at once with
 * the message the run left for that case. */
#ifndef DRAVOK_GET_INTERRUPTS_H
#define DRAVOK_GET_INTERRUPTS_H

/* Catches Ctrl-C, once before the first download. */
void InterruptsInstall(void);

/* How many Ctrl-C arrived so far. */
int InterruptCount(void);

/* The text printed by a second Ctrl-C (owned from here on; NULL: a plain one). */
void SetHardExitMessage(char* message);
/* Replaces it while a run goes (once a run at most). */
void SwitchHardExitMessage(char* message);

#endif
