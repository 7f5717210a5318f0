#include "driver/DialJudge.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "driver/SmsPdu.h"

namespace kestrine::driver {

namespace {

using at::IsDigit;
using at::IsLetter;
using at::Upper;

bool IsNameChar(char c) {
    c = Upper(c);
    return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '!' || c == '%' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
}
// What an unquoted argument may hold: numbers, hexadecimal, names and ranges. Anything else
// (another command's letters glued to a value are letters too, but a modem reads an extended
// command up to ';' or the line's end, and our lines end after each command) is refused.
// No D: a modem that reads a value only as far as it understands it and goes on with the rest
// as commands ("+CUSD=1TD10" places a call at a modem nobody here wrote) must never find one.
bool IsBareArgumentChar(char c) {
    return (std::isalnum(static_cast<unsigned char>(c)) != 0 && c != 'D' && c != 'd') ||
           c == '.' || c == '+' || c == '-' || c == ':' || c == '/' || c == '*' || c == '#' ||
           c == '(' || c == ')';
}

// A name with a D in it is sent only when it is a standard one (below): a modem that finds
// commands by their first letters reads "+GCAPD0907" as +GCAP, then a dial, and even "+CMGSD"
// as +CMGS, then a dial of nothing that takes the line. No standard name begins with another
// that a D follows.
bool NameMayHoldD(const std::string& name) {
    static const char* const kStandard[] = {
        "CGDCONT", "CGDSCONT", "CGDATA",  "CGDEL",     "CGCMOD",     "CGCONTRDP", "CGSCONTRDP",
        "CGTFTRDP", "CGEQOSRDP", "CMGD",   "CUSD",      "CDU",        "CDV",       "CDIP",
        "CDIS",     "CSDH",      "CSDF",   "CRTDCP",    "CSODCP",     "CIND",      "CHLD",
        "CMOD",     "CVMOD",     "CEDRXS", "CEDRXRDP",  "CUAD",       "CDEFMP",    "CNMPSD",
        "CIREPD",   "CCID",      "VTD",    "DR",        "DS",         "DS44",      "CGPADDR",
        "CEMODE",   "CPWD",      "CALD",
        // Makers' own under '+', as modem managers and set-up scripts send them.
        "UCGDFLT", "UDCONF", "QIDEACT", "QNETDEVCTL", "XDATACHANNEL", "ZCDRUN", "UPSD", "UPSDA",
        "XDNS", "QIDNSCFG", "CDNSCFG", "CBAND", "CBANDCFG", "UBANDSEL", "UBANDMASK", "QCCID",
        "ICCID", "QINDCFG", "CIPMODE", "CIPHEAD"};
    for (const char* known : kStandard) {
        if (name == known) {
            return true;
        }
    }
    return name.find('D') == std::string::npos;
}

int SmallNumber(std::string_view text) {
    if (text.empty() || text.size() > 6) {
        return -1;
    }
    int value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

Verdict Forward(std::string canonical, Effect effect = Effect::None) {
    Verdict v;
    v.kind = Verdict::Kind::Forward;
    v.effect = effect;
    v.canonical = std::move(canonical);
    return v;
}
Verdict LocalCommand() {
    Verdict v;
    v.kind = Verdict::Kind::Local;
    v.effect = Effect::Local;
    return v;
}
Verdict Error() {
    return Verdict{};
}
// Every refusal is reported, with no number where the command names none.
Verdict Refuse(Verdict::Answer answer, int code, std::string number) {
    Verdict v;
    v.kind = Verdict::Kind::Refuse;
    v.answer = answer;
    v.code = code;
    v.number = std::move(number);
    return v;
}

std::string Arguments(const ExtendedArgs& args) {
    std::string out;
    for (std::size_t i = 0; i < args.values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += args.quoted[i] ? "\"" + args.values[i] + "\"" : args.values[i];
    }
    return out;
}

std::string CanonicalExtended(char prefix, const ExtendedArgs& args) {
    std::string out(1, prefix);
    out += args.name;
    if (args.assign && args.query) {
        out += "=?";
    } else if (args.query) {
        out += '?';
    } else if (args.assign) {
        out += '=' + Arguments(args);
    }
    return out;
}

// A text in the modem's character set, as digits a number is made of; nullopt where it cannot
// be read (a set whose bytes this side does not decode).
std::optional<std::string> Decode(const std::string& text, const std::string& charset) {
    if (charset.empty() || charset == "GSM" || charset == "IRA" || charset == "8859-1" ||
        charset == "UTF-8" || charset == "PCCP437") {
        return text;
    }
    if (charset == "UCS2") {
        if (text.size() % 4 != 0) {
            return std::nullopt;
        }
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += 4) {
            unsigned value = 0;
            for (std::size_t j = i; j < i + 4; ++j) {
                const char c = Upper(text[j]);
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    return std::nullopt;
                }
                value = value * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : c - 'A' + 10);
            }
            if (value >= 0x80) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(value));
        }
        return out;
    }
    return std::nullopt;
}

