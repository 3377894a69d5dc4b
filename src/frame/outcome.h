// Why a call or a download run ended, as data for the host (CURLOutcome):
// the reason codes, libcurl's code, the final HTTP status and an English
// text. The one-shot calls keep theirs in the calling thread's own record;
// a task keeps its runs' (download/run_outcome.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dravok.h"

namespace dravok {

// The reason a libcurl result code stands for (0: none).
int ReasonOfCurlCode(int code);

// Copies text into a fixed field of `size` bytes, its zero included, cut
// at a UTF-8 character's start so that the field stays valid UTF-8.
void CopyOutcomeText(char* field, std::size_t size, std::string_view text);

// The words for libcurl's failure `code`: the text for the code, then its
// error buffer's text when it left one that says more (trailing line ends
// dropped): "SSL peer certificate or SSH remote key was not OK: SSL
// certificate problem: self-signed certificate".
std::string CurlFailureText(int code, std::string_view errorBuffer);

// The text of an error status: "the server answered with HTTP status N".
std::string StatusText(long httpStatus);

// ---- This thread's one-shot call ------------------------------------------

// Begins the record of a new one-shot call: made, no reason yet.
void BeginCall();

// A failure of the call. The first of a call is kept (a sink's own account
// of a write before libcurl's code for the end it caused); a later one only
// fills a code or status the first left at 0.
void NoteCallFailure(int reason, int curlCode, long httpStatus, std::string_view text);

// The final status of the call's answer (0: none). An error status of a
// call that did not otherwise fail becomes its reason.
void NoteCallStatus(long httpStatus);

// Fills *out from this thread's record; false (out zeroed) when the thread
// made no one-shot call.
bool ReadCallOutcome(CURLOutcome* out);

}  // namespace dravok
