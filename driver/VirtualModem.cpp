/*
 * Emulates a Hayes-style modem with some 27.005/27.007 mobile commands: Input takes the program's
 * bytes, Tick advances time, and both return what the modem sends back. Each byte goes to the SMS
 * text after a '> ' prompt (MessageInput), to call data while online, or to the command line,
 * which the S3 character hands to Execute. Execute parses the line and dispatches each command,
 * passing dials to Dial and '+' commands to Mobile. Numbers dialled, messages sent and service
 * codes are appended to calls_. Dial ends and escapes complete only in Tick, so callers must call
 * it by NextDeadline.
 */
#include "driver/VirtualModem.h"

#include "driver/DialJudge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/AllowList.h"
#include "driver/AtCommand.h"
#include "driver/DialJudge.h"
#include "driver/SmsPdu.h"

namespace kestrine::driver {

namespace {
constexpr const char* kConnect = "CONNECT 33600";
// The longest command line kept. Further characters set overflow_, and the whole line then answers
// ERROR.
constexpr std::size_t kMaxLine = 255;

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char kCtrlZ = '\x1A';
constexpr char kEscape = '\x1B';
constexpr const char* kNetworkReply = "+CUSD: 0,\"Kestrine virtual network: no offers today\",15";

// A dial string that starts with '*' or '#' and ends with '#', such as "*100#", goes to the
// network as a code, not as a call.
bool IsServiceCode(const std::string& number) {
    return number.size() >= 2 && (number.front() == '*' || number.front() == '#') &&
           number.back() == '#';
}

// "CMGS="0123",145" as its name and its arguments, without quotes; `quoted` for the first.
struct Arguments {
    std::string name;
    bool assign = false;
    bool query = false;
    std::vector<std::string> values;
    bool quoted = false;
};

// The name is upper-cased up to '=' or '?'. After '=', values split on commas outside quotes, and
// the quotes are dropped. The last value is always pushed, so "X=" yields one empty value, and
// v[0] exists whenever assign is set.
Arguments Split(const std::string& text) {
    Arguments args;
    std::size_t i = 0;
    while (i < text.size() && text[i] != '=' && text[i] != '?') {
        args.name.push_back(Upper(text[i++]));
    }
    args.query = i < text.size() && text[i] == '?';
    if (i >= text.size() || text[i] != '=') {
        return args;
    }
    args.assign = true;
    std::string value;
    bool inQuotes = false;
    for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
            inQuotes = !inQuotes;
            // quoted can only be set while no comma has been passed, so it marks the first value
            // alone.
            args.quoted = args.quoted || args.values.empty();
        } else if (text[i] == ',' && !inQuotes) {
            args.values.push_back(std::exchange(value, {}));
        } else {
            value.push_back(text[i]);
        }
    }
    args.values.push_back(value);
    return args;
}

// Fewer than seven digits, so std::stoi on such text cannot overflow an int.
bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 7 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Factory defaults: S2 is '+', S3 is CR, S4 is LF and S5 is backspace. The other listed registers
// take fixed values, and the rest are zero. With keepsCallOnDtr the factory DTR setting is 0, so
// HangUp ignores DTR.
VirtualModem::VirtualModem(Options options) : options_(options) {
    std::memset(factory_.registers, 0, sizeof factory_.registers);
    factory_.registers[2] = '+';
    factory_.registers[3] = '\r';
    factory_.registers[4] = '\n';
    factory_.registers[5] = '\b';
    factory_.registers[6] = 2;
    factory_.registers[7] = 50;
    factory_.registers[8] = 2;
    factory_.registers[10] = 14;
    factory_.registers[12] = 50;
    factory_.echo = true;
    factory_.verbose = true;
    factory_.quiet = false;
    factory_.dtr = options_.keepsCallOnDtr ? 0 : 2;
    dtr_ = factory_.dtr;
    std::memcpy(registers_, factory_.registers, sizeof registers_);
}

VirtualModem::Profile VirtualModem::Current() const {
    Profile profile;
    std::memcpy(profile.registers, registers_, sizeof registers_);
    profile.echo = echo_;
    profile.verbose = verbose_;
    profile.quiet = quiet_;
    profile.dtr = dtr_;
    return profile;
}