// The dial digits of a number in a string, read strictly: dial digits, a '+' before them, and
// the blanks, dashes, dots and brackets people group digits with (dropped), nothing else. What
// a modem or the network might make of any other character (a pause, a URI's parameters or
// host, V.250's "\hh" escape in a string) is no number this side can judge: nullopt, as for a
// text in a character set this side does not decode.
std::optional<std::string> StrictDigits(const std::string& text, const ModemRecord& modem) {
    const auto decoded = Decode(text, modem.charset);
    if (!decoded) {
        return std::nullopt;
    }
    std::string digits;
    for (const char c : *decoded) {
        if (c == ' ' || c == '-' || c == '.' || c == '(' || c == ')') {
            continue;
        }
        if (NormaliseNumber(std::string_view(&c, 1)).empty() || (c == '+' && !digits.empty())) {
            return std::nullopt;
        }
        digits.push_back(Upper(c));
    }
    return digits;
}

// A number given to a network command, as the network gets it: its dial digits, with '+'
// before them where its type of address (27.005/27.007: 129 unknown, 161 national, 145
// international) says it is international. nullopt where it cannot be read, or where the type
// makes it something else (network-specific, abbreviated, alphanumeric).
std::optional<std::string> NetworkNumber(const std::string& text, const ModemRecord& modem,
                                         const std::string& type = {}) {
    auto digits = StrictDigits(text, modem);
    if (!digits) {
        return std::nullopt;
    }
    if (!type.empty()) {
        const auto international = DialledInternational(SmallNumber(type));
        if (!international) {
            return std::nullopt;
        }
        if (*international && digits->rfind('+', 0) != 0) {
            digits->insert(0, 1, '+');
        }
    }
    return digits;
}

// A refused number as the report names it: its dial digits where it can be read.
std::string Reported(const std::string& text, const ModemRecord& modem,
                     const std::string& type = {}) {
    const auto number = NetworkNumber(text, modem, type);
    return number && !number->empty() ? *number : text;
}

// Digits as the modem reads a string in its character set.
std::string Encoded(const std::string& digits, const ModemRecord& modem) {
    if (modem.charset != "UCS2") {
        return digits;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : digits) {
        out += "00";
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 15];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// A restricted SIM access command (+CRSM, +CRLA) that only reads: READ BINARY, READ RECORD,
// GET RESPONSE, STATUS.
bool ReadsTheSim(const std::string& command) {
    const int value = SmallNumber(command);
    return value == 176 || value == 178 || value == 192 || value == 242;
}

// A string the modem decodes from hex in its character set (UCS2, HEX) that holds a control
// character: a line end the modem stores and may print back raw in another set.
bool HexHoldsControl(const std::string& text, const std::string& charset) {
    const std::size_t unit = charset == "UCS2" ? 4 : charset == "HEX" ? 2 : 0;
    if (unit == 0 || text.size() % unit != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += unit) {
        unsigned value = 0;
        for (std::size_t j = i; j < i + unit; ++j) {
            const char c = Upper(text[j]);
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return false;  // no hex: the modem takes no text from it
            }
            value = value * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : c - 'A' + 10);
        }
        if (value < 0x20) {
            return true;
        }
    }
    return false;
}

// The argument at `at`, or nothing.
std::string At(const ExtendedArgs& args, std::size_t at) {
    return at < args.values.size() ? args.values[at] : std::string();
}

// The number in argument `at` of `args` (its type of address at `typeAt`, where it has one),
// judged as the network reads it: nullopt where it is allowed, and then `args` holds the judged
// digits in its place, quoted, in the modem's character set (the modem gets the number that was
// judged and nothing else of the program's string); else the refused number as reported.
std::optional<std::string> RefusedNumber(ExtendedArgs& args, std::size_t at,
                                         std::optional<std::size_t> typeAt,
                                         const ModemRecord& modem, const AllowList& allowed) {
    const std::string text = At(args, at);
    const std::string type = typeAt ? At(args, *typeAt) : std::string();
    const auto number = NetworkNumber(text, modem, type);
    if (!number || !allowed.Allows(*number)) {
        return Reported(text, modem, type);
    }
    args.values[at] = Encoded(*StrictDigits(text, modem), modem);
    args.quoted[at] = true;
    return std::nullopt;
}

