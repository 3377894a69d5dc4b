// The per-thread record behind a TLS slot of the library's own. The
// compiler's thread_local here is emulated with a destructor that the run
// time registers per thread, which would outlive an unloaded DLL; instead
// the slot holds a record from the process heap, and every record is listed
// so that the library frees each one itself: a thread's own at its end
// (DLL_THREAD_DETACH), all that are left when the library is unloaded
// (DLL_PROCESS_DETACH), after which nothing of it stays behind.
//
// Shared state: g_slot is taken once, by the first thread that asks for its
// record (g_slotOnce), and given back by DllMain at the unload, when no
// other call of the library runs; the list is changed under g_listLock by
// the threads that make their first call and by the detach notifications.
#include <windows.h>

#include <new>

#include "platform/platform.h"
#include "platform/win32/thread_record.h"

namespace dravok::platform {
namespace {

struct Node {
    ThreadRecord record;
    Node* previous;
    Node* next;
};

INIT_ONCE g_slotOnce = INIT_ONCE_STATIC_INIT;
DWORD g_slot = TLS_OUT_OF_INDEXES;
SRWLOCK g_listLock = SRWLOCK_INIT;
Node* g_first = nullptr;

void Unlink(Node* node) {
    if (node->previous != nullptr) node->previous->next = node->next;
    if (node->next != nullptr) node->next->previous = node->previous;
    if (g_first == node) g_first = node->next;
}

BOOL CALLBACK TakeSlot(PINIT_ONCE, PVOID, PVOID*) {
    g_slot = TlsAlloc();
    return TRUE;
}

}  // namespace

void ReleaseThreadRecord() {
    if (g_slot == TLS_OUT_OF_INDEXES) return;
    auto* node = static_cast<Node*>(TlsGetValue(g_slot));
    if (node == nullptr) return;
    TlsSetValue(g_slot, nullptr);
    AcquireSRWLockExclusive(&g_listLock);
    Unlink(node);
    ReleaseSRWLockExclusive(&g_listLock);
    HeapFree(GetProcessHeap(), 0, node);
}

void CloseThreadRecords() {
    if (g_slot == TLS_OUT_OF_INDEXES) return;
    AcquireSRWLockExclusive(&g_listLock);
    Node* node = g_first;
    g_first = nullptr;
    ReleaseSRWLockExclusive(&g_listLock);
    while (node != nullptr) {
        Node* next = node->next;
        HeapFree(GetProcessHeap(), 0, node);
        node = next;
    }
    TlsFree(g_slot);
    g_slot = TLS_OUT_OF_INDEXES;
}

ThreadRecord* CurrentThreadRecord() {
    // A first call must not disturb a failure the host is about to read.
    const DWORD lastError = GetLastError();
    InitOnceExecuteOnce(&g_slotOnce, &TakeSlot, nullptr, nullptr);
    if (g_slot == TLS_OUT_OF_INDEXES) {
        SetLastError(lastError);
        return nullptr;
    }
    auto* node = static_cast<Node*>(TlsGetValue(g_slot));
    if (node == nullptr) {
        node = static_cast<Node*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Node)));
        if (node != nullptr) {
            if (!TlsSetValue(g_slot, node)) {
                HeapFree(GetProcessHeap(), 0, node);
                node = nullptr;
            } else {
                AcquireSRWLockExclusive(&g_listLock);
                node->next = g_first;
                if (g_first != nullptr) g_first->previous = node;
                g_first = node;
                ReleaseSRWLockExclusive(&g_listLock);
            }
        }
    }
    SetLastError(lastError);
    return node != nullptr ? &node->record : nullptr;
}

}  // namespace dravok::platform
