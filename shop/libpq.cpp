/*
 * Loads libpq at run time with dlopen and resolves every function the program calls into a LibPq
 * table. It also takes two functions from the libssl that libpq has already loaded. libpq() runs
 * the load once through a function-local static and returns the table, or null with a reason text.
 */
#include "shop/libpq.h"

#include <dlfcn.h>

#include <optional>

namespace kv {
namespace {

// functions is set only when every symbol was found. why holds the first failure.
struct Loaded {
    std::optional<LibPq> functions;
    std::string why;
};

Loaded load()
{
    Loaded loaded;
    void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = ::dlerror();
        loaded.why = "библиотека PostgreSQL libpq.so.5 не загружена: " + std::string(error ? error : "нет такой") +
                     " (пакет libpq5)";
        return loaded;
    }
    bool found = true;
    // Only the first missing name is recorded. Later lookups still run but do not overwrite why.
    const auto get = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
        if (!function && found) {
            found = false;
            loaded.why = std::string("в библиотеке libpq нет ") + name;
        }
    };
    LibPq pq{};
    get(pq.connectdb, "PQconnectdb");
    get(pq.status, "PQstatus");
    get(pq.errorMessage, "PQerrorMessage");
    get(pq.finish, "PQfinish");
    get(pq.setNoticeProcessor, "PQsetNoticeProcessor");
    get(pq.sendQueryParams, "PQsendQueryParams");
    get(pq.flush, "PQflush");
    get(pq.socket, "PQsocket");
    get(pq.isBusy, "PQisBusy");
    get(pq.consumeInput, "PQconsumeInput");
    get(pq.getResult, "PQgetResult");
    get(pq.resultStatus, "PQresultStatus");
    get(pq.resultErrorField, "PQresultErrorField");
    get(pq.resultErrorMessage, "PQresultErrorMessage");
    get(pq.clear, "PQclear");
    get(pq.ntuples, "PQntuples");
    get(pq.nfields, "PQnfields");
    get(pq.getvalue, "PQgetvalue");
    get(pq.conninfoParse, "PQconninfoParse");
    get(pq.conninfoFree, "PQconninfoFree");
    get(pq.freemem, "PQfreemem");
    get(pq.notifies, "PQnotifies");
    get(pq.setnonblocking, "PQsetnonblocking");
    get(pq.connectStart, "PQconnectStart");
    get(pq.connectPoll, "PQconnectPoll");
    get(pq.sslStruct, "PQsslStruct");
    get(pq.conndefaults, "PQconndefaults");
    // RTLD_NOLOAD returns a handle only if libssl.so.3 is already in the process and never loads
    // it. The lookup is skipped when a libpq symbol is missing.
    void* ssl = found ? ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
    if (found && !ssl) {
        found = false;
        loaded.why = "библиотека libssl.so.3, с которой работает libpq, не найдена";
    }
    if (ssl) {
        // get is reused against the libssl handle for the two OpenSSL functions.
        library = ssl;
        get(pq.sslPeek, "SSL_peek");
        get(pq.sslGetError, "SSL_get_error");
    }
    // The library stays loaded for the run: its functions are kept.
    if (found) loaded.functions = pq;
    return loaded;
}

}  // namespace

const LibPq* libpq(std::string* why)
{
    // The load runs once, and a failure is remembered, never retried.
    static const Loaded loaded = load();
    // why is left untouched when the table is available, or when the caller passes null.
    if (!loaded.functions && why) *why = loaded.why;
    return loaded.functions ? &*loaded.functions : nullptr;
}

}  // namespace kv