void VirtualModem::Restore(const Profile& profile) {
    // S2, S3 and S5 are saved before the copy. With resetsKeepFraming, &F and Z then leave the
    // escape, line-end and backspace characters as the program set them.
    const unsigned char kept[] = {registers_[2], registers_[3], registers_[5]};
    std::memcpy(registers_, profile.registers, sizeof registers_);
    if (options_.resetsKeepFraming) {
        registers_[2] = kept[0];
        registers_[3] = kept[1];
        registers_[5] = kept[2];
    }
    echo_ = profile.echo;
    verbose_ = profile.verbose;
    quiet_ = profile.quiet;
    dtr_ = profile.dtr;
}

// The earlier of the escape guard and the dial end, or nullopt when neither is pending.
std::optional<VirtualModem::Clock::time_point> VirtualModem::NextDeadline() const {
    if (escapeAt_ && dialEnd_) {
        return std::min(*escapeAt_, *dialEnd_);
    }
    return escapeAt_ ? escapeAt_ : dialEnd_;
}

// Quiet mode drops every result code. Verbose mode wraps the word in S3 and S4; numeric mode sends
// the number and S3 only, such as "0\r" for OK.
std::string VirtualModem::Result(const char* verbose, int numeric) const {
    if (quiet_) {
        return {};
    }
    const char cr = static_cast<char>(registers_[3]);
    const char lf = static_cast<char>(registers_[4]);
    if (verbose_) {
        return std::string{cr, lf} + verbose + std::string{cr, lf};
    }
    return std::to_string(numeric) + cr;
}

std::string VirtualModem::Info(const std::string& text) const {
    const std::string end{static_cast<char>(registers_[3]), static_cast<char>(registers_[4])};
    return end + text + end;
}

std::string VirtualModem::Prompt() const {
    return std::string{static_cast<char>(registers_[3]), static_cast<char>(registers_[4])} + "> ";
}

