/*
 * Formats byte counts and durations into the caller's buffer, cut to its size, and passes on the
 * platform's clock.
 */
#include "units.h"

#include <stdio.h>
#include "platform.h"

void FormatBytes(int64_t bytes, char* out, size_t size) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 0) bytes = 0;
    if (bytes < 1024) {
        snprintf(out, size, "%lld B", (long long)bytes);
        return;
    }
    double value = (double)bytes / 1024.0;
    size_t unit = 0;
    /* Stops at the last unit, so larger sizes just grow in TiB. 1536 bytes never enter the loop
       and print as 1.50 KiB. */
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    /* Three significant digits keep the line from jittering in width. */
    snprintf(out, size,
             value < 10.0    ? "%.2f %s"
             : value < 100.0 ? "%.1f %s"
                             : "%.0f %s",
             value, kUnits[unit]);
}

void FormatDuration(double seconds, char* out, size_t size) {
    /* The negated comparison also catches NaN, and the upper limit keeps the conversion to long in
       range. */
    if (!(seconds >= 0.0) || seconds > 99.0 * 3600.0) {
        snprintf(out, size, "--:--");
        return;
    }
    /* Rounded before it is split, so that 59.6 becomes 1:00 and not 0:60. */
    long total = (long)(seconds + 0.5);
    long hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
    if (hours > 0)
        snprintf(out, size, "%ld:%02ld:%02ld", hours, minutes, secs);
    else
        snprintf(out, size, "%ld:%02ld", minutes, secs);
}

double NowSeconds(void) {
    return PlatformNowSeconds();
}
