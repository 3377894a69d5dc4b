/* The library's trace texts that the tool reads, byte for byte as the library emits them (the
 * tool is built with the library's trace character set). Some are the fixed start of a longer
 * line. A test holds each of them against the library's own table. */
#ifndef DRAVOK_GET_TRACE_TEXTS_H
#define DRAVOK_GET_TRACE_TEXTS_H

static const char kTraceProbeEnter[] = "进入获取重定向";
static const char kTraceProbeResponseCode[] = "获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：%d";
static const char kTraceProbePerformFailed[] =
    "获取重定向地址中 curl_easy_perform失败，错误码：%d, 错误信息：%s";
static const char kTraceWorkerEnter[] = "进入子线程 ID=%d，下载地址：%s, 保持路径: %s";
static const char kTraceWorkerExit[] =
    "下载子线程 ID=%d 退出，子线程的下载范围：%lld - %lld, 已经下载的大小: %lld,路径: %s";
static const char kTraceWorkerFailed[] =
    "线程下载 curl_easy_perform 失败！错误码：%d, 错误信息：%s";
static const char kTraceRangeIncomplete[] =
    "下载范围 %lld - %lld 不完整，范围长度：%lld, 已经下载的大小: %lld";
static const char kTraceRangeLengthWrong[] =
    "下载范围 %lld - %lld 的响应长度 %lld 与范围长度 %lld 不符";
static const char kTraceDownloadHttpError[] = "下载失败，HTTP 状态码：%d";
static const char kTraceNoLength[] = "获取文件长度失败";
/* libcurl's own detailed reason (its error buffer), right after a failure line. */
static const char kTraceErrorDetail[] = "libcurl错误详情：%s";
/* The state file beside a segmented run's target. */
static const char kTraceStateResume[] = "按断点状态继续下载：%d 个范围，已有 %lld 字节,%s";
static const char kTraceResourceChanged[] =
    "服务器上的文件在续传时已改变，已清空文件并删除断点状态,%s";
/* The state did not match: what differs stands between these two. */
static const char kTraceStateMismatchStart[] = "断点状态与服务器上的文件不符（";
static const char kTraceStateMismatchEnd[] = "），重新下载,";
/* Starts of lines. */
static const char kTraceStateBlocksDiffer[] = "文件中已没有断点状态所记的数据（";
static const char kTraceStateCorrupt[] = "断点状态文件无效，已忽略,";
static const char kTraceStateWriteFailed[] = "写入断点状态文件失败,";
static const char kTraceCreateFileFailed[] = "创建文件失败,";
/* Another download holds the target: nothing of it was changed. */
static const char kTraceTargetHeld[] = "保存路径的文件正被另一个下载使用";
static const char kTraceFileWriteFailed[] = "写入文件失败";
static const char kTraceSizePerformFailed[] = "获取文件大小中curl_easy_perform失败，错误信息：";
static const char kTraceHeadPerformFailed[] = "获取头信息中curl_easy_perform失败，错误信息：";
static const char kTracePerformFailed[] = "curl_easy_perform失败！错误信息：";
/* The mark before the reason of a corrupt state. */
static const char kTraceStateReasonMark[] = ",原因：";
/* The mark before the reason in a failure line, and the word "failed". */
static const char kTraceReasonMark[] = "错误信息：";
static const char kTraceFailedWord[] = "失败";

#endif
