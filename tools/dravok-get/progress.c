/*
 * Turns samples of a running download into progress text on standard error. Each update goes into
 * a small ring of samples, the ring gives the speed, and a ProgressFrame built from it is
 * formatted either as a bar line redrawn in place or as a plain line. One static record holds the
 * display, so it serves one download at a time; ProgressBegin resets it and must come before the
 * updates. Changes to that record and the printing happen under the console lock, which messages
 * take too, so that they can end the bar's line first.
 */
#include "progress.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "console.h"
#include "platform.h"
#include "units.h"

enum {
    kSpeedWindow = 6,  /* samples for the speed, about five seconds of them */
    kMinBarInside = 5, /* narrower than this, the bar tells nothing */
    kPercentWidth = 6, /* "100.0%" */
};
static const double kPlainInterval = 3.0; /* seconds between lines into a pipe */

/* ---- Formatting ---------------------------------------------------------------------------- */

static void Append(char* out, size_t size, size_t* used, const char* piece) {
    size_t n = strlen(piece);
    /* Cuts the piece to what fits and keeps a byte for the terminator: with size 10, used 7 and a
       piece of 4 characters, n becomes 2. */
    if (*used + n + 1 > size) n = size > *used + 1 ? size - *used - 1 : 0;
    memcpy(out + *used, piece, n);
    *used += n;
    out[*used] = '\0';
}

/* Each text brings its own spacing, so an empty one leaves no gap. percentValue is the number
   behind percent, kept for filling the bar. */
typedef struct Pieces {
    char counter[48], percent[16], sizes[80], rate[48], conns[24], left[48];
    double percentValue;
} Pieces;

static void MakePieces(const ProgressFrame* f, Pieces* p) {
    char done[32], size[32], rate[32], left[32];
    FormatBytes(f->done, done, sizeof done);
    FormatBytes(f->total, size, sizeof size);
    FormatBytes((int64_t)f->speed, rate, sizeof rate);
    FormatDuration(f->secondsLeft, left, sizeof left);
    double percent = f->total > 0 ? (double)f->done * 100.0 / (double)f->total : 0.0;
    /* The clamps also keep the bar within its brackets when done runs past total. */
    if (percent > 100.0) percent = 100.0;
    if (percent < 0.0) percent = 0.0;
    /* 99.95 % and more would read as 100.0 % before the last bytes are in. */
    if (percent > 99.9 && f->done < f->total) percent = 99.9;
    p->percentValue = percent;
    if (f->count > 1)
        snprintf(p->counter, sizeof p->counter, "[%d/%d] ", f->index, f->count);
    else
        p->counter[0] = '\0';
    /* Padded to a constant width, " 42.0%" like "100.0%", so that the text after it does not jump. */
    snprintf(p->percent, sizeof p->percent, "%5.1f%%", percent);
    snprintf(p->sizes, sizeof p->sizes, " %s / %s", done, f->total > 0 ? size : "?");
    snprintf(p->rate, sizeof p->rate, "  %s/s", rate);
    if (f->connections > 0)
        snprintf(p->conns, sizeof p->conns, " %d conn", f->connections);
    else
        p->conns[0] = '\0';
    snprintf(p->left, sizeof p->left, "  %s left", left);
}

