// The ceiling of a transfer on this machine: a file's bytes through one
// loopback TCP connection into another file, with no protocol, by the
// system calls a copy at the limit uses (sendfile on the sending side,
// splice through a pipe on the receiving side).
//
//   loopback_copy SOURCE TARGET
// prints the seconds from the connection to the last byte written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

bool receiveInto(int listener, const char* target)
{
    const int connection = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipe[2];
    if (connection < 0 || out < 0 || ::pipe(pipe) != 0) return false;
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        const ssize_t in = ::splice(connection, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (in < 0) return false;
        if (in == 0) break;
        for (ssize_t left = in; left > 0;) {
            const ssize_t written = ::splice(pipe[0], nullptr, out, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (written <= 0) return false;
            left -= written;
        }
    }
    ::close(connection);
    return ::close(out) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: loopback_copy SOURCE TARGET\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    const int source = ::open(argv[1], O_RDONLY);
    struct stat info {};
    if (source < 0 || ::fstat(source, &info) != 0) return 1;

    const auto start = std::chrono::steady_clock::now();
    bool received = false;
    std::thread receiver([&] { received = receiveInto(listener, argv[2]); });
    const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    off_t offset = 0;
    while (offset < info.st_size)
        if (::sendfile(connection, source, &offset, static_cast<size_t>(info.st_size - offset)) <= 0) return 1;
    ::close(connection);
    receiver.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f\n", seconds);
    return received ? 0 : 1;
}