// A command that names a number in its argument `at`: refused unless it is allowed, and
// otherwise forwarded with the judged digits in its place (RefusedNumber).
Verdict NumberCommand(const ExtendedArgs& args, std::size_t at, std::optional<std::size_t> typeAt,
                      const ModemRecord& modem, const AllowList& allowed, Verdict::Answer answer,
                      int code, Effect effect = Effect::None) {
    ExtendedArgs out = args;
    if (const auto refused = RefusedNumber(out, at, typeAt, modem, allowed)) {
        return Refuse(answer, code, *refused);
    }
    return Forward(CanonicalExtended('+', out), effect);
}

// Commands that send calls on to a number: where the number and its type of address stand.
struct CallsForwarded {
    std::size_t number;
    std::size_t type;
};
std::optional<CallsForwarded> ForwardsCalls(const std::string& name) {
    if (name == "CTFR") {
        return CallsForwarded{0, 1};  // deflection
    }
    if (name == "CCFC") {
        return CallsForwarded{2, 3};
    }
    if (name == "CCFCU") {
        return CallsForwarded{4, 3};  // its type comes before the number
    }
    return std::nullopt;
}

// Where the modem holds a call already (';'), a new call must be allowed both as its
// continuation and as a call of its own (modems differ in what a dial after ';' does).
std::string WholeCall(const std::string& digits, const ModemRecord& modem) {
    return (modem.callPrefixed ? modem.callPrefix : std::string()) + digits;
}
bool CallAllowed(const std::string& digits, const ModemRecord& modem, const AllowList& allowed) {
    return allowed.Allows(WholeCall(digits, modem)) &&
           (!modem.callPrefixed || allowed.Allows(digits));
}

Verdict JudgeDial(const AtCommand& command, const ModemRecord& modem, const AllowList& allowed,
                  bool pulse) {
    const DialString dial = ReadDialString(command.value);
    if (dial.refuse) {
        return Refuse(Verdict::Answer::NoCarrier, 0, dial.refused);
    }
    if (modem.heldDial.size() + dial.canonical.size() > kMaxDialString) {
        return Error();  // longer than a modem's dial buffer may be
    }
    std::string canonical = dial.canonical;
    std::string digits = dial.digits;
    if (dial.redial) {
        if (modem.lastNumber.empty()) {
            return Refuse(Verdict::Answer::NoCarrier, 0, "L");
        }
        canonical = modem.lastNumber;
        digits = NormaliseNumber(canonical);
    } else if (dial.stored >= 0) {
        const auto it = modem.stored.find(dial.stored);
        if (it == modem.stored.end()) {
            return Refuse(Verdict::Answer::NoCarrier, 0, "S=" + std::to_string(dial.stored));
        }
        canonical = it->second;
        digits = NormaliseNumber(canonical);
    }
    if (digits.empty()) {
        return Refuse(Verdict::Answer::NoCarrier, 0, "ATD");
    }
    canonical = modem.heldDial + canonical;
    digits = NormaliseNumber(canonical);
    // Packet data is a mobile modem's: elsewhere *99# is a number like any other.
    if (modem.mobile && !command.continued && !modem.callPrefixed && IsPacketDataCall(digits)) {
        // Sent as its digits alone: a pause or a wait inside a packet-data dial means nothing,
        // and a modem may end the dial string at it.
        Verdict v = Forward("D" + digits, Effect::DataCall);
        v.number = digits;
        return v;
    }
    const std::string whole = WholeCall(digits, modem);
    const bool wholeAllowed = CallAllowed(digits, modem, allowed);
    if (!wholeAllowed && command.continued && !modem.mobile && !modem.callPrefixed &&
        allowed.LeadsToAllowed(whole) && DialsAsWritten(canonical, pulse)) {
        Verdict v = LocalCommand();
        v.effect = Effect::Dial;
        v.text = canonical;  // held until the dial that completes it
        v.number = whole;
        return v;
    }
    if (!wholeAllowed || !DialsAsWritten(canonical, pulse)) {
        return Refuse(Verdict::Answer::NoCarrier, 0, whole);
    }
    // A mobile modem ignores pauses and waits in a dial (27.007), or, as a phone does, calls
    // the digits before one and sends the rest as tones: it gets the dial digits alone.
    if (modem.mobile) {
        canonical = digits;
    }
    // Every dial says how it is dialled: the modem's own default never matters.
    const bool modeGiven = !canonical.empty() && (canonical[0] == 'T' || canonical[0] == 'P');
    const std::string mode = modeGiven ? "" : (pulse ? "P" : "T");
    Verdict v = Forward("D" + mode + canonical + (command.continued ? ";" : ""), Effect::Dial);
    v.number = whole;
    v.continued = command.continued;
    v.text = canonical;
    return v;
}