void FormatProgressLine(const ProgressFrame* f, int columns, char* out, size_t size) {
    Pieces p;
    MakePieces(f, &p);
    size_t room = columns > 1 ? (size_t)columns - 1 : 0;
    /* A terminal wider than the buffer gets a shorter line. size must be at least 1, or size - 1
       wraps round. */
    if (room > size - 1) room = size - 1;
    /* The counter, the percentage and the sizes always; then what still fits. */
    size_t fixed = strlen(p.counter) + strlen(p.percent) + strlen(p.sizes);
    const char* optional[] = {p.rate, p.conns, p.left};
    int shown[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t n = strlen(optional[i]);
        /* Stops at the first piece that does not fit instead of trying a shorter one: without room
           for the speed, the connections and the time left are dropped as well. */
        if (fixed + n > room) break;
        fixed += n;
        shown[i] = 1;
    }
    size_t used = 0;
    out[0] = '\0';
    Append(out, size, &used, p.counter);
    Append(out, size, &used, p.percent);
    /* The bar takes the rest of the line: " [" + inside + "]". */
    if (fixed + 3 + kMinBarInside <= room) {
        /* The 3 is " [" and "]". With room 79 and fixed 50 the bar has 26 cells inside; at 50 %
           that is 13 of '=', one '>' and 12 spaces. */
        size_t inside = room - fixed - 3;
        size_t filled = (size_t)(p.percentValue / 100.0 * (double)inside);
        Append(out, size, &used, " [");
        for (size_t i = 0; i < inside && used + 1 < size; ++i) {
            /* At 100 % filled equals inside, so no '>' is drawn. */
            out[used++] = i < filled ? '=' : (i == filled ? '>' : ' ');
            out[used] = '\0';
        }
        Append(out, size, &used, "]");
    }
    Append(out, size, &used, p.sizes);
    for (int i = 0; i < 3; ++i)
        if (shown[i]) Append(out, size, &used, optional[i]);
    /* Without a bar, spaces fill the line so that nothing of a longer frame stays behind. */
    while (used < room) Append(out, size, &used, " ");
    /* Reached when the counter, percentage and sizes alone are too long: the line is cut, since a
       wrapped one could not be redrawn with a carriage return. */
    if (used > room) out[room] = '\0';
}

void FormatPlainLine(const ProgressFrame* f, char* out, size_t size) {
    Pieces p;
    MakePieces(f, &p);
    /* Formatted again because p.sizes already joins the two numbers with a slash. */
    char done[32], total[32];
    FormatBytes(f->done, done, sizeof done);
    FormatBytes(f->total, total, sizeof total);
    snprintf(out, size, "%s%s  %s of %s%s%s%s", p.counter, p.percent, done,
             f->total > 0 ? total : "?", p.rate, p.conns, p.left);
}

/* ---- The display ---------------------------------------------------------------------------- */

typedef struct Progress {
    int quiet;
    int tty;
    int index, count;
    double start;
    double lastPlain;
    int plainShown; /* a plain line went out for this download */
    int64_t base;   /* bytes already in the file when the run began */
    /* times and bytes are parallel rings: sample n lies in slot n % kSpeedWindow of both. */
    double times[kSpeedWindow];
    int64_t bytes[kSpeedWindow];
    /* Counts the samples taken, not those held, so it grows past kSpeedWindow. */
    int samples;
    int lineShown; /* a progress line sits on the terminal without a line break */
} Progress;

static Progress g_progress;
/* Kept outside g_progress, which ProgressBegin clears for each download. */
static int g_quietAll;

void ProgressSetQuiet(int quiet) {
    g_quietAll = quiet;
}

void ProgressBegin(int64_t base, int index, int count, int quiet) {
    ConsoleLock();
    memset(&g_progress, 0, sizeof g_progress);
    g_progress.quiet = quiet || g_quietAll;
    g_progress.tty = PlatformTerminalWidth() > 0;
    g_progress.index = index;
    g_progress.count = count;
    g_progress.start = NowSeconds();
    /* Makes the first plain line wait a full interval, so a download shorter than that prints
       none. */
    g_progress.lastPlain = g_progress.start;
    g_progress.base = base;
    /* The base is the first sample, so the very next update already has a speed. */
    g_progress.times[0] = g_progress.start;
    g_progress.bytes[0] = base;
    g_progress.samples = 1;
    ConsoleUnlock();
    ConsoleSetBarActive(g_progress.tty && !quiet);
}

void ProgressSetBase(int64_t base) {
    ConsoleLock();
    g_progress.base = base;
    /* Drops the older samples: measured against them, the jump to the new base would count as
       bytes received. start stays, so the time of the run still counts from its beginning. */
    g_progress.times[0] = NowSeconds();
    g_progress.bytes[0] = base;
    g_progress.samples = 1;
    ConsoleUnlock();
}

double ProgressStartTime(void) {
    return g_progress.start;
}

int64_t ProgressBase(void) {
    return g_progress.base;
}

