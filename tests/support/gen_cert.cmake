# cmake -DOPENSSL=... -DCERT=... -DKEY=... -P gen_cert.cmake
# Makes the self-signed loopback certificate, and makes it again when it is missing or expires
# within a week, so an old build tree never fails TLS tests on an expired certificate.
if(EXISTS "${CERT}" AND EXISTS "${KEY}")
  execute_process(COMMAND "${OPENSSL}" x509 -checkend 604800 -noout -in "${CERT}"
    RESULT_VARIABLE still_valid OUTPUT_QUIET ERROR_QUIET)
  if(still_valid EQUAL 0)
    return()
  endif()
endif()
execute_process(
  COMMAND "${OPENSSL}" req -x509 -newkey rsa:2048 -nodes -sha256 -days 30
    -keyout "${KEY}" -out "${CERT}" -subj "/CN=127.0.0.1"
    -addext "subjectAltName=IP:127.0.0.1"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl could not make the test certificate: ${err}")
endif()