// +CGDATA, the one extended command whose CONNECT starts a call's data, goes in the form 27.007
// gives it and no other: the layer-2 protocol a quoted string of letters, digits, '-' and '_'
// ("M-RAW_IP"), each context a number. A modem that reads arguments its own way then finds no
// command in them: the independent modem reads "+CGDATA=O" as +CGDATA and O, answers the O with
// CONNECT and stays in command mode, where the blocker would have taken the program's bytes for
// the call's data.
Verdict PacketDataCall(const ExtendedArgs& args) {
    if (!args.assign) {
        return Forward("+CGDATA", Effect::DataCall);
    }
    const auto& v = args.values;
    std::string out = "+CGDATA=";
    for (const char c : v[0]) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return Error();
        }
    }
    if (!v[0].empty()) {
        out += '"' + v[0] + '"';
    }
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i].empty() || v[i].size() > 3 || args.quoted[i] ||
            !std::all_of(v[i].begin(), v[i].end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return Error();
        }
        out += ',' + v[i];
    }
    std::string layer2;
    for (const char c : v[0]) {
        layer2.push_back(Upper(c));
    }
    return Forward(out == "+CGDATA=" ? "+CGDATA" : out,
                   layer2.empty() || layer2 == "PPP" ? Effect::DataCall : Effect::RawDataCall);
}

