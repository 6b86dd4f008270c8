// The serial line on Linux: opening a device, the line setup on termios
// (arbitrary rates through termios2), modem lines, break, and the queue and
// error counters. Each call returns 0 or the system's error number.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace kv::serialline {

// The device a port name opens: "COMn" is /dev/ttyS(n-1), an absolute path
// opens as it is (whatever its length), another name, cut to 79 characters,
// opens /dev/NAME.
std::string devicePath(const std::string& portName);

// Opens for reading and writing, exclusive (TIOCEXCL and an flock, so a
// port a terminal program holds is refused with EBUSY), non-blocking, never
// as the controlling terminal, and puts the line in raw binary mode. The
// descriptor, or -1 with errno set.
int openDevice(const std::string& path);
// Releases what openDevice took and closes. With `discardOutput` what still
// waits in the driver is dropped first, so the close itself never waits.
int closeDevice(int fd, bool discardOutput);
// Raw binary mode: eight bits, no echo, no line editing, no translation, no
// flow control; the rate stays.
int makeRaw(int fd);

struct LineSetup {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    bool outputXonXoff = false;
    bool inputXonXoff = false;
    bool rtsCts = false;
    char xonChar = 17;
    char xoffChar = 19;
};

// EINVAL for values the line cannot take: data bits outside 5…8, a parity or
// stop code beyond the table, one and a half stop bits with other than five
// data bits, two with five, rate 0.
int validateLine(const LineSetup& setup);
// The same check, then the setup; a refused setup leaves the line as it was.
int applyLine(int fd, const LineSetup& setup);

// What the line is set to now (for checks and tests).
struct LineState {
    std::uint32_t inputRate = 0;
    std::uint32_t outputRate = 0;
    int dataBits = 0;
    bool twoStopBits = false;
    bool parityEnabled = false;
    bool oddParity = false;
    bool stickParity = false;  // mark or space
    bool rtsCts = false;
    bool outputXonXoff = false;
    bool inputXonXoff = false;
    char xonChar = 0;
    char xoffChar = 0;
    bool raw = false;  // no echo, no line editing, no translation, no signals
    bool marksErrors = false;
};
int readLine(int fd, LineState& state);

// Modem lines.
enum ModemLine : int { LineDtr = 0x002, LineRts = 0x004, LineCts = 0x020, LineDcd = 0x040, LineRing = 0x080, LineDsr = 0x100 };
int modemLines(int fd, int& lines);
int setModemLine(int fd, int line, bool on);
int setBreak(int fd, bool on);

// The kernel's error counters since the port was opened.
struct ErrorCounts {
    std::uint32_t overrun = 0;
    std::uint32_t bufferOverrun = 0;
    std::uint32_t parity = 0;
    std::uint32_t frame = 0;
    std::uint32_t brk = 0;
};
int errorCounts(int fd, ErrorCounts& counts);

int inputQueued(int fd, int& bytes);

// Milliseconds of a clock that never goes back, for the component's time-outs.
std::int64_t monotonicMs();

// The errors of a device that has gone away.
inline bool isHangUp(int error) { return error == EIO || error == ENXIO || error == ENODEV; }
int outputQueued(int fd, int& bytes);
// Discards what waits in the driver: input, output or both.
int flush(int fd, bool input, bool output);

}  // namespace kv::serialline
