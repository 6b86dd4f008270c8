// A PostgreSQL server of a test's own: a new cluster in a temporary folder,
// on a loopback port, run as the ordinary user when the tests run as root
// (PostgreSQL refuses root), and stopped at the end. Its superuser "kvadmin"
// logs on over TCP with a password.
#pragma once

#include "ordinaryuser.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class PostgresServer {
public:
    static constexpr const char* Password = "kv s3cret";

    PostgresServer()
    {
        handToOrdinaryUser(dir_.path().string());
        writeFile(dir_.file("password"), Password);
        handToOrdinaryUser(dir_.file("password"));
        const int initialised = runAsOwner({binary("initdb"), "-D", dir_.file("data"), "-U", "kvadmin", "--pwfile=" + dir_.file("password"),
                                            "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C.UTF-8"},
                                           dir_.file("initdb.log"));
        EXPECT_EQ(initialised, 0) << readFile(dir_.file("initdb.log"));
        port_ = freePort();
        start();
    }
    ~PostgresServer() { stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    int port() const { return port_; }
    // A libpq URI for a database, with the password or another.
    std::string uri(const std::string& database, const std::string& password = "kv%20s3cret") const
    {
        return "postgresql://kvadmin:" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    void start()
    {
        server_ = spawn({binary("postgres"), "-D", dir_.file("data"), "-p", std::to_string(port_), "-k", dir_.path().string(), "-c",
                         "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=60"},
                        dir_.file("server.log"));
        const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=2";
        for (int i = 0; i < 300 && PQping(ping.c_str()) != PQPING_OK; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(PQping(ping.c_str()), PQPING_OK) << readFile(dir_.file("server.log"));
    }
    // A fast stop: connections are cut, nothing is waited for.
    void stop()
    {
        if (server_ <= 0) return;
        signalAll(SIGCONT);
        ::kill(server_, SIGQUIT);
        int status = 0;
        ::waitpid(server_, &status, 0);
        server_ = -1;
    }
    // The server and every connection of it stop answering, or answer again.
    void pause() { signalAll(SIGSTOP); }
    void resume() { signalAll(SIGCONT); }

    // Runs SQL as the superuser on a database; the first value it returns.
    std::string query(const std::string& database, const std::string& sql) const
    {
        const std::string info = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database +
                                 " user=kvadmin password='kv s3cret'";
        PGconn* db = PQconnectdb(info.c_str());
        EXPECT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
        PGresult* result = PQexec(db, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(result);
        const std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        PQfinish(db);
        return value;
    }
    void createDatabase(const std::string& name) const { query("postgres", "CREATE DATABASE " + name); }

private:
    // The server and each of its processes (one a connection).
    void signalAll(int signal) const
    {
        ::kill(server_, signal);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // Read with read(2): a process that ends meanwhile is a failed
            // read, not an exception of the stream.
            const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY);
            if (fd < 0) continue;
            char buffer[1024] = {};
            const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            if (got <= 0) continue;
            const std::string text(buffer, static_cast<std::size_t>(got));
            // pid (name) state ppid ...: the name may hold blanks, not ')'.
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == server_)
                ::kill(std::atoi(pid.c_str()), signal);
        }
    }

    static std::string binary(const std::string& name)
    {
        static const std::string folder = [] {
            std::string found;
            if (FILE* config = ::popen("pg_config --bindir", "r")) {
                char line[512] = {};
                if (std::fgets(line, sizeof line, config)) found = line;
                ::pclose(config);
            }
            while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
            return found;
        }();
        return folder + "/" + name;
    }

    static int freePort()
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        return ntohs(address.sin_port);
    }

    // Starts a program as the ordinary user when the tests run as root, in a
    // process group of its own, its output into `log`.
    static pid_t spawn(const std::vector<std::string>& args, const std::string& log)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(OrdinaryUser) != 0 || ::setuid(OrdinaryUser) != 0))
                ::_exit(126);
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return child;
    }
    static int runAsOwner(const std::vector<std::string>& args, const std::string& log)
    {
        const pid_t child = spawn(args, log);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir dir_;
    int port_ = 0;
    pid_t server_ = -1;
};
