/* Human-readable sizes, speeds and durations for the progress display. */
#ifndef DRAVOK_GET_UNITS_H
#define DRAVOK_GET_UNITS_H

#include <stddef.h>
#include <stdint.h>

/* Binary units: "512 B", "1.5 KiB", "300.0 MiB", "1.02 GiB". */
void FormatBytes(int64_t bytes, char* out, size_t size);

/* "0:09", "12:30", "1:02:03"; "--:--" when unknown (negative or absurd). */
void FormatDuration(double seconds, char* out, size_t size);

/* Seconds since an arbitrary fixed point, monotonic. */
double NowSeconds(void);

#endif
