/* The exit statuses as wget documents them: which failure gives which, and which of several
 * downloads' statuses the tool ends with. */
#ifndef DRAVOK_GET_EXIT_STATUS_H
#define DRAVOK_GET_EXIT_STATUS_H

#include "dravok.h"
#include "options.h"

/* The status of a failure the library explains in why; curlCode and httpStatus stand in where
 * it gave no reason (0: none). */
int ExitStatusOfReason(int reason, int curlCode, int httpStatus);

/* The status of one try's outcome: 0 finished, 130 stopped, else that of its failure (1 when
 * nothing tells more, such as a checksum that does not match). */
int ExitStatusOf(const Outcome* out);

/* The tool's status after another download ended with next, so far sofar: as wget does, apart
 * from 0 and 1 the lowest status seen stands; a stop stands above all. */
int CombineExitStatus(int sofar, int next);

#endif
