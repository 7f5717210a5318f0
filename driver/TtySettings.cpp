/*
 * Reads and writes Linux serial line settings through termios2 ioctls, so any integer baud rate is
 * carried in c_ispeed and c_ospeed. Each setter reads the current termios2, changes only the flags
 * it handles and writes it back, returning false if either ioctl fails. Pseudo-terminal masters
 * are put in packet mode with EXTPROC, so the program's settings changes can be read with
 * ReadLineSettings and mirrored onto a real device with ApplyToDevice.
 */
#include "driver/TtySettings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// Declared here directly, so the file needs only the kernel's asm headers for termios2 and the
// ioctl request codes.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kestrine::driver {

namespace {

// Standard rates keep their classic code, which every program and driver understands; others
// go as BOTHER with the rate itself.
tcflag_t SpeedCode(std::uint32_t baud) {
    static constexpr struct {
        std::uint32_t baud;
        tcflag_t code;
    } kRates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                  {150, B150},       {200, B200},       {300, B300},       {600, B600},
                  {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                  {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    // A linear scan of the twenty listed rates. Any other rate, such as 250000, falls through to
    // BOTHER.
    for (const auto& rate : kRates) {
        if (rate.baud == baud) {
            return rate.code;
        }
    }
    return BOTHER;
}

bool Get(int fd, termios2& t) {
    return ioctl(fd, TCGETS2, &t) == 0;
}
bool Set(int fd, const termios2& t) {
    return ioctl(fd, TCSETS2, &t) == 0;
}

// Turns off input translation, software flow control, output processing, echo, canonical mode and
// signal keys. It sets 8 data bits without parity, and makes a read return as soon as one byte is
// there.
void MakeRaw(termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

std::optional<LineSettings> ReadLineSettings(int fd) {
    termios2 t{};
    if (!Get(fd, t)) {
        return std::nullopt;
    }
    LineSettings s;
    // Under B0 the speed fields are ignored and the line reports 0, matching LineSettings' hang-up
    // meaning.
    s.baud = (t.c_cflag & CBAUD) == B0 ? 0 : t.c_ospeed;
    s.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;
    if ((t.c_cflag & PARENB) != 0) {
        const bool odd = (t.c_cflag & PARODD) != 0;
        // Mark and space become 3 and 4, odd and even become 1 and 2. PARODD together with CMSPAR
        // means mark, the same pairing ApplyToDevice writes back.
        s.parity = (t.c_cflag & CMSPAR) != 0 ? (odd ? 3 : 4) : (odd ? 1 : 2);
    }
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s.wordLength = 5;
            break;
        case CS6:
            s.wordLength = 6;
            break;
        case CS7:
            s.wordLength = 7;
            break;
        // CS8, and any other value, reads as 8 bits.
        default:
            s.wordLength = 8;
            break;
    }
    s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    s.extproc = (t.c_lflag & EXTPROC) != 0;
    return s;
}

bool ArmExtproc(int masterFd) {
    termios2 t{};
    if (!Get(masterFd, t)) {
        return false;
    }
    t.c_lflag |= EXTPROC;
    return Set(masterFd, t);
}

bool PreparePtyMaster(int masterFd) {
    int on = 1;
    if (ioctl(masterFd, TIOCPKT, &on) != 0) {
        return false;
    }
    termios2 t{};
    if (!Get(masterFd, t)) {
        return false;
    }
    MakeRaw(t);
    t.c_lflag |= EXTPROC;
    return Set(masterFd, t);
}

bool PrepareDevice(int deviceFd) {
    termios2 t{};
    if (!Get(deviceFd, t)) {
        return false;
    }
    MakeRaw(t);
    t.c_cflag |= CLOCAL;
    // Both speed fields are cleared before B9600 is set, so no earlier rate code stays ORed in.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= B9600;
    t.c_ispeed = t.c_ospeed = 9600;
    return Set(deviceFd, t);
}

bool ApplyToDevice(int deviceFd, const LineSettings& settings) {
    termios2 t{};
    if (!Get(deviceFd, t)) {
        return false;
    }
    // CSIZE is not cleared here, so the word length stays at the 8 bits that PrepareDevice's
    // MakeRaw set.
    t.c_cflag &=
        ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    if (settings.baud == 0) {
        t.c_cflag |= B0;  // drops DTR: the modem hangs up
    } else {
        t.c_cflag |= SpeedCode(settings.baud);
        // For BOTHER the kernel takes the rate from these fields. For a classic code they are set
        // to the same value.
        t.c_ispeed = t.c_ospeed = settings.baud;
    }
    if (settings.stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
    if (settings.parity != 0) {
        t.c_cflag |= PARENB;
        if (settings.parity == 1 || settings.parity == 3) {
            t.c_cflag |= PARODD;
        }
        if (settings.parity >= 3) {
            t.c_cflag |= CMSPAR;
        }
    }
    if (settings.hardwareFlow) {
        t.c_cflag |= CRTSCTS;
    }
    return Set(deviceFd, t);
}

}  // namespace kestrine::driver

namespace kestrine::driver {
void DiscardDeviceOutput(int deviceFd) {
    // Flushes only the output queue; bytes already received from the device stay.
    ioctl(deviceFd, TCFLSH, TCOFLUSH);
}
}  // namespace kestrine::driver
