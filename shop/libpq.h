// libpq, loaded the first time the shop's server is used: a PC without a
// server never loads it, nor the score of libraries it needs, which would
// cost every start of the window and of kvtool a few milliseconds.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace kv {

struct LibPq {
    decltype(&::PQconnectdb) connectdb;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQfinish) finish;
    decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQflush) flush;
    decltype(&::PQsocket) socket;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorField) resultErrorField;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQclear) clear;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQnfields) nfields;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQnotifies) notifies;
    decltype(&::PQsetnonblocking) setnonblocking;
    decltype(&::PQconnectStart) connectStart;
    decltype(&::PQconnectPoll) connectPoll;
    decltype(&::PQsslStruct) sslStruct;
    decltype(&::PQconndefaults) conndefaults;
    // OpenSSL's, from the libssl libpq itself loaded: a look at what the
    // server sent inside TLS before libpq reads it.
    int (*sslPeek)(void* ssl, void* buffer, int size);
    int (*sslGetError)(const void* ssl, int result);
};

// The library, loaded once (safe from any thread); null when it cannot be
// loaded, and then `why` says so.
const LibPq* libpq(std::string* why = nullptr);

}  // namespace kv
