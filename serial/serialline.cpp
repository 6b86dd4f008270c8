// termios2 and <termios.h> cannot share a file: this one speaks to the
// kernel's interface directly.
#include "serial/serialline.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include <cerrno>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kv::serialline {
namespace {

int result(int returned) { return returned == 0 ? 0 : errno; }

}  // namespace

std::string devicePath(const std::string& portName)
{
    // A path names the device itself, however long: only a bare name is cut.
    if (!portName.empty() && portName[0] == '/') return portName;
    const std::string name = portName.substr(0, 79);
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm')) {
        bool digits = true;
        for (std::size_t i = 3; i < name.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
        if (digits && name.size() < 10) {
            const long number = std::stol(name.substr(3));
            if (number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
        }
    }
    return "/dev/" + name;
}

int openDevice(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto fail = [fd](int error) {
        ::close(fd);
        errno = error;
        return -1;
    };
    // A terminal only: a regular file or a pipe is no serial line.
    termios2 probe {};
    if (::ioctl(fd, TCGETS2, &probe) != 0) return fail(errno);
    // Terminal programs take a port with flock; one held that way is busy.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return fail(errno);
    // Whatever the line setup later refuses, no byte is translated or echoed.
    if (const int error = makeRaw(fd)) return fail(error);
    return fd;
}

int closeDevice(int fd, bool discardOutput)
{
    if (discardOutput) {
        ::ioctl(fd, TCFLSH, TCOFLUSH);
        // The kernel's own wait for the output at close ends at once (a
        // privilege some drivers ask for; the flush above is enough where
        // it is refused).
        serial_struct serial {};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.closing_wait != ASYNC_CLOSING_WAIT_NONE) {
            serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
            ::ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    return result(::close(fd));
}

int makeRaw(int fd)
{
    termios2 line {};
    if (::ioctl(fd, TCGETS2, &line) != 0) return errno;
    line.c_iflag = IGNBRK;
    line.c_oflag = 0;
    line.c_lflag = 0;
    line.c_cflag = (line.c_cflag & ~(CSIZE | PARENB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    return result(::ioctl(fd, TCSETS2, &line));
}

int validateLine(const LineSetup& setup)
{
    if (setup.dataBits < 5 || setup.dataBits > 8 || setup.parity > 4 || setup.stopBits > 2 || setup.baudRate == 0)
        return EINVAL;
    if ((setup.stopBits == 1 && setup.dataBits != 5) || (setup.stopBits == 2 && setup.dataBits == 5)) return EINVAL;
    return 0;
}

int applyLine(int fd, const LineSetup& setup)
{
    if (const int error = validateLine(setup)) return error;
    termios2 line {};
    if (::ioctl(fd, TCGETS2, &line) != 0) return errno;

    // Raw: the bytes of a part program go out and come in unchanged.
    line.c_iflag = IGNBRK;
    line.c_oflag = 0;
    line.c_lflag = 0;
    line.c_cflag = CREAD | CLOCAL;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    line.c_cflag |= sizes[setup.dataBits - 5];
    if (setup.stopBits != 0) line.c_cflag |= CSTOPB;  // with five data bits the UART sends one and a half
    if (setup.parity != 0) {
        line.c_cflag |= PARENB;
        // Errors are marked (0xFF 0x00 byte) and resolved in the read path.
        line.c_iflag |= INPCK | PARMRK;
    }
    if (setup.parity == 1 || setup.parity == 3) line.c_cflag |= PARODD;
    if (setup.parity == 3 || setup.parity == 4) line.c_cflag |= CMSPAR;
    if (setup.rtsCts) line.c_cflag |= CRTSCTS;
    if (setup.outputXonXoff) line.c_iflag |= IXON;
    if (setup.inputXonXoff) line.c_iflag |= IXOFF;
    line.c_cc[VSTART] = static_cast<cc_t>(setup.xonChar);
    line.c_cc[VSTOP] = static_cast<cc_t>(setup.xoffChar);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    line.c_cflag &= ~CBAUD;
    line.c_cflag |= BOTHER;
    line.c_cflag &= ~(CBAUD << IBSHIFT);
    line.c_cflag |= BOTHER << IBSHIFT;
    line.c_ospeed = setup.baudRate;
    line.c_ispeed = setup.baudRate;
    return result(::ioctl(fd, TCSETS2, &line));
}

int readLine(int fd, LineState& state)
{
    termios2 line {};
    if (::ioctl(fd, TCGETS2, &line) != 0) return errno;
    state.inputRate = line.c_ispeed;
    state.outputRate = line.c_ospeed;
    switch (line.c_cflag & CSIZE) {
    case CS5: state.dataBits = 5; break;
    case CS6: state.dataBits = 6; break;
    case CS7: state.dataBits = 7; break;
    default: state.dataBits = 8; break;
    }
    state.twoStopBits = line.c_cflag & CSTOPB;
    state.parityEnabled = line.c_cflag & PARENB;
    state.oddParity = line.c_cflag & PARODD;
    state.stickParity = line.c_cflag & CMSPAR;
    state.rtsCts = line.c_cflag & CRTSCTS;
    state.outputXonXoff = line.c_iflag & IXON;
    state.inputXonXoff = line.c_iflag & IXOFF;
    state.xonChar = static_cast<char>(line.c_cc[VSTART]);
    state.xoffChar = static_cast<char>(line.c_cc[VSTOP]);
    state.raw = !(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && !(line.c_oflag & OPOST) &&
                !(line.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP));
    state.marksErrors = line.c_iflag & PARMRK;
    return 0;
}

int modemLines(int fd, int& lines) { return result(::ioctl(fd, TIOCMGET, &lines)); }

int setModemLine(int fd, int line, bool on) { return result(::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line)); }

int setBreak(int fd, bool on) { return result(::ioctl(fd, on ? TIOCSBRK : TIOCCBRK)); }

int errorCounts(int fd, ErrorCounts& counts)
{
    serial_icounter_struct icount {};
    if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) return errno;
    counts.overrun = static_cast<std::uint32_t>(icount.overrun);
    counts.bufferOverrun = static_cast<std::uint32_t>(icount.buf_overrun);
    counts.parity = static_cast<std::uint32_t>(icount.parity);
    counts.frame = static_cast<std::uint32_t>(icount.frame);
    counts.brk = static_cast<std::uint32_t>(icount.brk);
    return 0;
}

std::int64_t monotonicMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int inputQueued(int fd, int& bytes) { return result(::ioctl(fd, FIONREAD, &bytes)); }

int outputQueued(int fd, int& bytes) { return result(::ioctl(fd, TIOCOUTQ, &bytes)); }

int flush(int fd, bool input, bool output)
{
    if (!input && !output) return 0;
    return result(::ioctl(fd, TCFLSH, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH));
}

}  // namespace kv::serialline
