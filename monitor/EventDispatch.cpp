/*
 * Turns the monitor's decoded records into log lines and alerts. DispatchMonitorEvent decodes a
 * record and writes one log line per event type. Port data goes through MarkLineBreaks, which
 * escapes control bytes as \xNN and puts a tab after each line break. A refused number either
 * raises the blocked alert or, when it carries a refusal time, is logged with a locale-formatted
 * date and only counted on the alert.
 */
#include "monitor/EventDispatch.h"

#include <cstdio>
#include <ctime>

#include "log/LogOwner.h"
#include "monitor/MonitorContract.h"
#include "numbers/TextEncoding.h"
#include "platform/LocaleTime.h"

namespace kestrine::monitor {

// Codes 0, 1 and 2 have names; any other code gives the "Unknown" text.
std::string StopBitsName(std::uint8_t code) {
    switch (code) {
        case 0:
            return "1 stop bit";
        case 1:
            return "1.5 Stop bits";
        case 2:
            return "2 stop bits";
        default:
            return "Unknown stop bit(s)";
    }
}

// Codes 0 to 4 have names; any other code gives "Undefined", which the caller follows with "
// parity".
std::string ParityName(std::uint8_t code) {
    switch (code) {
        case 0:
            return "No";
        case 1:
            return "Odd";
        case 2:
            return "Even";
        case 3:
            return "Mark";
        case 4:
            return "Space";
        default:
            return "Undefined";
    }
}

namespace {

// Each byte becomes four characters in upper-case hex, so 0x1B gives "\x1B"; the five-byte buffer
// holds those four and the terminator.
void Escape(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
        out += hex;
    }
}

}  // namespace

// Printable bytes and tabs are copied unchanged. A tab is appended after each line break (CR, CR
// LF, LF, VT, FF, U+0085, U+2028, U+2029), so "a\r\nb" becomes "a\r\n\tb".
std::string MarkLineBreaks(std::string_view data) {
    std::string marked;
    marked.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        const auto u = static_cast<unsigned char>(c);
        bool lineBreak = false;
        if (c == '\r') {
            marked += c;
            // A CR followed by LF counts as one break, so only one tab follows the pair.
            if (i + 1 < data.size() && data[i + 1] == '\n') {
                marked += data[++i];
            }
            lineBreak = true;
        } else if (c == '\n' || c == '\v' || c == '\f') {
            marked += c;
            lineBreak = true;
        } else if (data.substr(i, 2) == "\xC2\x85" || data.substr(i, 3) == "\xE2\x80\xA8" ||
                   data.substr(i, 3) == "\xE2\x80\xA9") {
            // Only U+0085 begins with 0xC2 and is two bytes long; the two separators are three
            // bytes.
            const std::size_t length = data[i] == '\xC2' ? 2 : 3;
            marked += data.substr(i, length);
            i += length - 1;
            lineBreak = true;
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
            Escape(marked, data.substr(i, 1));  // ESC, FS, GS, RS, NUL, ...
        } else if (u >= 0x80) {
            // Whole UTF-8 characters pass, but not the C1 controls (U+0080..U+009F), nor a
            // C1 byte of its own, which a terminal may take for a control.
            const std::size_t length = numbers::Utf8SequenceLength(data.substr(i));
            // A two-byte sequence from C2 80 to C2 9F encodes a C1 control, so both bytes are
            // escaped: C2 9B gives "\xC2\x9B".
            const bool c1 =
                length == 2 && u == 0xC2 && static_cast<unsigned char>(data[i + 1]) <= 0x9F;
            // With no sequence length, a byte from 0x80 to 0x9F is escaped, while a byte from 0xA0
            // up is copied as it stands.
            if (length == 0 && u <= 0x9F) {
                Escape(marked, data.substr(i, 1));
            } else if (c1) {
                Escape(marked, data.substr(i, 2));
                ++i;
            } else if (length == 0) {
                marked += c;
            } else {
                marked += data.substr(i, length);
                i += length - 1;
            }
        } else {
            marked += c;
        }
        if (lineBreak) {
            marked += '\t';
        }
    }
    return marked;
}

// Picks the wording by count: 1 gives "1 number was…", 3 gives "3 numbers were…".
std::string RefusedWhileAwayNotice(std::size_t count) {
    return count == 1 ? "1 number was refused while Kestrine was not running; see the log"
                      : std::to_string(count) +
                            " numbers were refused while Kestrine was not running; see the log";
}

// The number goes through MarkLineBreaks, so its control bytes show escaped. A time of 0 or less,
// or one localtime cannot place, reads "at an unknown time".
std::string RefusedWhileAwayLine(std::string_view number, std::int64_t time) {
    const auto at = platform::LocaleTime().At(time);
    const std::string when = at ? "on " + at->date + " at " + at->time : "at an unknown time";
    return MarkLineBreaks(number) + " was refused " + when +
           " while Kestrine was not running (the driver kept it)";
}

// A record that does not decode is dropped without a log line, and event types not listed here are
// ignored.
void DispatchMonitorEvent(std::span<const std::uint8_t> record, log::LogOwner& log,
                          BlockedAlert& alert) {
    const auto event = DecodeMonitorEvent(record);
    if (!event) {
        return;
    }
    switch (event->type) {
        case PortOpened:
            log.LogLine("Port Opened");
            break;
        case PortRead:
            log.LogFormat("READ: %s", {MarkLineBreaks(event->data)});
            break;
        case PortWrite:
            log.LogFormat("WRITE: %s", {MarkLineBreaks(event->data)});
            break;
        case PortClosed:
            log.LogLine("Port Closed");
            break;
        case PortFlushed:
            log.LogLine("Port Flushed");
            break;
        case BaudRateSet:
            log.LogFormat("Baud rate set to %d", {std::int64_t{event->baudRate}});
            break;
        case LineControlSet:
            log.LogFormat("StopBits: %s, Parity: %s parity, WordLength: %d",
                          {StopBitsName(event->stopBits), ParityName(event->parity),
                           std::int64_t{event->wordLength}});
            break;
        case NumberBlocked:
            // A refusal with a recorded time is logged and counted, but raises no alert and logs
            // no dialled-by line.
            if (event->refusedAt) {
                log.LogLine(RefusedWhileAwayLine(event->data, *event->refusedAt));
                alert.NoteRefusedWhileAway();
                break;
            }
            log.LogFormat("%s blocked", {MarkLineBreaks(event->data)});
            log.LogLine(DialledByLine(event->dialFacts));
            alert.ShowBlockedAlert(event->data, DialledBySummary(event->dialFacts));
            break;
        case EventsDropped:
            log.LogLine(std::to_string(event->dropped) +
                        " port events were not recorded: the driver's queue was full");
            break;
        default:
            break;
    }
}

}  // namespace kestrine::monitor
