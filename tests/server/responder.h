// The programmable routes under /r/: the query string says how to answer (and misbehave).
#pragma once

#include <httplib.h>

#include "request_log.h"

namespace dravok::testserver {

class Responder {
  public:
    Responder(RequestLog& log, bool tls) : log_(log), tls_(tls) {}

    // Registers /r and /r/... for every method cpp-httplib routes.
    void Install(httplib::Server& svr);

  private:
    void Handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

    RequestLog& log_;
    bool tls_;
};

}  // namespace dravok::testserver