// nullopt means the command was taken with nothing to say, so Execute goes on with the rest of the
// line. Any answer ends the line.
std::optional<std::string> VirtualModem::Mobile(const std::string& command) {
    if (options_.landline) {
        return Result("ERROR", 4);
    }
    const Arguments args = Split(command);
    const auto& v = args.values;
    const auto error = [&] {
        // With CMEE 0 an error is the plain ERROR result. Otherwise it is the +CMS ERROR line,
        // with no final result after it.
        return cmee_ == 0 ? Result("ERROR", 4) : Info("+CMS ERROR: " + std::string("500"));
    };
    if (args.name == "CMGF" || args.name == "CMEE") {
        int& setting = args.name == "CMGF" ? cmgf_ : cmee_;
        if (args.query) {
            return Info("+" + args.name + ": " + std::to_string(setting)) + Result("OK", 0);
        }
        // A value left out keeps the setting (27.007).
        const int limit = args.name == "CMGF" ? 1 : 2;
        // A non-numeric value, or one over the limit such as CMGF=2 or CMEE=3, fails. "CMGF="
        // keeps the current value.
        if (args.assign && !v[0].empty() && (!IsNumber(v[0]) || std::stoi(v[0]) > limit)) {
            return Result("ERROR", 4);
        }
        if (args.assign && !v[0].empty()) {
            setting = std::stoi(v[0]);
        }
    } else if (args.name == "CSCA") {
        if (args.query) {
            return Info("+CSCA: \"" + centre_ + "\",145") + Result("OK", 0);
        }
        if (args.assign) {
            centre_ = v[0];
        }
    } else if ((args.name == "CMGS" || args.name == "CMGW") && args.assign) {
        // Text mode names the destination (quoted; a lenient modem takes it bare too), PDU
        // mode gives the message's length. Either way the text follows the "> " prompt.
        message_ = {};
        // PDU mode applies when CMGF is 0. Its argument is the PDU length, which must be bare
        // digits without quotes.
        message_.pdu = cmgf_ == 0;
        if (message_.pdu) {
            if (!IsNumber(v[0]) || args.quoted) {
                return error();
            }
            message_.length = std::stoi(v[0]);
        } else {
            if (!args.quoted && !options_.lenient && args.name == "CMGS") {
                return error();
            }
            message_.to = v[0];
        }
        // From here on, Input passes every byte to MessageInput until Ctrl-Z or Escape.
        taking_ = args.name == "CMGS" ? Taking::Send : Taking::Write;
        return Prompt();
    } else if (args.name == "CMSS" && args.assign) {
        const auto stored =
            IsNumber(v[0]) ? storedMessages_.find(std::stoi(v[0])) : storedMessages_.end();
        if (stored == storedMessages_.end()) {
            return cmee_ == 0 ? Result("ERROR", 4) : Info("+CMS ERROR: 321");
        }
        // Resends a message that CMGW stored; a second argument overrides its stored destination.
        // It is recorded as a message, not a dialled line.
        calls_.push_back({v.size() > 1 ? v[1] : stored->second.to, false, Dialled::Kind::Message});
        // The reference is pre-incremented and wraps at 256, so the first message reports 1 and
        // the 256th reports 0.
        return Info("+CMSS: " + std::to_string(++reference_ % 256)) + Result("OK", 0);
    } else if (args.name == "CGDATA" && !args.query) {
        // 27.007's data session to the operator: CONNECT, and OK in command state once the
        // program's layer-2 protocol has ended it (EndPacketSession). PPP is the one layer 2
        // it knows.
        if (!v.empty() && !v[0].empty() && v[0] != "PPP") {
            return Result("ERROR", 4);
        }
        // Input treats the following bytes as call data until EndPacketSession, an escape or
        // HangUp.
        callUp_ = true;
        online_ = true;
        packetSession_ = true;
        return Result("CONNECT", 1);
    } else if (args.name == "CHUP" && !args.assign && !args.query) {
        // 27.007's hang-up of a voice call, or one held after ';'.
        prefix_.clear();
        callUp_ = false;
    } else if (args.name == "CUSD" && args.assign && v.size() > 1) {
        // The second argument is the code sent. The network's reply follows the final OK as an
        // unsolicited line.
        calls_.push_back({v[1], false, Dialled::Kind::Code});
        return Result("OK", 0) + Info(kNetworkReply);
    }
    return std::nullopt;
}

std::string VirtualModem::MessageInput(char c) {
    std::string out;
    // Ctrl-Z and Escape are never echoed; other bytes are echoed while E is on.
    if (echo_ && c != kCtrlZ && c != kEscape) {
        out.push_back(c);
    }
    if (c == kEscape) {
        taking_ = Taking::None;
        return out + Result("OK", 0);
    }
    // A carriage return enters the text as a newline and brings a new prompt.
    if (c == '\r') {
        message_.text.push_back('\n');
        return out + Prompt();
    }
    if (c != kCtrlZ) {
        // Text past 2048 characters is dropped without notice, and the message still goes out on
        // Ctrl-Z.
        if (message_.text.size() < 2048) {
            message_.text.push_back(c);
        }
        return out;
    }
    // Collection ends here whether or not the PDU can be read.
    const Taking taking = std::exchange(taking_, Taking::None);
    if (message_.pdu) {
        // In PDU mode the text is the hex, and the destination is the first reading
        // SubmitDestinations returns. An unreadable PDU answers +CMS ERROR 304 or ERROR, and no
        // call is recorded.
        const auto destinations = SubmitDestinations(message_.text, message_.length);
        if (destinations.empty()) {
            return out + (cmee_ == 0 ? Result("ERROR", 4) : Info("+CMS ERROR: 304"));
        }
        message_.to = destinations.front();
    }
    if (taking == Taking::Write) {
        // Indexes continue from the highest stored one, starting at 1.
        const int index = storedMessages_.empty() ? 1 : storedMessages_.rbegin()->first + 1;
        storedMessages_[index] = message_;
        return out + Info("+CMGW: " + std::to_string(index)) + Result("OK", 0);
    }
    calls_.push_back({message_.to, false, Dialled::Kind::Message});
    return out + Info("+CMGS: " + std::to_string(++reference_ % 256)) + Result("OK", 0);
}