Verdict JudgeExtended(const AtCommand& command, const ModemRecord& modem,
                      const AllowList& allowed) {
    const ExtendedArgs args = SplitExtended(command.value);
    // A name begins with a letter (V.250): anything else is no command a modem could read
    // alike, and a modem that skips what it does not know might find one further on.
    if (!args.wellFormed || args.name.empty() || args.name[0] < 'A' || args.name[0] > 'Z') {
        return Error();
    }
    for (std::size_t i = 0; i < args.values.size(); ++i) {
        if (args.quoted[i] && HexHoldsControl(args.values[i], modem.charset)) {
            return Error();  // no control character in a string, in any character set
        }
    }
    const std::string canonical = CanonicalExtended(command.prefix, args);
    if (command.prefix != '+') {
        // "^D0900": a modem that does not know the prefix and skips it would dial. The makers'
        // names that begin with D go on with a letter (^DHCP, ^DTMF, #DIALMODE).
        if (args.name[0] == 'D' && (args.name.size() < 2 || !IsLetter(args.name[1]))) {
            return Error();
        }
        return Forward(canonical, Effect::Unknown);
    }
    const auto& v = args.values;
    const auto& name = args.name;
    if (name.rfind("CDV", 0) != 0 && !NameMayHoldD(name)) {
        return Error();
    }
    const bool set = args.assign && !args.query;
    if (name == "CMEE") {
        return LocalCommand();
    }
    if (name == "CMGF" && set) {
        // The value is only what the program asked for: a modem may keep its format for an
        // empty one (27.007 keeps a setting whose value is left out) or take 0. The record
        // learns the format from the modem's answer to AT+CMGF? afterwards.
        Verdict out = Forward(canonical, Effect::MessageFormat);
        out.value = v.empty() || v[0].empty() ? -1 : SmallNumber(v[0]);
        if (out.value > 1 || (out.value < 0 && !(v.empty() || v[0].empty()))) {
            return Error();
        }
        return out;
    }
    if (name == "CSCS" && set) {
        Verdict out = Forward(canonical, Effect::Charset);
        for (const char c : v.empty() ? std::string() : v[0]) {
            out.text.push_back(Upper(c));
        }
        return out;
    }
    if (name == "CFUN" && set) {
        return Forward(canonical, Effect::Reset);
    }
    if (name == "CGDATA" && !args.query) {
        return PacketDataCall(args);
    }
    if (name == "CHUP") {
        // 27.007's hang-up, as 27.007 writes it (no '=', no '?'), on a modem that showed it
        // follows 27.007 (it answered AT+CMGF?). Any other form, or any other modem, may be
        // answered OK and keep the call: there it is a command like any other, and in online
        // command state ERROR, as such a modem says.
        const bool hangUp = modem.mobile && !args.assign && !args.query;
        return Forward(canonical, hangUp ? Effect::HangUp : Effect::None);
    }
    if ((name == "CMGS" || name == "CMGW" || name == "CMGC") &&
        (set || (name == "CMGW" && !args.assign && !args.query))) {
        Verdict out = Forward(canonical, Effect::Message);
        out.message = name == "CMGS"   ? MessageKind::Send
                      : name == "CMGW" ? MessageKind::Write
                                       : MessageKind::Command;
        return out;
    }
    if (name == "CMSS" && set) {
        // A stored message goes where it was written to, which this side cannot read: only an
        // explicit destination can be checked.
        if (v.size() < 2 || v[1].empty()) {
            return Refuse(Verdict::Answer::MessageError, 302, "");
        }
        return NumberCommand(args, 1, 2, modem, allowed, Verdict::Answer::MessageError, 302);
    }
    if (name == "CSCA" && set) {
        // The service centre every message goes through first: a number the modem reaches.
        return NumberCommand(args, 0, 1, modem, allowed, Verdict::Answer::MessageError, 302);
    }
    const bool simWrite = name == "CSIM" || name == "CGLA" ||
                          (name == "CRSM" && set && !ReadsTheSim(At(args, 0))) ||
                          (name == "CRLA" && set && !ReadsTheSim(At(args, 1)));
    if (simWrite) {
        // Writes to the SIM's files, where its service centre, phonebook and fixed numbers
        // are kept, directly or on a logical channel: only reads go, never a raw APDU.
        return Error();
    }
    if (name == "CPBW" && set) {
        // A phonebook entry's numbers are kept for the modem to dial, as &Zn='s: <number> and
        // <adnumber> must be allowed and go as judged; its SIP and tel URIs are not read here.
        if (!At(args, 9).empty() || !At(args, 10).empty()) {
            return Error();
        }
        ExtendedArgs out = args;
        for (const auto& [at, typeAt] : {std::pair<std::size_t, std::size_t>{1, 2}, {5, 6}}) {
            if (At(args, at).empty()) {
                continue;
            }
            if (const auto refused = RefusedNumber(out, at, typeAt, modem, allowed)) {
                return Refuse(Verdict::Answer::EquipmentError, 3, *refused);
            }
        }
        return Forward(CanonicalExtended('+', out));
    }
    if (name == "CSVM" && set && !At(args, 1).empty()) {
        // The voice mail number, which a modem may dial for the program.
        return NumberCommand(args, 1, 2, modem, allowed, Verdict::Answer::EquipmentError, 3);
    }
    if (name == "CSTA" && set) {
        // The type of address every later dial goes with: 145 would make the network read a
        // judged national number as an international one. Only "unknown" (129) is sent.
        if (!(v.empty() || v[0].empty() || v[0] == "129") || v.size() > 1) {
            return Error();
        }
        return Forward(canonical);
    }
    if (name == "CMUX" && set) {
        // Multiplexing: the modem would then read only frames, in which every channel is a
        // command interpreter of its own that nothing here reads.
        return Error();
    }
    if (name == "CECALL") {
        // An emergency call the modem places by itself (eCall): to a number no list names.
        return args.query ? Forward(canonical) : Error();
    }
    if (name == "ASTO" && set) {
        // V.250's stored number, kept for the modem to dial as &Zn= is: it must be allowed.
        if (v.size() > 1 && !v[1].empty()) {
            return NumberCommand(args, 1, std::nullopt, modem, allowed, Verdict::Answer::Error, 0,
                                 Effect::Unknown);
        }
        return Forward(canonical, Effect::Unknown);
    }
    if (name == "CUSD" && set && v.size() > 1) {
        return NumberCommand(args, 1, std::nullopt, modem, allowed,
                             Verdict::Answer::EquipmentError, 3);
    }
    if (const auto to = ForwardsCalls(name);
        to && set && (name == "CTFR" || !At(args, to->number).empty())) {
        return NumberCommand(args, to->number, to->type, modem, allowed,
                             Verdict::Answer::EquipmentError, 3);
    }
    if (name == "CHLD" && set) {
        // 27.007's held-call services are numbers (0, 1x, 2x, 3, 4); "4*number" is a
        // deflection some modems take from 22.030's codes.
        if (v.size() != 1 || v[0].empty() || v[0].size() > 2 ||
            !std::all_of(v[0].begin(), v[0].end(), [](char c) { return IsDigit(c); })) {
            return Error();
        }
        return Forward(canonical);
    }
    if (name == "FCLASS" && set) {
        // Data only. Fax (T.31) and voice (V.253) modes alternate commands and data in ways the
        // blocker does not follow, and voice mode can play any tone down the line.
        return v.size() == 1 && v[0] == "0" && !args.quoted[0] ? Forward(canonical) : Error();
    }
    if (name == "VTS" && !args.query && !modem.mobile) {
        // Tones on a line that is not a mobile call dial: the blocker does not follow them.
        return Error();
    }
    if (name == "CDU" && set) {
        const std::string uri = v.empty() ? std::string() : v[0];
        const bool tel = uri.size() >= 4 && Upper(uri[0]) == 'T' && Upper(uri[1]) == 'E' &&
                         Upper(uri[2]) == 'L' && uri[3] == ':';
        const auto number = tel ? NetworkNumber(uri.substr(4), modem) : std::nullopt;
        if (!number || !CallAllowed(*number, modem, allowed)) {
            return Refuse(Verdict::Answer::NoCarrier, 0,
                          number && modem.callPrefixed ? WholeCall(*number, modem) : uri);
        }
        // A call's CONNECT starts data mode, so the modem gets it as 27.007 writes it: the URI
        // quoted (tel: and the judged digits), the other arguments numbers. A bare letter
        // after it ("...,O") is ERROR, as +CGDATA's are.
        std::string out = "+CDU=\"tel:" + *number + '"';
        for (std::size_t i = 1; i < v.size(); ++i) {
            if (v[i].size() > 3 || args.quoted[i] ||
                !std::all_of(v[i].begin(), v[i].end(), [](char c) { return IsDigit(c); })) {
                return Error();
            }
            out += ',' + v[i];
        }
        Verdict call = Forward(out, Effect::Dial);
        call.number = WholeCall(*number, modem);
        return call;
    }
    if (name.rfind("CDV", 0) == 0) {
        // Voice dial: AT+CDV<number> (the number glued to the name) or AT+CDV=<number>. Sent as
        // 27.007 writes it, the dial digits judged glued to the name, and nothing of the
        // program's letters: a modem that reads "+CDVO=..." as +CDV and O answers the O with
        // CONNECT and stays in command mode (the independent one does).
        std::string number = name.substr(3);
        if (!v.empty()) {
            number += v[0];
        }
        const std::string digits = NormaliseNumber(number);
        if (!CallAllowed(digits, modem, allowed)) {
            return Refuse(Verdict::Answer::NoCarrier, 0, WholeCall(digits, modem));
        }
        if (digits.find_first_of("ABCD") != std::string::npos) {
            return Error();
        }
        Verdict call = Forward("+CDV" + digits, Effect::Dial);
        call.number = WholeCall(digits, modem);
        return call;
    }
    if (set && (name == "IPR" || name == "ICF" || name == "IFC")) {
        // The modem's own speed, framing or flow control on its serial line: the configuration
        // is read back at them afterwards (a modem that now reads the line apart from the
        // device answers nothing, and gets no call).
        return Forward(canonical, Effect::Unknown);
    }
    const char family = name[0];
    if (family == 'C' || family == 'G' || family == 'F' || family == 'V' || family == 'I' ||
        family == 'M' || family == 'W') {
        return Forward(canonical);
    }
    return Forward(canonical, Effect::Unknown);
}

}  // namespace