/* Bytes per second over the last few samples. */
static double CurrentSpeed(void) {
    int newest = (g_progress.samples - 1) % kSpeedWindow;
    /* After 8 samples the newest, number 7, is in slot 1 and the oldest still held, number 2, is
       in slot 2. Up to 6 samples, slot 0 is the oldest. */
    int oldest = g_progress.samples > kSpeedWindow ? g_progress.samples % kSpeedWindow : 0;
    double seconds = g_progress.times[newest] - g_progress.times[oldest];
    /* Covers a lone sample, where both slots are the same, and two samples at the same clock
       reading. */
    if (seconds <= 0.0) return 0.0;
    return (double)(g_progress.bytes[newest] - g_progress.bytes[oldest]) / seconds;
}

static void Draw(const ProgressFrame* frame) {
    char line[1024];
    /* Asked for every frame, so the line follows a resized window. The caller holds the console
       lock. */
    int columns = PlatformTerminalWidth();
    if (columns <= 0) columns = 80;
    FormatProgressLine(frame, columns, line, sizeof line);
    fprintf(stderr, "\r%s", line);
    fflush(stderr);
    g_progress.lineShown = 1;
}

void ProgressUpdate(int64_t downloaded, int64_t total, int connections) {
    ConsoleLock();
    double now = NowSeconds();
    int slot = g_progress.samples % kSpeedWindow;
    g_progress.times[slot] = now;
    g_progress.bytes[slot] = downloaded;
    g_progress.samples++;
    if (g_progress.quiet) {
        ConsoleUnlock();
        return;
    }
    double speed = CurrentSpeed();
    /* The values follow the field order of ProgressFrame, so the two must change together. Time
       left is the rest over the speed: 600 bytes at 200 a second give 3 seconds, and -1 stands for
       unknown. */
    ProgressFrame frame = {g_progress.index,
                           g_progress.count,
                           downloaded,
                           total,
                           speed,
                           connections,
                           total > 0 && speed > 0.0 ? (double)(total - downloaded) / speed : -1.0};
    if (g_progress.tty) {
        Draw(&frame);
    } else if (now - g_progress.lastPlain >= kPlainInterval) {
        char line[512];
        g_progress.lastPlain = now;
        g_progress.plainShown = 1;
        FormatPlainLine(&frame, line, sizeof line);
        fprintf(stderr, "%s\n", line);
        fflush(stderr);
    }
    ConsoleUnlock();
}

void ProgressEnd(int64_t downloaded, int64_t total) {
    ConsoleLock();
    if (!g_progress.quiet) {
        double seconds = NowSeconds() - g_progress.start;
        /* The last frame shows the average of the run, without the bytes that were there before:
           900 in the file, 300 of them old, in 3 seconds make 200 a second. */
        double moved = (double)(downloaded - g_progress.base);
        ProgressFrame frame = {g_progress.index,
                               g_progress.count,
                               downloaded,
                               total,
                               seconds > 0.0 && moved > 0.0 ? moved / seconds : 0.0,
                               0,
                               downloaded == total ? 0.0 : -1.0};
        if (g_progress.tty) {
            /* Over whatever frame is there, however early the download ended. */
            Draw(&frame);
            fputc('\n', stderr);
            /* The line is finished, so Print must not break it a second time. */
            g_progress.lineShown = 0;
        } else if (g_progress.plainShown) {
            /* Closes a series of plain lines; a download too short to have printed one stays
               silent here. */
            char line[512];
            FormatPlainLine(&frame, line, sizeof line);
            fprintf(stderr, "%s\n", line);
        }
        fflush(stderr);
    }
    ConsoleUnlock();
    ConsoleSetBarActive(0);
}

static void Print(const char* format, va_list args) {
    ConsoleLock();
    /* Leaves the current frame standing and moves below it; the next update draws a new bar line
       under the message. */
    if (g_progress.lineShown) {
        fputc('\n', stderr);
        g_progress.lineShown = 0;
    }
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    ConsoleUnlock();
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Print(format, args);
    va_end(args);
}

void Inform(const char* format, ...) {
    /* Looks only at the run-wide flag, not at the quiet passed to ProgressBegin. */
    if (g_quietAll) return;
    va_list args;
    va_start(args, format);
    Print(format, args);
    va_end(args);
}
