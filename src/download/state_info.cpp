// CURLDownload_GetStateInfo: what lies in the place of a task's state file,
// read as a run would read it but without a trace line or a change: so that
// a host need not know the state's format.
#include <algorithm>
#include <cstdint>
#include <new>

#include "download/check_block.h"
#include "download/state_file.h"
#include "download/task.h"
#include "platform/platform.h"

namespace dravok {
namespace {

bool StrongEtag(const std::string& etag) {
    return !etag.empty() && etag.rfind("W/", 0) != 0 && etag.rfind("w/", 0) != 0;
}

// Bytes the state vouches for: a version-2 range only once its check block
// is whole (a resume fetches the others from their first byte).
std::int64_t VouchedBytes(const DownloadState& state) {
    std::int64_t sum = 0;
    for (const StateRange& r : state.ranges) {
        if (state.version >= 2 && !r.checked) continue;
        sum += r.written;
    }
    return sum;
}

// Whether the target still holds what the state says was written: long
// enough, and every whole check block as it was.
bool TargetMatches(const CURLDownload* task, const DownloadState& state) {
    platform::File file;
    if (!file.Open(task->savePath, platform::OpenMode::kReadExisting)) return false;
    platform::FileId id;
    if (!file.Id(&id) || !id.regular) return false;
    const std::int64_t length = file.Length();
    for (const StateRange& r : state.ranges) {
        const bool counts = state.version < 2 || r.checked;
        if (!counts || r.written == 0) continue;
        if (length < r.first + r.written) return false;
        const std::int64_t block = CheckBlockLength(r.Length());
        if (!r.checked || r.written < block) continue;
        std::uint64_t now = 0;
        if (!HashFileBlock(file, r.first, block, &now) || now != r.check) return false;
    }
    return true;
}

void ReadStateInfo(const CURLDownload* task, CURLDownloadStateInfo* out) {
    DownloadState state;
    switch (LoadState(task->savePath, task->savePathText, &state, nullptr, /*traced=*/false)) {
        case StateLoad::kAbsent:
            out->place = DRAVOK_STATE_ABSENT;
            return;
        case StateLoad::kForeign:
            out->place = DRAVOK_STATE_FOREIGN;
            return;
        case StateLoad::kCorrupt:
            out->place = DRAVOK_STATE_DAMAGED;
            return;
        case StateLoad::kLoaded:
            break;
    }
    out->place = DRAVOK_STATE_VALID;
    out->total = state.totalSize;
    out->keptBytes = VouchedBytes(state);
    out->keptSegments = state.keptSegments ? 1 : 0;
    out->validated = StrongEtag(state.etag) || !state.lastModified.empty() ? 1 : 0;
    out->ranges = static_cast<std::int32_t>(
        std::min<std::size_t>(state.ranges.size(), DRAVOK_MAX_CONNECTIONS));
    out->matchesTarget = TargetMatches(task, state) ? 1 : 0;
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_GetStateInfo(CURLDownload* task,
                                                                CURLDownloadStateInfo* out) {
    if (task == nullptr || out == nullptr) return 0;
    CURLDownloadStateInfo info{};
    try {
        dravok::ReadStateInfo(task, &info);
    } catch (const std::bad_alloc&) {
        // Nothing could be read: the place counts as another's, never touched.
        info = CURLDownloadStateInfo{};
        info.place = DRAVOK_STATE_FOREIGN;
    }
    *out = info;
    return 1;
}