ExtendedArgs SplitExtended(std::string_view value) {
    ExtendedArgs args;
    std::size_t i = 0;
    while (i < value.size() && IsNameChar(value[i])) {
        args.name.push_back(Upper(value[i]));
        ++i;
    }
    if (i < value.size() && value[i] == '?') {
        args.query = true;
        ++i;
    } else if (i < value.size() && value[i] == '=') {
        args.assign = true;
        ++i;
        if (i < value.size() && value[i] == '?') {
            args.query = true;
            ++i;
        } else {
            // A context's PDP type, access point name and address are strings (27.007 +CGDCONT),
            // which set-up scripts often write bare ("drei.at", "web.vodafone.de"): a name
            // there may hold a D, and is sent quoted, as 27.007 writes it, so that no modem
            // reads it as anything but a string.
            const bool contextStrings = args.name == "CGDCONT";
            std::string current;
            bool quoted = false;
            bool wasQuoted = false;
            bool bareString = false;
            for (; i < value.size(); ++i) {
                const char c = value[i];
                if (c == '"') {
                    if (!quoted && (wasQuoted || !current.empty())) {
                        args.wellFormed = false;  // text glued to a quoted string
                    }
                    quoted = !quoted;
                    wasQuoted = true;
                    continue;
                }
                if (!quoted && c == ',') {
                    args.values.push_back(std::move(current));
                    args.quoted.push_back(wasQuoted || bareString);
                    current.clear();
                    wasQuoted = false;
                    bareString = false;
                    continue;
                }
                const std::size_t index = args.values.size();
                if (!quoted && !wasQuoted && contextStrings && index >= 1 && index <= 3 &&
                    IsNameChar(c)) {
                    bareString = true;
                } else if (!quoted && (wasQuoted || !IsBareArgumentChar(c))) {
                    args.wellFormed = false;
                }
                // No control character in a string, written or as V.250's "\hh" escape: a
                // line end the modem stores (a name, an access point) it may print back raw.
                const bool escapedControl =
                    c == '\\' && i + 2 < value.size() &&
                    (value[i + 1] == '0' || value[i + 1] == '1') &&
                    std::isxdigit(static_cast<unsigned char>(value[i + 2])) != 0;
                if (quoted && (static_cast<unsigned char>(c) < 0x20 || escapedControl)) {
                    args.wellFormed = false;
                }
                current.push_back(c);
            }
            if (quoted) {
                args.wellFormed = false;
            }
            args.values.push_back(std::move(current));
            args.quoted.push_back(wasQuoted || bareString);
            return args;
        }
    }
    if (i != value.size()) {
        args.wellFormed = false;
    }
    return args;
}

