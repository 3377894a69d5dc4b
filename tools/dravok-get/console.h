/* Standard error, shared by the progress line, the messages and (with -v) the library's trace
 * lines, which the tool prints as they come and never reads. */
#ifndef DRAVOK_GET_CONSOLE_H
#define DRAVOK_GET_CONSOLE_H

/* Installs the library's trace handler: with verbose, every line goes to standard error as
 * "trace: LINE"; without, nowhere (DRAVOK_TRACE included). */
void ConsoleInstallTrace(int verbose);

/* One lock for everything the tool writes to standard error, so that a trace line never lands
 * in the middle of a progress line. */
void ConsoleLock(void);
void ConsoleUnlock(void);

/* While set, a verbose trace line first clears the progress line on the terminal. */
void ConsoleSetBarActive(int active);

#endif
