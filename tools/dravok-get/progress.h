/* The progress display on standard error: one line redrawn in place on a terminal, a line every
 * few seconds into a pipe; and the tool's messages, which always start on a line of their own. */
#ifndef DRAVOK_GET_PROGRESS_H
#define DRAVOK_GET_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

#include "text.h"

typedef struct ProgressFrame {
    int index, count;   /* "[index/count]" in front when count > 1 */
    int64_t done;       /* bytes in the file */
    int64_t total;      /* size of the file, <= 0 unknown */
    double speed;       /* bytes per second */
    int connections;    /* ranges running, shown when > 0 */
    double secondsLeft; /* < 0 unknown */
} ProgressFrame;

/* The terminal line for a terminal of columns: exactly columns - 1 characters (the last column
 * stays free so that the terminal never wraps it). The counter, percentage and sizes always;
 * then speed, connections and time left while they fit, in that order; the bar takes the rest. */
void FormatProgressLine(const ProgressFrame* frame, int columns, char* out, size_t size);

/* The same facts as one line for a pipe or a log, without the bar. */
void FormatPlainLine(const ProgressFrame* frame, char* out, size_t size);

/* Starts the display for one download: base bytes were in the file before; index/count as in
 * the frame; quiet shows nothing but errors. */
void ProgressBegin(int64_t base, int index, int count, int quiet);

/* -q: nothing but errors, for every download of the run. */
void ProgressSetQuiet(int quiet);

/* A new sample of the running download. */
void ProgressUpdate(int64_t downloaded, int64_t total, int connections);

/* The last frame, with the outcome's numbers (100 % for a finished download), and the end of
 * the line. */
void ProgressEnd(int64_t downloaded, int64_t total);

/* The bytes that were in the file before, once the library has told them (a resume it
 * validated, or a file it started afresh): the speed counts from there. */
void ProgressSetBase(int64_t base);

double ProgressStartTime(void);
int64_t ProgressBase(void);

/* A message line (printf-style) below the progress line: Say for errors and what the user must
 * act on, Inform for what -q leaves out. */
void Say(const char* format, ...) DRAVOK_GET_PRINTF(1, 2);
void Inform(const char* format, ...) DRAVOK_GET_PRINTF(1, 2);

#endif