DialString ReadDialString(std::string_view value) {
    DialString dial;
    std::size_t i = 0;
    // Modifiers may come first: "ATDTL", "ATDPS=2".
    while (i < value.size() && (Upper(value[i]) == 'T' || Upper(value[i]) == 'P')) {
        ++i;
    }
    if (i < value.size() && Upper(value[i]) == 'L') {
        dial.redial = true;
        return dial;
    }
    if (i < value.size() && Upper(value[i]) == 'S') {
        std::size_t j = i + 1;
        if (j < value.size() && value[j] == '=') {
            ++j;
        }
        dial.stored = SmallNumber(value.substr(j));
        if (dial.stored < 0) {
            dial.stored = 0;
        }
        return dial;
    }
    for (i = 0; i < value.size(); ++i) {
        const char c = Upper(value[i]);
        if (c == '>' || c == '!' || c == '"') {
            dial.refuse = true;
        } else if (IsDigit(c) || c == '*' || c == '#' || c == '+' || (c >= 'A' && c <= 'D') ||
                   c == 'T' || c == 'P' || c == 'W' || c == ',' || c == '@' || c == 'I' ||
                   c == 'G') {
            dial.canonical.push_back(c);
        }
        // Everything else is what modems ignore in a dial string: it never reaches the modem.
    }
    dial.digits = NormaliseNumber(dial.canonical);
    if (dial.refuse) {
        dial.refused = dial.digits;
        for (const char c : value) {
            if (c == '>' && dial.refused.empty()) {
                dial.refused = ">";
            }
        }
    }
    return dial;
}

bool IsPacketDataCall(std::string_view digits) {
    if (digits.size() < 4 || digits[0] != '*' || digits[1] != '9' ||
        (digits[2] != '9' && digits[2] != '8') || digits.back() != '#') {
        return false;
    }
    for (std::size_t i = 3; i + 1 < digits.size(); ++i) {
        if (!IsDigit(digits[i]) && digits[i] != '*') {
            return false;
        }
    }
    return digits[3] == '*' || digits[3] == '#';
}

bool DialsAsWritten(std::string_view canonical, bool pulse) {
    for (const char c : canonical) {
        if (c == 'T' || c == 'P') {
            pulse = c == 'P';
        } else if (pulse && (c == '*' || c == '#' || c == '+' || (c >= 'A' && c <= 'D'))) {
            return false;
        }
    }
    return true;
}

