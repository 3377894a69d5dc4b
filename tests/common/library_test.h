// The fixture most tests share: libcurl bound for each test, the shared test
// server's log and gates emptied, the progress record emptied, and an empty
// trace.
#pragma once

#include <gtest/gtest.h>

#include "dravok.h"
#include "progress_record.h"
#include "test_server.h"
#include "trace_capture.h"

namespace dravok::test {

class LibraryTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CURL_Init(), 1);
        TestServer::Shared().Reset();
        ProgressRecord::Shared().Clear();
        trace_.Clear();
    }
    void TearDown() override { CURL_Free(); }

    TestServer& Server() { return TestServer::Shared(); }

    TraceCapture trace_;
};

}  // namespace dravok::test
