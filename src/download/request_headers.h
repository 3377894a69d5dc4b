// The header lines a host adds to its task's requests (CURLDownload_AddHeader):
// which lines are taken, how each request gets them, and how the trace shows
// them.
#pragma once

#include <string>
#include <string_view>

#include "download/task.h"
#include "frame/binding.h"

namespace dravok {

// Checks line and adds it to the task's lines; false (traced) when refused.
// The caller has made sure that no download runs.
bool AddTaskHeader(CURLDownload* task, const char* line);

// Whether one of the task's lines has this name (given in lower case).
bool TaskHasHeader(const CURLDownload* task, std::string_view lowerName);

// Appends the task's lines to *list for a request to address. Authorization
// and Cookie lines are left out when address lies on another host (scheme,
// host or port) than the task's URL: its credentials are the URL's host's
// (libcurl leaves them out itself on redirects to another host). False when
// the list could not grow (traced); *list keeps what it had.
bool AppendTaskHeaders(curl::SlistPtr* list, const CURLDownload* task, const std::string& address);

// One trace line with the task's lines, secrets masked; none without lines.
void TraceTaskHeaders(const CURLDownload* task);

// scheme://host:port of an absolute URL, in lower case, the port filled in
// for http and https; empty when it has none.
std::string OriginOf(std::string_view url);

}  // namespace dravok