std::optional<std::string> VirtualModem::Dial(const std::string& value, bool continued,
                                              Clock::time_point now) {
    std::string digits;
    // Builds the digits. L inserts the last number, S or S=n inserts a stored number, and '>' is
    // refused. Every other character goes through NormaliseNumber.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = Upper(value[i]);
        if (c == 'L') {
            digits += lastNumber_;
        } else if (c == 'S') {
            std::size_t j = i + 1;
            if (j < value.size() && value[j] == '=') {
                ++j;
            }
            const std::size_t start = j;
            // At most three digits are read. For example, "S=12" reads slot 12 and "S" alone reads
            // slot 0; i then moves to the last character consumed.
            while (j < value.size() && value[j] >= '0' && value[j] <= '9' && j - start < 3) {
                ++j;
            }
            const int slot = j > start ? std::stoi(value.substr(start, j - start)) : 0;
            const auto stored = numbers_.find(slot);
            if (stored == numbers_.end()) {
                return Result("ERROR", 4);
            }
            digits += NormaliseNumber(stored->second);
            i = j - 1;
        } else if (c == '>') {
            return Result("ERROR", 4);  // no phonebook here
        } else {
            digits += NormaliseNumber(std::string_view(&c, 1));
        }
    }
    // Service codes go to the network, except a packet-data code dialled alone as a fresh, final
    // dial, which is placed as a call.
    if (IsServiceCode(digits) && !(IsPacketDataCall(digits) && !continued && prefix_.empty())) {
        calls_.push_back({digits, false, Dialled::Kind::Code});  // to the network, not a line
        return Result("OK", 0) + Info(kNetworkReply);
    }
    // A continued dial is kept in prefix_ and joined to the next one. Each part is still recorded
    // in calls_.
    const std::string number = prefix_ + digits;
    calls_.push_back({number, continued});
    callUp_ = true;
    if (continued) {
        prefix_ = number;
        // nullopt lets Execute run the rest of the line after a continued dial.
        return std::nullopt;
    }
    // With redialsLastDialOnly, L later repeats only this dial's digits, not the joined prefix.
    lastNumber_ = options_.redialsLastDialOnly ? digits : number;
    prefix_.clear();
    if (options_.dialTime > Clock::duration::zero()) {
        dialEnd_ = now + options_.dialTime;
        // The empty answer means the result comes later, from Tick at dialEnd_, or as NO CARRIER
        // from Input if a byte arrives first.
        return std::string();
    }
    dialEnd_ = now;
    // With no dial time, the dial completes at once through Tick.
    return Tick(now);
}

