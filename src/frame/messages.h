// Every fixed text and format string of the trace, in one table. They are
// stored as UTF-8 here; a build whose trace channel expects another code page
// converts the table's texts as they are used (platform::TraceText), never a
// formatted line, so that the values inserted into a line keep their bytes.
#pragma once

namespace dravok::msg {

// Library lifecycle.
inline constexpr char kInitOk[] = "初始化CURL成功";
inline constexpr char kReleased[] = "反初始化CURL成功";
inline constexpr char kLoadFailed[] = "加载libcurl.dll失败！";
// Windows: found neither beside DRAVOK.dll nor in the program's or the
// system's folders, only by the loader's full search.
inline constexpr char kLoadedByWideSearch[] =
    "警告：libcurl.dll不在DRAVOK."
    "dll旁边，也不在程序目录或系统目录中，已按完整搜索顺序（含PATH，不含当前目录）加载";
inline constexpr char kEntryPointMissing[] = "libcurl中缺少函数：%s";
inline constexpr char kOptionalEntryPointMissing[] = "libcurl中缺少可选函数：%s，下载不共享连接";
inline constexpr char kGlobalInitFailed[] = "调用curl_global_init失败！";
inline constexpr char kNotLoaded[] = "未初始化CURL DLL";
inline constexpr char kNotGloballyInitialised[] = "未调用curl_global_init";

// One-shot requests.
inline constexpr char kPerformFailed[] = "curl_easy_perform失败！错误信息：%s";
inline constexpr char kResultBufferFailed[] = "分配结果缓冲区失败，长度：%lld";
inline constexpr char kFileWriteFailed[] = "写入文件失败，错误信息：%s";
inline constexpr char kFileCloseFailed[] = "关闭文件失败，错误信息：%s";
// Added after a failure line: libcurl's own account of the failure.
inline constexpr char kErrorDetail[] = "libcurl错误详情：%s";
// A file fetch refused before it starts.
inline constexpr char kNoUrl[] = "下载地址为空，未创建文件";

// Size and header queries.
inline constexpr char kSizeEnter[] = "进入获取文件大小";
inline constexpr char kSizeRetry[] = "获取文件大小中第 %d 次重试 curl_easy_perform";
inline constexpr char kSizePerformFailed[] = "获取文件大小中curl_easy_perform失败，错误信息：%s";
inline constexpr char kSizeGetinfoFailed[] = "获取文件大小中curl_easy_getinfo失败，错误信息：%s";
inline constexpr char kSizeHeaders[] = "获取文件大小中获取的头信息：%s";
inline constexpr char kSizeExit[] = "退出获取文件大小,获取的文件大小为：%lf";
inline constexpr char kHeadEnter[] = "进入获取头信息";
inline constexpr char kHeadRetry[] = "获取头信息中第 %d 次重试 curl_easy_perform";
inline constexpr char kHeadPerformFailed[] = "获取头信息中curl_easy_perform失败，错误信息：%s";
inline constexpr char kHeadHeaders[] = "获取头信息中获取的头信息：%s";

// Forms and posts.
inline constexpr char kFormAddContentFailed[] =
    "curl_formadd失败，Name = %s; Content = %s;ErrorCode = %d";
inline constexpr char kFormAddFileFailed[] =
    "curl_formadd失败，Name = %s; File = %s;ErrorCode = %d";
inline constexpr char kFormAllocFailed[] = "分配表单失败";
inline constexpr char kHeaderListFailed[] = "curl_slist_append失败！";
inline constexpr char kSetFormFailed[] = "curl_easy_setopt CURLOPT_HTTPPOST 失败！错误信息：%s";

// Download tasks.
inline constexpr char kTaskCreated[] = "创建的下载类制作: %p, 下载文件：%s ";
inline constexpr char kProbeEnter[] = "进入获取重定向";
inline constexpr char kProbeResponseCode[] = "获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：%d";
inline constexpr char kProbeRedirectInfoFailed[] =
    "获取重定向地址中 curl_easy_getinfo CURLINFO_REDIRECT_URL失败，错误信息：%s";
inline constexpr char kProbeRedirectTarget[] = "获取到重定向的下载地址：%s";
inline constexpr char kProbeLengthInfoFailed[] =
    "获取重定向地址中 curl_easy_getinfo CURLINFO_CONTENT_LENGTH_DOWNLOAD失败，错误信息：%s";
inline constexpr char kProbeLength[] = "获取重定向地址中获取文件大小 %lf";
inline constexpr char kProbePerformFailed[] =
    "获取重定向地址中 curl_easy_perform失败，错误码：%d, 错误信息：%s";
inline constexpr char kProbeExit[] = "退出获取重定向";
inline constexpr char kNoLength[] = "获取文件长度失败";
inline constexpr char kCreateFileFailed[] = "创建文件失败,%s,错误信息：%s";
inline constexpr char kEasyInitFailed[] = "func_curl_easy_init失败！";
inline constexpr char kWorkerEnter[] = "进入子线程 ID=%d，下载地址：%s, 保持路径: %s";
inline constexpr char kWorkerRetry[] = "下载子线程ID=%d,第 %d 次重试 curl_easy_perform";
inline constexpr char kWorkerFailed[] = "线程下载 curl_easy_perform 失败！错误码：%d, 错误信息：%s";
inline constexpr char kWorkerExit[] =
    "下载子线程 ID=%d 退出，子线程的下载范围：%lld - %lld, 已经下载的大小: %lld,路径: %s";
inline constexpr char kRunStopped[] = "%s 被停止下载,保存路径： %s";
inline constexpr char kRunFailed[] = "%s 下载失败,保存路径： %s";
inline constexpr char kRunFinished[] = "%s 下载完成,保存路径： %s";
// Download failures the fixed texts above leave without a line.
inline constexpr char kDownloadHttpError[] = "下载失败，HTTP 状态码：%d";
inline constexpr char kExistingLengthFailed[] = "读取已有文件长度失败,%s,错误信息：%s";
inline constexpr char kResumeTooLong[] = "已有文件长度 %lld 大于文件大小 %lld，重新下载";
inline constexpr char kSeekFailed[] = "定位文件失败,%s,错误信息：%s";
inline constexpr char kWorkerStartFailed[] = "创建下载子线程失败！";
inline constexpr char kRangeRefused[] =
    "下载范围 %lld - %lld 的响应不是该范围：状态码 %d, Content-Range：%s";
inline constexpr char kRangeEncoded[] =
    "下载范围 %lld - %lld 的响应经过编码（Content-Encoding：%s），不是该范围的原始字节";
inline constexpr char kRangeLengthWrong[] =
    "下载范围 %lld - %lld 的响应长度 %lld 与范围长度 %lld 不符";
inline constexpr char kRangeIncomplete[] =
    "下载范围 %lld - %lld 不完整，范围长度：%lld, 已经下载的大小: %lld";
// The first request of a run with the adaptive switch on and nothing to
// continue: a GET of the whole file in the probe's place.
inline constexpr char kFirstGetEnter[] = "首个请求以 GET 获取整个文件，代替探测";
inline constexpr char kFirstGetAnswer[] = "首个请求的回应：HTTP 状态码 %d，文件大小 %lld";
inline constexpr char kFirstGetGoesOn[] = "首个请求继续下载，作为唯一的下载范围 0 - %lld";
inline constexpr char kFirstGetEnded[] = "首个请求在回应头后结束，按回应头所得继续下载";
inline constexpr char kFirstGetProbeInstead[] =
    "首个请求的回应（HTTP 状态码 %d）不能代替探测，改为探测";
// The tail race of a run whose ranges split (the task's adaptive switch).
inline constexpr char kRaceStart[] =
    "下载范围 %lld - %lld 的最后 %lld - %lld 同时在另一个连接上下载";
inline constexpr char kRaceWon[] =
    "下载范围 %lld - %lld 的最后部分由另一个连接先下载完成，从 %lld 起使用其数据";
inline constexpr char kRaceLost[] =
    "下载范围 %lld - %lld 的最后部分在另一个连接上的下载已结束，未使用（已收到 %lld 字节）";
inline constexpr char kTruncateFailed[] = "截断文件失败,%s,错误信息：%s";
inline constexpr char kCloseFileFailed[] = "关闭文件失败,%s,错误信息：%s";
inline constexpr char kCloseOnOwnThread[] = "不能在下载任务自己的线程上关闭任务";
inline constexpr char kStartOnOwnThread[] = "不能在下载任务自己的线程上开始下载";
// The state file beside a segmented run's target.
inline constexpr char kStateCorrupt[] = "断点状态文件无效，已忽略,%s,原因：%s";
inline constexpr char kStateForeign[] = "断点状态文件不是本库所写，未使用,%s";
inline constexpr char kStateUnreadable[] = "读取断点状态文件失败，未使用,%s,错误信息：%s";
inline constexpr char kStateWriteFailed[] = "写入断点状态文件失败,%s,错误信息：%s";
inline constexpr char kStateRemoveFailed[] = "删除断点状态文件失败,%s,错误信息：%s";
inline constexpr char kStatePlaceTaken[] = "断点状态文件的位置已被其他文件占用，未写入,%s";
inline constexpr char kStateBlocksDiffer[] =
    "文件中已没有断点状态所记的数据（范围 %lld 起），重新下载,%s";
inline constexpr char kTargetBlocksDiffer[] =
    "下载的文件中已没有写入的数据（范围 %lld 起，文件被清空或替换）,%s";
inline constexpr char kStateMismatch[] = "断点状态与服务器上的文件不符（%s），重新下载,%s";
inline constexpr char kStateResume[] = "按断点状态继续下载：%d 个范围，已有 %lld 字节,%s";
inline constexpr char kResourceChanged[] =
    "服务器上的文件在续传时已改变，已清空文件并删除断点状态,%s";
inline constexpr char kDownloadAlreadyRunning[] = "下载任务正在下载中，不能再开始下载";
inline constexpr char kControllerStartFailed[] = "创建下载线程失败！";
inline constexpr char kSizeHttpError[] = "获取文件大小失败，HTTP 状态码：%d";
inline constexpr char kStreamIncomplete[] = "下载不完整，文件大小：%lld, 已经下载的大小: %lld";
inline constexpr char kTargetHeld[] = "保存路径的文件正被另一个下载使用，未做任何改动,%s";
inline constexpr char kTargetReplaced[] = "保存路径已不是下载的文件,%s";
inline constexpr char kTargetLengthChanged[] = "下载的文件长度 %lld 不是写入的长度 %lld,%s";
// A host's settings of a task: header lines, the sink.
inline constexpr char kHeaderMalformed[] =
    "请求头格式无效（应为 名称: 值，不含换行和控制字符），未添加";
inline constexpr char kHeaderOwnedByLibrary[] = "请求头 %s 由本库设置，不能添加";
inline constexpr char kSettingWhileRunning[] = "下载任务正在下载中，不能更改请求头或数据回调";
inline constexpr char kRequestHeaders[] = "下载请求头：%s";
inline constexpr char kHeaderCredentialsLeftOut[] =
    "下载地址不在原主机上，未发送 Authorization 和 Cookie 请求头";
inline constexpr char kSinkFailed[] = "接收数据的回调返回错误：%d，下载结束";
// A strict resume that cannot continue the target's bytes and leaves them.
inline constexpr char kStrictProbeError[] = "续传前探测得到 HTTP 状态码：%d，未改动已有文件";
inline constexpr char kStrictNoRanges[] = "服务器不支持分段下载，无法续传，未改动已有文件,%s";
inline constexpr char kStrictTargetLonger[] =
    "已有文件长度 %lld 大于文件大小 %lld，无法续传，未改动已有文件";

}  // namespace dravok::msg