Verdict Judge(const AtCommand& command, const ModemRecord& modem, const AllowList& allowed,
              bool pulse) {
    switch (command.kind) {
        case AtCommand::Kind::Dial:
            return JudgeDial(command, modem, allowed, pulse);
        case AtCommand::Kind::Extended:
            return JudgeExtended(command, modem, allowed);
        case AtCommand::Kind::StoreNumber: {
            const DialString dial = ReadDialString(command.value);
            if (command.number < 0 || command.number > 99 || dial.refuse || dial.redial ||
                dial.stored >= 0) {
                return Error();
            }
            // A number that is not allowed never reaches the modem, not even to be kept: some
            // modems dial a stored number on their own (DTR dialling, &Q2).
            if (!dial.digits.empty() && !allowed.Allows(dial.digits)) {
                return Refuse(Verdict::Answer::Error, 0, dial.digits);
            }
            Verdict v = Forward("&Z" + std::to_string(command.number) + "=" + dial.canonical,
                                Effect::Store);
            v.storeIndex = command.number;
            v.text = dial.canonical;
            return v;
        }
        case AtCommand::Kind::Register: {
            if (command.number > 255 || (command.assign && SmallNumber(command.value) > 255)) {
                return Error();
            }
            const int n = command.number;
            if (n == 2 || n == 3 || n == 4 || n == 5 || n == 12) {
                return LocalCommand();
            }
            std::string out = "S" + std::to_string(n);
            if (command.query) {
                out += '?';
            } else if (command.assign) {
                out += '=' + command.value;
            }
            // V.250's own registers are what it says; the makers' others may hold the bits of
            // E, V, Q or &D (a bitmapped option register): the configuration is set anew after
            // a write to one.
            const bool own = n == 0 || n == 6 || n == 7 || n == 8 || n == 10;
            return Forward(out, command.assign && !own ? Effect::Unknown : Effect::None);
        }
        case AtCommand::Kind::Prefixed: {
            std::string out{command.prefix, command.letter};
            if (command.number >= 0) {
                out += std::to_string(command.number);
            }
            if (command.query) {
                out += '?';
            } else if (command.assign) {
                out += '=' + command.value;
            }
            if (command.prefix != '&') {
                // "\D0900": a modem that does not know the prefix and skips it would dial.
                return command.letter == 'D' ? Error() : Forward(out, Effect::Unknown);
            }
            if (command.letter == 'D') {
                return LocalCommand();
            }
            return Forward(out, command.letter == 'F' ? Effect::Reset : Effect::None);
        }
        case AtCommand::Kind::Basic: {
            const char c = command.letter;
            if (c == 'E' || c == 'V' || c == 'Q' || c == 'T' || c == 'P') {
                return LocalCommand();
            }
            std::string out(1, c);
            if (command.number >= 0) {
                out += std::to_string(command.number);
            }
            if (command.query) {
                out += '?';
            }
            switch (c) {
                case 'A':
                    return Forward("A", Effect::Answer);
                case 'O': {
                    // The modem is never left in online command state (its escape is off, the
                    // program's is the blocker's): O has no call to return to.
                    Verdict v = LocalCommand();
                    v.effect = Effect::Online;
                    return v;
                }
                case 'H':
                    // H1 takes the line off-hook: on a line modem any tone after it dials, so
                    // the line goes off-hook only for a dial judged here.
                    return command.number <= 0 ? Forward(out, Effect::HangUp) : Error();
                case 'Z':
                    return Forward(out, Effect::Reset);
                default:
                    return Forward(out);
            }
        }
    }
    return Error();
}

Verdict JudgeMessage(MessageKind kind, const ExtendedArgs& args, const ModemRecord& modem,
                     std::string_view content, const AllowList& allowed) {
    const auto& v = args.values;
    // A stored message is judged as a sent one: some modems send what is stored by commands of
    // their own, to the destination it was stored with.
    if (modem.messageFormat < 0) {
        // The modem did not say which format it is in: a destination in text mode is a length
        // in PDU mode, and a PDU's length a destination in text mode ("+CMGS=118").
        return Refuse(Verdict::Answer::MessageError, 302, "");
    }
    if (modem.messageFormat == 1) {
        const std::size_t at = kind == MessageKind::Command ? 4 : 0;
        if (kind == MessageKind::Write && (v.size() <= at || v[at].empty())) {
            Verdict out = Forward(CanonicalExtended('+', args), Effect::Message);
            out.content = std::string(content);  // stored with no destination: it goes nowhere
            return out;
        }
        if (v.size() <= at || v[at].empty()) {
            return Refuse(Verdict::Answer::MessageError, 302, "");
        }
        Verdict out = NumberCommand(args, at, at + 1, modem, allowed,
                                    Verdict::Answer::MessageError, 302, Effect::Message);
        out.content = std::string(content);
        return out;
    }
    if (kind == MessageKind::Command) {
        return Refuse(Verdict::Answer::MessageError, 304, "");
    }
    const int length = v.empty() ? -1 : SmallNumber(v[0]);
    for (const char c : content) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return Refuse(Verdict::Answer::MessageError, 304, "");
        }
    }
    const auto destinations = length < 0 ? std::vector<std::string>{}
                                         : SubmitDestinations(content, length);
    if (destinations.empty()) {
        return Refuse(Verdict::Answer::MessageError, 304, "");
    }
    for (const auto& destination : destinations) {
        if (!allowed.Allows(NormaliseNumber(destination))) {
            return Refuse(Verdict::Answer::MessageError, 302, destination);
        }
    }
    // The length as a number, and nothing else of the program's; the message judged, behind an
    // empty service centre part, so that every modem reads it one way and sends it through its
    // own centre.
    Verdict out = Forward((kind == MessageKind::Write ? "+CMGW=" : "+CMGS=") +
                              std::to_string(length),
                          Effect::Message);
    out.content = WithTheModemsCentre(content, length);
    return out;
}

}  // namespace kestrine::driver