std::string VirtualModem::Execute(const std::string& line, Clock::time_point now) {
    // A line without an AT prefix gets no reply and does not replace the line that a repeat runs.
    const auto at = FindAtPrefix(line);
    if (at == std::string::npos) {
        return {};
    }
    lastLine_ = line;
    const AtLine parsed = ParseAtCommands(std::string_view(line).substr(at),
                                          options_.lenient ? Reading::Lenient : Reading::Strict);
    // An incomplete parse runs none of the line's commands.
    if (!parsed.complete) {
        return Result("ERROR", 4);
    }
    std::string text;  // information text before the final result
    const char cr = static_cast<char>(registers_[3]);
    const char lf = static_cast<char>(registers_[4]);
    // Commands run in order, and their information text gathers in text. A command with its own
    // final result returns at once, and the rest of the line is dropped.
    for (const auto& command : parsed.commands) {
        bool failed = false;
        switch (command.kind) {
            case AtCommand::Kind::Dial:
                if (auto answer = Dial(command.value, command.continued, now)) {
                    return text + *answer;
                }
                break;
            case AtCommand::Kind::Register:
                // Register numbers above 255 fail. A query answers three digits, such as 013 for
                // S3? at its default.
                if (command.number > 255) {
                    failed = true;
                } else if (command.query) {
                    char value[8];
                    std::snprintf(value, sizeof value, "%03u", registers_[command.number]);
                    text += std::string{cr, lf} + value + std::string{cr, lf};
                } else if (command.assign) {
                    const int value = std::stoi(command.value);
                    // With keepsEscape, an escape character above 127 is refused; Input never
                    // matches an S2 of 128 or more.
                    if (value > 255 || (options_.keepsEscape && command.number == 2 && value > 127)) {
                        failed = true;
                    } else {
                        registers_[command.number] = static_cast<unsigned char>(value);
                    }
                }
                break;
            case AtCommand::Kind::StoreNumber:
                // Negative slot numbers are stored as slot 0.
                numbers_[std::max(command.number, 0)] = command.value;
                break;
            case AtCommand::Kind::Extended:
                if (command.prefix == '+') {
                    if (auto answer = Mobile(command.value)) {
                        return text + *answer;
                    }
                }
                break;
            case AtCommand::Kind::Prefixed:
                if (command.prefix == '&' && command.letter == 'F') {
                    Restore(factory_);
                } else if (command.prefix == '&' && command.letter == 'W') {
                    stored_ = Current();
                } else if (command.prefix == '&' && command.letter == 'D') {
                    // &D takes 0 to 3. With keepsCallOnDtr it is refused, so DTR stays ignored.
                    if (options_.keepsCallOnDtr || command.query || command.number > 3) {
                        failed = true;
                    } else {
                        dtr_ = std::max(command.number, 0);
                    }
                }
                break;
            case AtCommand::Kind::Basic: {
                // Only a positive number turns E, V or Q on.
                const bool on = command.number > 0;
                switch (command.letter) {
                    case 'E':
                        echo_ = on;
                        break;
                    case 'V':
                        verbose_ = on;
                        break;
                    case 'Q':
                        quiet_ = on;
                        break;
                    case 'Z':
                        // Z restores the &W profile if one was stored, otherwise the factory one,
                        // and drops any call.
                        Restore(stored_ ? *stored_ : factory_);
                        callUp_ = false;
                        prefix_.clear();
                        break;
                    case 'H':
                        prefix_.clear();
                        // H answers NO CARRIER only when a call was up; otherwise the line goes
                        // on.
                        if (callUp_) {
                            callUp_ = false;
                            return text + Result("NO CARRIER", 3);
                        }
                        break;
                    case 'I':
                        text +=
                            std::string{cr, lf} + "Kestrine virtual modem" + std::string{cr, lf};
                        break;
                    // O returns to a call left by an escape. Without a call it answers NO CARRIER.
                    case 'O':
                        if (!callUp_) {
                            return text + Result("NO CARRIER", 3);
                        }
                        online_ = true;
                        return text + Result(kConnect, 1);
                    case 'A':
                        return text + Result("NO CARRIER", 3);  // nobody is calling
                    case 'B':
                    // These letters are accepted and have no effect.
                    case 'C':
                    case 'L':
                    case 'M':
                    case 'N':
                    case 'P':
                    case 'T':
                    case 'W':
                    case 'X':
                    case 'Y':
                    case 'F':
                    case 'K':
                    case 'R':
                        break;
                    default:
                        failed = true;
                        break;
                }
                break;
            }
        }
        // In lenient mode a failed command is skipped, and the line still ends in OK.
        if (failed && !options_.lenient) {
            return text + Result("ERROR", 4);
        }
    }
    return text + Result("OK", 0);
}

