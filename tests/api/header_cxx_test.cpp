// The interface header must compile as C++ too.
#include "dravok.h"

#include "header_version_check.h"

int dravok_header_compiles_as_cxx() {
    CURLDownloadInfo info{};
    return static_cast<int>(sizeof info);
}
