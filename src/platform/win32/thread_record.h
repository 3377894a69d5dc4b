// What DllMain does for the per-thread records (thread_record.cpp).
#pragma once

namespace dravok::platform {

// On a thread's end: frees that thread's record.
void ReleaseThreadRecord();
// On the library's unload: frees every record and gives the slot back.
void CloseThreadRecords();

}  // namespace dravok::platform