std::string VirtualModem::Input(std::string_view bytes, Clock::time_point now) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Commands are read in 7 bits (the 8th may be a parity bit); a call's data in 8.
        const char c = online_ ? bytes[i] : static_cast<char>(bytes[i] & 0x7f);
        if (taking_ != Taking::None) {
            out += MessageInput(c);
            continue;
        }
        if (dialEnd_) {
            // Any key ends a dial in progress; the key itself is gone.
            dialEnd_.reset();
            callUp_ = false;
            out += Result("NO CARRIER", 3);
            continue;
        }
        // Online, each byte is echoed back as data. Three S2 characters in a row, the first after
        // at least Guard() of silence, start a second guard period. Any other byte cancels it, and
        // Tick leaves data mode only when that guard ends quietly.
        if (online_) {
            out.push_back(c);  // the far end echoes
            if (c == static_cast<char>(registers_[2]) && registers_[2] < 128 &&
                (pluses_ > 0 || now - lastByte_ >= Guard())) {
                if (++pluses_ == 3) {
                    escapeAt_ = now + Guard();
                }
            } else {
                pluses_ = 0;
                escapeAt_.reset();
            }
            lastByte_ = now;
            continue;
        }
        if (echo_) {
            out.push_back(c);
        }
        // S3 ends the line. A line that overflowed answers ERROR instead of running.
        if (c == static_cast<char>(registers_[3])) {
            const std::string line = std::move(line_);
            line_.clear();
            if (std::exchange(overflow_, false)) {
                out += Result("ERROR", 4);  // too long to run, and never run cut short
            } else {
                out += Execute(line, now);
            }
            continue;
        }
        // S5 deletes the last character kept; its echo has already been sent.
        if (c == static_cast<char>(registers_[5])) {
            if (!line_.empty()) {
                line_.pop_back();
            }
            continue;
        }
        // A leading LF or NUL, such as the LF that follows a CR, is skipped.
        if (line_.empty() && (c == '\n' || c == '\0')) {
            continue;
        }
        if (line_.size() >= kMaxLine) {
            overflow_ = true;
            continue;
        }
        line_.push_back(c);
        // When FindRepeat finds a repeat in the line on its '/', the last executed line runs again
        // without waiting for S3.
        if (c == '/' && !overflow_ && FindRepeat(line_) != std::string::npos) {
            line_.clear();
            out += Execute(lastLine_, now);
        }
    }
    return out;
}

std::string VirtualModem::Tick(Clock::time_point now) {
    std::string out;
    // A finished dial connects, or answers BUSY and drops the call when the busy option is set.
    if (dialEnd_ && now >= *dialEnd_) {
        dialEnd_.reset();
        if (options_.busy) {
            callUp_ = false;
            out += Result("BUSY", 7);
        } else {
            online_ = true;
            out += Result(kConnect, 1);
        }
    }
    // The guard passed with no data, so the modem returns to command state with the call still up,
    // and O can resume it.
    if (escapeAt_ && now >= *escapeAt_) {
        escapeAt_.reset();
        pluses_ = 0;
        online_ = false;
        out += Result("OK", 0);
    }
    return out;
}

std::string VirtualModem::EndPacketSession() {
    // Only a +CGDATA session that is still online ends here; after an escape this returns nothing.
    if (!packetSession_ || !online_) {
        return {};
    }
    packetSession_ = false;
    callUp_ = false;
    online_ = false;
    return Result("OK", 0);
}

std::string VirtualModem::MessageArrives(std::string_view text) {
    // Nothing is shown while online or on a landline modem.
    if (options_.landline || online_) {
        return {};
    }
    const std::string end{static_cast<char>(registers_[3]), static_cast<char>(registers_[4])};
    // Text mode shows a +CMT header line and the text. PDU mode shows the bytes as upper-case hex,
    // after a header giving their count.
    if (cmgf_ == 1) {
        const std::string header = "+CMT: \"+447700900888\",,\"26/12/12,12:00:00+00\"";
        return Info(header) + std::string(text) + end;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : text) {
        hex += kHex[(static_cast<unsigned char>(c) >> 4) & 15];
        hex += kHex[static_cast<unsigned char>(c) & 15];
    }
    return Info("+CMT: ," + std::to_string(text.size())) + hex + end;
}

std::string VirtualModem::HangUp(bool report) {
    // Only &D2 or higher makes a DTR drop end the call.
    if (dtr_ < 2) {
        return {};  // the modem does not look at DTR
    }
    const bool wasUp = callUp_;
    callUp_ = false;
    online_ = false;
    packetSession_ = false;
    pluses_ = 0;
    escapeAt_.reset();
    dialEnd_.reset();
    prefix_.clear();
    line_.clear();
    overflow_ = false;
    taking_ = Taking::None;
    // NO CARRIER is returned only when a call was up and the caller asked for a report.
    return wasUp && report ? Result("NO CARRIER", 3) : std::string();
}

}  // namespace kestrine::driver
